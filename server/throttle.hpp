// Slows down guessing: after a few failed attempts under one key (an address, an account), each
// further failure makes the next attempt under that key wait, twice as long each time up to a
// limit. A success clears the key; a key left quiet for a while is forgotten.
#pragma once

#include <chrono>
#include <string>
#include <unordered_map>

namespace heron::server {

class Throttle {
 public:
  using Clock = std::chrono::steady_clock;
  using ms = std::chrono::milliseconds;

  struct Settings {
    int free_failures = 5;
    ms first_pause{1000};
    ms longest_pause{60'000};
    std::chrono::minutes forget_after{15};
  };

  explicit Throttle(Settings s) : settings_(s) {}

  // Zero when an attempt under `key` may go ahead now, otherwise how long it must wait.
  ms wait_before_attempt(const std::string& key, Clock::time_point now) const;
  void failed(const std::string& key, Clock::time_point now);
  void succeeded(const std::string& key) { entries_.erase(key); }
  // Drops the keys whose last failure is older than the forgetting time.
  void forget_quiet(Clock::time_point now);

 private:
  struct Entry {
    int failures = 0;
    Clock::time_point last_failure;
    Clock::time_point next_attempt;
  };
  Settings settings_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace heron::server
