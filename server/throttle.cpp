/*
 * Tracks failures per key in one map: failed() counts them and, once past the free ones, sets when
 * the next attempt may start; wait_before_attempt() reads that back, and forget_quiet() prunes
 * keys left idle.
 */
#include "throttle.hpp"

#include <algorithm>

namespace heron::server {

Throttle::ms Throttle::wait_before_attempt(const std::string& key, Clock::time_point now) const {
  auto it = entries_.find(key);
  if (it == entries_.end() || now >= it->second.next_attempt) return ms(0);
  return std::chrono::ceil<ms>(it->second.next_attempt - now);
}

void Throttle::failed(const std::string& key, Clock::time_point now) {
  auto& e = entries_[key];
  e.failures = std::min(e.failures + 1, 1000);
  e.last_failure = now;
  const int over = e.failures - settings_.free_failures;
  if (over <= 0) return;
  auto pause = settings_.first_pause;
  // With the default settings, failure 6 waits 1s and failure 7 waits 2s, while failure 12 would
  // wait 64s and is cut to 60s.
  for (int i = 1; i < over && pause < settings_.longest_pause; ++i) pause *= 2;
  e.next_attempt = now + std::min(pause, settings_.longest_pause);
}

void Throttle::forget_quiet(Clock::time_point now) {
  std::erase_if(entries_, [&](const auto& kv) { return now - kv.second.last_failure > settings_.forget_after; });
}

}  // namespace heron::server
