// A relay written by hand on plain sockets, for what a well-behaved WebSocket server never does:
// it sees every frame as it arrived (FIN bit and opcode), can stall before or after the upgrade,
// and can send a close frame and then neither answer nor hang up. One connection at a time; the
// test drives it step by step from its own thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace heron::test {

struct RawFrame {
  bool fin = false;
  int opcode = -1;  // 1 text, 2 binary, 8 close, 9 ping, 10 pong
  std::string payload;
};

class RawRelay {
 public:
  RawRelay();
  ~RawRelay();
  RawRelay(const RawRelay&) = delete;
  RawRelay& operator=(const RawRelay&) = delete;

  unsigned short port() const { return port_; }
  std::string ws_url() const;

  // Waits for the next connection and takes it; false on time-out.
  bool accept(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Reads the upgrade request of the accepted connection and answers 101; false if none came.
  bool upgrade();
  // One unmasked frame from server to client.
  void send_frame(int opcode, std::string_view payload, bool fin = true);
  void send_text(std::string_view text) { send_frame(1, text); }
  // The next frame from the client, unmasked; opcode -1 on time-out or end of stream.
  RawFrame read_frame(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // The next text frame, skipping anything else (the client's subscribe message is one).
  RawFrame read_text_frame(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // True once the client has closed or reset its end of the accepted connection.
  bool wait_client_gone(std::chrono::milliseconds limit);
  // Drops the accepted connection.
  void hang_up();

 private:
  bool read_exact(char* out, std::size_t n, std::chrono::steady_clock::time_point deadline);

  int listener_ = -1;
  int conn_ = -1;
  unsigned short port_ = 0;
  std::string pending_;  // bytes read past the upgrade request
};

}  // namespace heron::test
