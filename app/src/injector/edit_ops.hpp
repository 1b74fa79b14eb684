// perform_op: one editing operation carried out in the focused field of the frontmost application,
// by synthetic key events and, for text, a round trip through the pasteboard.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include "injector/inject_backend.hpp"
#include "relay/protocol.hpp"

namespace heron {

struct InjectError {
  enum class Kind : std::uint8_t { Init, Clipboard, Keyboard };
  Kind kind;
  std::string detail;

  // "init: …", "clipboard: …" or "keyboard: …".
  std::string text() const;
  bool operator==(const InjectError&) const = default;
};

// Pause between select-all and delete when clearing a field.
inline constexpr std::chrono::milliseconds kClearSettle{20};

// The most repetitions one Backspace performs; larger counts are cut to it. Every repetition
// holds the main thread, so a mistaken or hostile count of billions must not run unbounded:
// 1000 deletions clear any dictated passage and take well under a second.
inline constexpr std::uint32_t kMaxBackspaceCount = 1000;

// Main thread only; never called twice at once. Creates the synthesiser (checking permission) and
// opens the pasteboard for every operation, and releases both before returning.
std::expected<void, InjectError> perform_op(const DesktopOp& op, InjectBackend& backend);

}  // namespace heron
