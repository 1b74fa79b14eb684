#include "platform/x11/x11_clipboard.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QThread>
#include <optional>

#include "platform/x11/selection_server.hpp"

namespace heron::platform {

namespace {

// Targets that Qt makes up from others (its own image transfer); the ones it came from are saved.
bool made_up_by_qt(const QString& format) { return format.startsWith(QLatin1String("application/x-qt-")); }

class X11Selection : public Pasteboard {
 public:
  X11Selection(SelectionServer& server, Selection selection) : server_(server), selection_(selection) {}

  std::optional<std::string> read_text() override {
    // Ours is known here; asking the X server would only come back to us.
    if (auto ours = server_.owned_text(selection_)) return ours;
    const QMimeData* data = QGuiApplication::clipboard()->mimeData(mode());
    if (!data || !data->hasText()) return std::nullopt;
    return data->text().toStdString();
  }

  // Every target the owner offers, read through Qt (which also takes them in pieces when large),
  // within kMaxSavedPasteboard; the text targets are saved once, as the text.
  SavedPasteboard save() override {
    // Ours (put back by an earlier insert) is known here; asking the X server would only come back
    // to us.
    SavedPasteboard saved{server_.owned_text(selection_), server_.owned_formats(selection_), {}};
    if (saved.text || !saved.formats.empty()) return saved;
    const QMimeData* data = QGuiApplication::clipboard()->mimeData(mode());
    if (!data) return saved;
    qsizetype total = 0;
    if (data->hasText()) {
      saved.text = data->text().toStdString();
      total += static_cast<qsizetype>(saved.text->size());
    }
    for (const QString& format : data->formats()) {
      if (format.startsWith(QLatin1String("text/plain")) || made_up_by_qt(format)) continue;
      const QByteArray bytes = data->data(format);
      if (bytes.isEmpty() || total + bytes.size() > static_cast<qsizetype>(kMaxSavedPasteboard)) {
        saved.lost.push_back(format.toStdString());
        continue;
      }
      total += bytes.size();
      saved.formats.emplace_back(format.toStdString(), bytes.toStdString());
    }
    return saved;
  }

  void put_back(SavedPasteboard saved) override {
    if (last_offer_) {
      if (auto offer = server_.put_back(selection_, *last_offer_, std::move(saved.text), std::move(saved.formats))) {
        last_offer_ = *offer ? offer : std::nullopt;
        return;
      }
    }
    Pasteboard::put_back(std::move(saved));
  }

  std::expected<void, std::string> write_text(std::string_view text, Retention retention) override {
    // Putting back what the clipboard held over our own text: in place, see put_back.
    if (retention == Retention::Ordinary && put_back(std::string(text))) return {};
    last_offer_.reset();
    auto offer = server_.offer(selection_, std::string(text), retention == Retention::Transient);
    if (!offer) return std::unexpected(offer.error());
    last_offer_ = *offer;
    return {};
  }

  void clear() override {
    if (put_back(std::nullopt)) return;
    last_offer_.reset();
    server_.clear(selection_);
  }

  bool holds_last_write() override { return last_offer_ && server_.holds(selection_, *last_offer_); }

  Pasteboard* primary() override {
    if (selection_ != Selection::Clipboard) return nullptr;
    if (!primary_) primary_ = std::make_unique<X11Selection>(server_, Selection::Primary);
    return primary_.get();
  }

 private:
  // Replaces our last offer, when we still own it, without taking the selection anew.
  bool put_back(std::optional<std::string> text) {
    if (!last_offer_) return false;
    auto offer = server_.put_back(selection_, *last_offer_, std::move(text));
    if (!offer) return false;
    last_offer_ = *offer ? offer : std::nullopt;
    return true;
  }

  QClipboard::Mode mode() const { return selection_ == Selection::Clipboard ? QClipboard::Clipboard : QClipboard::Selection; }

  SelectionServer& server_;
  Selection selection_;
  std::optional<std::uint64_t> last_offer_;
  std::unique_ptr<X11Selection> primary_;
};

}  // namespace

std::expected<std::unique_ptr<Pasteboard>, std::string> open_x11_clipboard() {
  if (!qGuiApp) return std::unexpected("the clipboard needs the application to be running");
  if (QThread::currentThread() != qGuiApp->thread()) {
    return std::unexpected("the clipboard can only be used on the main thread");
  }
  if (!QGuiApplication::clipboard()) return std::unexpected("the application has no clipboard");
  auto server = SelectionServer::get();
  if (!server) return std::unexpected(server.error());
  return std::make_unique<X11Selection>(**server, Selection::Clipboard);
}

}  // namespace heron::platform
