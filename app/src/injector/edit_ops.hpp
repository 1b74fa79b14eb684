// perform_op: one editing operation carried out in the focused field of the frontmost application,
// by synthetic key events and, for text, a round trip through the pasteboard.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "injector/inject_backend.hpp"
#include "injector/key_sequences.hpp"
#include "protocol/protocol.hpp"

namespace heron {

// The most repetitions one Backspace performs; larger counts are cut to it. Every repetition
// holds the main thread, so a mistaken or hostile count of billions must not run unbounded:
// 1000 deletions clear any dictated passage and take well under a second.
inline constexpr std::uint32_t kMaxBackspaceCount = 1000;

// The longest text one insert takes, in UTF-8 bytes. Dictation comes in utterances of a few hundred
// bytes; 64 KiB is about 10,000 English words, an hour of continuous speech, and still a few
// thousand characters of any script. A longer text is no dictation (a mistake or an attack): it is
// refused whole, never typed in part, so that it cannot hold the main thread (where text is typed
// key by key) or the clipboard for long.
inline constexpr std::size_t kMaxInsertBytes = 64 * 1024;

// Whether `op` is within the limits above; the error is the one its refusal reports.
std::expected<void, InjectError> within_limits(const DesktopOp& op);

// Main thread only; never called twice at once. Creates the synthesiser (checking permission) and
// opens the pasteboard for every operation, and releases both before returning.
// `stop` is asked between the steps of a long operation (repetitions, keys typed one by one); once
// it answers true the operation ends there with a Stopped error, its held keys released.
std::expected<void, InjectError> perform_op(const DesktopOp& op, InjectBackend& backend, StopCheck stop = {});

}  // namespace heron
