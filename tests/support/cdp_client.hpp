// Drives a page of a running QtWebEngine through its remote-debugging port (Chrome DevTools
// Protocol over a WebSocket): finds the page by URL prefix and evaluates script in it.
#pragma once

#include <boost/json/value.hpp>
#include <chrono>
#include <memory>
#include <string>

namespace heron::test {

// A free TCP port on 127.0.0.1 at the time of asking.
unsigned short free_tcp_port();

class CdpPage {
 public:
  // Waits until the debugging endpoint on `port` lists a page whose URL starts with `url_prefix`,
  // then connects to it. Throws on time-out.
  CdpPage(unsigned short port, const std::string& url_prefix,
          std::chrono::milliseconds timeout = std::chrono::seconds(60));
  ~CdpPage();

  // Evaluates `expression` (awaiting a returned promise) and returns its value; throws when the
  // script throws.
  boost::json::value evaluate(const std::string& expression);
  // Polls `expression` until it evaluates to true; false on time-out.
  bool wait_true(const std::string& expression, std::chrono::milliseconds timeout = std::chrono::seconds(30));

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int next_id_ = 1;
};

}  // namespace heron::test
