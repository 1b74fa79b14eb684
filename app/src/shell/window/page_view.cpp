#include "shell/window/page_view.hpp"

#include <QBuffer>
#include <QColor>
#include <QFile>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>

namespace heron::shell {
namespace {

constexpr char kScheme[] = "heron";
constexpr char kHost[] = "app";
// Uses the scheme and host that acceptNavigationRequest lets through, so the first load is
// accepted like any other.
constexpr char kIndexUrl[] = "heron://app/index.html";
constexpr char kBridgeObject[] = "heron_bridge";

// Serves the four page files from the resources compiled into this program; nothing else.
class PageSchemeHandler : public QWebEngineUrlSchemeHandler {
 public:
  using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;

  void requestStarted(QWebEngineUrlRequestJob* job) override {
    static const QHash<QString, QByteArray> kTypes{{"/index.html", "text/html"},
                                                   {"/login.css", "text/css"},
                                                   {"/login.js", "text/javascript"},
                                                   {"/brand.png", "image/png"}};
    const QUrl url = job->requestUrl();
    const QString path = url.path();
    if (job->requestMethod() != "GET" || url.host() != kHost || !kTypes.contains(path)) {
      job->fail(QWebEngineUrlRequestJob::UrlNotFound);
      return;
    }
    // "/index.html" becomes ":/heron_page/index.html". A listed path with no compiled-in resource
    // fails the same way as an unlisted one.
    QFile file(":/heron_page" + path);
    if (!file.open(QIODevice::ReadOnly)) {
      job->fail(QWebEngineUrlRequestJob::UrlNotFound);
      return;
    }
    // The buffer is parented to the job, so it is freed along with the job.
    auto* buffer = new QBuffer(job);
    buffer->setData(file.readAll());
    // The MIME type comes from the same table that admitted the path.
    job->reply(kTypes.value(path), buffer);
  }
};

// Keeps the view on our own page: no navigation elsewhere, no new windows.
class SignInPage : public QWebEnginePage {
 public:
  using QWebEnginePage::QWebEnginePage;

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType, bool) override {
    return url.scheme() == kScheme && url.host() == kHost;
  }
  // Returning null gives window.open and target=_blank links no window to open into.
  QWebEnginePage* createWindow(WebWindowType) override { return nullptr; }
};

// The object the page reaches over QWebChannel.
class BridgeObject : public QObject {
  Q_OBJECT

 public:
  BridgeObject(PageView::Invoke invoke, QObject* parent) : QObject(parent), invoke_(std::move(invoke)) {}

  // Q_INVOKABLE makes this callable from the page's JavaScript through the channel. The int id
  // widens to the qint64 that Invoke takes.
  Q_INVOKABLE void invoke(int id, const QString& command, const QString& args_json) { invoke_(id, command, args_json); }

 signals:
  // Emitted only through PageView::settle and emit_event; the channel forwards them to the page's
  // JavaScript listeners.
  void settled(int id, bool ok, const QString& json);
  void shellEvent(const QString& name, const QString& json);

 private:
  PageView::Invoke invoke_;
};

// Returns an empty string when the resource cannot be opened, so the bundled script then lacks
// that part.
QString read_resource(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(f.readAll());
}

}  // namespace

// QPointers, because the widget tree owns these objects; if it deletes them first, the pointers go
// null and settle and emit_event do nothing.
struct PageView::Parts {
  QPointer<QWebEngineView> view;
  QPointer<BridgeObject> bridge;
};

void PageView::register_scheme() {
  QWebEngineUrlScheme scheme(kScheme);
  // Host syntax makes URLs of this scheme carry a host, which the handler and the page both check
  // to be "app".
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  // Secure: a secure context like https. Local: other origins cannot load it. CORS: module
  // scripts are fetched in CORS mode. The content security policy stays in force.
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::LocalScheme |
                  QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(scheme);
}

PageView::PageView(QWidget* parent, Invoke invoke) : parts_(std::make_unique<Parts>()) {
  auto* view = new QWebEngineView(parent);
  view->setContextMenuPolicy(Qt::NoContextMenu);
  // Off the record: the page keeps nothing on disk (no cache, no cookies, no local storage).
  // Parented to the window after the view, so the page goes before its profile.
  auto* profile = new QWebEngineProfile(parent);
  // The handler is parented to the profile and lives exactly as long as it does.
  profile->installUrlSchemeHandler(kScheme, new PageSchemeHandler(profile));

  auto* page = new SignInPage(profile, view);
  page->setBackgroundColor(QColor(0x0a, 0x0d, 0x12));
  page->settings()->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
  page->settings()->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);

  // The bridge and channel are children of the page and are destroyed with it.
  auto* bridge = new BridgeObject(std::move(invoke), page);
  auto* channel = new QWebChannel(page);
  channel->registerObject(kBridgeObject, bridge);
  // The channel is placed in the main world, the same world the injected script runs in.
  page->setWebChannel(channel, QWebEngineScript::MainWorld);

  QWebEngineScript script;
  script.setName("heron-bridge");
  // Runs before any of the page's own scripts. The function wrapper keeps the two files' top-level
  // declarations out of the page's global scope.
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  script.setSourceCode("(function () {\n" + read_resource(":/qtwebchannel/qwebchannel.js") + "\n" +
                       read_resource(":/heron_bridge/bridge.js") + "\n})();");
  page->scripts().insert(script);

  view->setPage(page);
  // Starts loading; the scheme handler answers the request once the engine asks for it.
  view->setUrl(QUrl(kIndexUrl));
  parts_->view = view;
  parts_->bridge = bridge;
}

PageView::~PageView() = default;

QWidget* PageView::widget() const { return parts_->view; }

void PageView::settle(qint64 id, bool ok, const QString& json) {
  // Narrows the id back to the int that arrived through invoke. If the bridge is already gone, the
  // answer is dropped.
  if (parts_->bridge) emit parts_->bridge->settled(static_cast<int>(id), ok, json);
}

void PageView::emit_event(const QString& name, const QString& json_payload) {
  if (parts_->bridge) emit parts_->bridge->shellEvent(name, json_payload);
}

}  // namespace heron::shell

#include "page_view.moc"
