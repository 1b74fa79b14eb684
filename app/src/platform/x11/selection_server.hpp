// The X11 CLIPBOARD and PRIMARY selections, owned by the receiver on an X connection and a thread of
// their own. On X11 the owner of a selection hands its text to every application that pastes, so
// the owner must answer at any moment; on its own thread it does, whatever the main thread is
// busy with. It also sees who fetches the text, which tells an insert when its paste has been read.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace heron::platform {

enum class Selection : std::uint8_t { Clipboard, Primary };

class SelectionServer {
 public:
  // The server of this process for the display DISPLAY names, started on first use and started
  // again when its connection broke or DISPLAY names another display. Main thread only.
  static std::expected<SelectionServer*, std::string> get();

  ~SelectionServer();
  SelectionServer(const SelectionServer&) = delete;
  SelectionServer& operator=(const SelectionServer&) = delete;

  // Takes `selection` and offers `text` on it; returns once the X server has made us its owner.
  // A transient text carries the marker that keeps clipboard histories from recording it. The
  // number names this offer for holds() and withdraw().
  std::expected<std::uint64_t, std::string> offer(Selection selection, std::string text, bool transient);
  // Whether the selection still offers `offer`: false once anyone else has taken it.
  bool holds(Selection selection, std::uint64_t offer);
  // Leaves the selection without an owner, whoever holds it.
  void clear(Selection selection);
  // The text we offer on `selection`, while we own it.
  std::optional<std::string> owned_text(Selection selection);
  // Offers `text` (nothing at all for nullopt) in place of `offer`, without taking the selection
  // anew. A browser that sees the clipboard's owner change in the middle of a paste pastes
  // nothing, and it may fetch the text again long after its first fetch (a busy renderer): so the
  // owner stays, and the application the last paste went to (see expect_paste) keeps getting the
  // text of `offer` until it has asked nothing for a second; everyone else gets `text` at once.
  // An empty selection is let go of when that ends. Nullopt when `offer` is no longer ours; else
  // the number of the new offer (0 once let go of).
  // With `formats`, other targets (by name, such as image/png) are offered beside the text.
  std::optional<std::uint64_t> put_back(Selection selection, std::uint64_t offer, std::optional<std::string> text,
                                        std::vector<std::pair<std::string, std::string>> formats = {});
  // The targets other than text that we offer on `selection`, by name, with their content.
  std::vector<std::pair<std::string, std::string>> owned_formats(Selection selection);

  // Begins watching for the read of a paste into `focus` (a window of the application that is
  // about to receive the paste keystroke; 0 when unknown). Call before posting the keystroke.
  void expect_paste(std::uint32_t focus);
  // Call once the keystroke has been posted. Waits until the text offered now has been delivered,
  // after the keystroke, to the application of `focus` (to anyone when `focus` was 0) and that
  // application has then asked nothing for `grace`, or for as long as it took to fetch the text,
  // whichever is longer; or until `bound` has passed without that first delivery (or since it);
  // or until every offer was taken over by someone else. True when the text was read.
  bool wait_for_paste(std::chrono::milliseconds grace, std::chrono::milliseconds bound);

 private:
  struct Impl;
  explicit SelectionServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace heron::platform
