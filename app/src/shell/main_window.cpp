#include "shell/main_window.hpp"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QGuiApplication>
#include <QIcon>
#include <QLabel>
#include <QPluginLoader>
#include <QScreen>
#include <QVBoxLayout>

#include "heron/build_config.hpp"
#include "lib/log.hpp"

namespace heron::shell {
namespace {

QString sv(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// In the build tree the plugin sits beside the executable (in the macOS bundle the executable is in
// Contents/MacOS and plugins go to Contents/PlugIns); in the installed tree it is in a folder of its
// own, found from the executable's (HERON_PAGE_VIEW_INSTALLED_DIR, relative).
QString plugin_path() {
  QDir dir(QCoreApplication::applicationDirPath());
#if defined(__APPLE__)
  return QDir::cleanPath(dir.filePath(QStringLiteral("../PlugIns/" HERON_PAGE_VIEW_PLUGIN)));
#else
  const QString beside = dir.filePath(QStringLiteral(HERON_PAGE_VIEW_PLUGIN));
  if (QFileInfo::exists(beside)) return beside;
  return QDir::cleanPath(dir.filePath(QStringLiteral(HERON_PAGE_VIEW_INSTALLED_DIR "/" HERON_PAGE_VIEW_PLUGIN)));
#endif
}

// Every size of the application icon that the build embedded.
QIcon window_icon() {
  QIcon icon;
  QDirIterator it(QStringLiteral(":/heron_icons"), QDir::Files, QDirIterator::Subdirectories);
  while (it.hasNext()) icon.addFile(it.next());
  return icon;
}

}  // namespace

MainWindow::MainWindow(PageCommands& commands) : commands_(commands) {
  setObjectName(sv(build::window_label));
  setWindowTitle(sv(build::window_title));
  setWindowIcon(window_icon());
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  if (build::window_resizable) {
    resize(build::window_width, build::window_height);
  } else {
    setFixedSize(build::window_width, build::window_height);
  }
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    QRect frame(QPoint(), size());
    frame.moveCenter(screen->availableGeometry().center());
    move(frame.topLeft());
  }
}

MainWindow::~MainWindow() = default;

void MainWindow::show_and_focus() {
  create_page();
  show();
  raise();
  activateWindow();
  if (page_) page_->widget()->setFocus(Qt::ActiveWindowFocusReason);
}

void MainWindow::emit_event(const std::string& name, const std::string& json_payload) {
  if (page_) page_->emit_event(name, json_payload);
}

void MainWindow::closeEvent(QCloseEvent* event) {
  hide();
  event->ignore();
}

void MainWindow::create_page() {
  if (page_attempted_) return;
  page_attempted_ = true;
  QPluginLoader loader(plugin_path());
  auto* factory = qobject_cast<PageViewFactory*>(loader.instance());
  if (factory != nullptr) page_ = factory->create(this, commands_);
  if (page_) {
    layout()->addWidget(page_->widget());
    return;
  }
  log::warn(log::kStartup, "window.page_unavailable", {{"error", loader.errorString().toStdString()}});
  auto* label = new QLabel(tr("The sign-in page could not be loaded: %1").arg(loader.errorString()), this);
  label->setWordWrap(true);
  label->setMargin(24);
  layout()->addWidget(label);
}

}  // namespace heron::shell
