// The tray's last shown state and the handles of its icon and two text lines, each slot behind its
// own lock. The handles are the shell's; they are safe to call from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "protocol/protocol.hpp"

namespace heron {

// The tray icon's three looks.
enum class Dot : std::uint8_t { Gray, Teal, Amber };

class TrayIconHandle {
 public:
  virtual ~TrayIconHandle() = default;
  // Shows the dot in its own colour. The shell decoded the three images once, when it built the tray.
  virtual std::expected<void, std::string> show_dot(Dot dot) = 0;
};

class MenuItemHandle {
 public:
  virtual ~MenuItemHandle() = default;
  // Sets the item's text.
  virtual std::expected<void, std::string> set_text(std::string_view text) = 0;
};

// A handle behind its own mutex; absent until the tray is built.
template <class Handle>
class HandleSlot {
 public:
  void store(std::shared_ptr<Handle> h) {
    std::lock_guard lock(mutex_);
    handle_ = std::move(h);
  }
  // Runs f(Handle*) under the slot's lock; the pointer is null while nothing is stored.
  template <class F>
  void with(F&& f) {
    std::lock_guard lock(mutex_);
    f(handle_.get());
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<Handle> handle_;
};

class TrayState {
 public:
  // Stores s as the last shown state; false (and nothing stored) when it already was s.
  bool replace_state(RelayState s) {
    std::unique_lock lock(state_mutex_);
    if (last_state_ == s) return false;
    last_state_ = s;
    return true;
  }
  RelayState last_state() const {
    std::shared_lock lock(state_mutex_);
    return last_state_;
  }

  HandleSlot<MenuItemHandle> status_item;
  HandleSlot<MenuItemHandle> user_item;
  HandleSlot<TrayIconHandle> tray_icon;

 private:
  mutable std::shared_mutex state_mutex_;
  RelayState last_state_ = RelayState::Idle;
};

using SharedTray = std::shared_ptr<TrayState>;

}  // namespace heron
