// The general pasteboard (system clipboard) as edit operations use it: a text written for a
// moment, and what it held before saved and put back.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace heron {

// How a written text is announced to clipboard managers.
enum class Retention : bool {
  // Ours for a moment: marked so that clipboard history tools do not record it.
  Transient,
  // An ordinary copy, like the user's own.
  Ordinary,
};

// The most of another application's clipboard saved over an insert, all its formats together. The
// receiver offers what it saved until the user copies something else, so this is memory it may
// hold for long: 16 MiB keeps a full-screen screenshot (a few MB as PNG) with its other formats,
// and a clipboard larger than that is something the user is better told about than held whole.
inline constexpr std::size_t kMaxSavedPasteboard = 16 * 1024 * 1024;

// What the pasteboard held before an insert wrote to it, as far as it could be saved.
struct SavedPasteboard {
  std::optional<std::string> text;
  // Its other formats, by name (the platform's: an X11 target such as image/png or text/html) and
  // content; only where the platform can save them.
  std::vector<std::pair<std::string, std::string>> formats;
  // The formats it held that were not saved (too large, or their owner did not hand them over):
  // empty when it was saved whole.
  std::vector<std::string> lost;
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
  // What the pasteboard holds now; the plain text alone unless the platform saves more.
  virtual SavedPasteboard save() { return {read_text(), {}, {}}; }
  // Puts `saved` in place of what this handle last wrote; an empty one clears the pasteboard. A
  // failure leaves it cleared.
  virtual void put_back(SavedPasteboard saved) {
    if (saved.text) {
      (void)write_text(*saved.text, Retention::Ordinary);
    } else {
      clear();
    }
  }
  // Whether the pasteboard still holds what this handle last wrote: false once anyone else
  // (the user copying, another application) has put something there since.
  virtual bool holds_last_write() = 0;
  // The X11 primary selection, which terminals paste with Shift+Insert, through the same
  // operations; null where the platform has none. Owned by this handle.
  virtual Pasteboard* primary() { return nullptr; }
};

}  // namespace heron
