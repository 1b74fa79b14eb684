// The sign-in page in a web view: served from our own origin (heron://app/) out of compressed
// resources, with the `heron` bridge injected before the page's scripts.
#pragma once

#include <QString>
#include <functional>
#include <memory>

class QWidget;

namespace heron::shell {

class PageView {
 public:
  // The page's call `id`: answer it with settle(id, …).
  using Invoke = std::function<void(qint64 id, const QString& command, const QString& args_json)>;

  // Call before the QApplication exists: the web engine must know our scheme when it starts.
  static void register_scheme();

  // Creates the view under `parent` and starts loading the page.
  PageView(QWidget* parent, Invoke invoke);
  ~PageView();
  PageView(const PageView&) = delete;
  PageView& operator=(const PageView&) = delete;

  QWidget* widget() const;
  // Settles the page's promise `id`: resolved with the JSON value `json` when ok, else rejected.
  void settle(qint64 id, bool ok, const QString& json);
  // Delivers a shell event (JSON payload) to the page's `heron.listen` callbacks.
  void emit_event(const QString& name, const QString& json_payload);

 private:
  struct Parts;  // pointers into the widget tree under `parent`, which owns it
  std::unique_ptr<Parts> parts_;
};

}  // namespace heron::shell
