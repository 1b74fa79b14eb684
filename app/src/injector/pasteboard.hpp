// The general pasteboard (system clipboard) as edit operations use it: plain text only.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace heron {

// How a written text is announced to clipboard managers.
enum class Retention : bool {
  // Ours for a moment: marked so that clipboard history tools do not record it.
  Transient,
  // An ordinary copy, like the user's own.
  Ordinary,
};

// Obtained per operation, main thread only.
class Pasteboard {
 public:
  Pasteboard() = default;
  Pasteboard(const Pasteboard&) = delete;
  Pasteboard& operator=(const Pasteboard&) = delete;
  virtual ~Pasteboard() = default;

  // The first plain text found on the pasteboard, or nullopt when there is none.
  virtual std::optional<std::string> read_text() = 0;
  // Clears the pasteboard, then puts `text` on it as plain text. The error is the platform's.
  virtual std::expected<void, std::string> write_text(std::string_view text, Retention retention) = 0;
  // Empties the pasteboard.
  virtual void clear() = 0;
  // Whether the pasteboard still holds what this handle last wrote: false once anyone else
  // (the user copying, another application) has put something there since.
  virtual bool holds_last_write() = 0;
  // The X11 primary selection, which terminals paste with Shift+Insert, through the same
  // operations; null where the platform has none. Owned by this handle.
  virtual Pasteboard* primary() { return nullptr; }
};

}  // namespace heron
