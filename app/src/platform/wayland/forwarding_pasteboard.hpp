// The Pasteboard of one operation over a clipboard that lives longer (a Wayland session's data
// control, a remote desktop session's clipboard): every call goes to `Clipboard`, which has the same
// member functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "injector/pasteboard.hpp"

namespace heron::platform::wayland {

template <class Clipboard>
class ForwardingPasteboard final : public Pasteboard {
 public:
  explicit ForwardingPasteboard(Clipboard& clipboard) : clipboard_(clipboard) {}

  std::optional<std::string> read_text() override { return clipboard_.read_text(); }
  std::expected<void, std::string> write_text(std::string_view text, Retention retention) override {
    return clipboard_.write_text(text, retention);
  }
  void clear() override { clipboard_.clear(); }
  bool holds_last_write() override { return clipboard_.holds_last_write(); }
  SavedPasteboard save() override { return clipboard_.save(); }
  void put_back(SavedPasteboard saved) override { clipboard_.put_back(std::move(saved)); }

 private:
  Clipboard& clipboard_;
};

}  // namespace heron::platform::wayland
