// The receiver's own windows with Qt on its Wayland platform, under a private headless sway:
// start-up (the route chosen and logged, the sign-in window shown, focused, and only hidden when
// closed) and signing in through the embedded page. Skipped with the reason when sway cannot start.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>

#include <QTemporaryDir>
#include <filesystem>
#include <memory>
#include <optional>

#include "support/cdp_client.hpp"
#include "support/devserver.hpp"
#include "support/receiver_process.hpp"
#include "support/sway.hpp"
#include "support/temp_home.hpp"

namespace heron::test {
namespace {

struct WindowState {
  bool visible = false;
  bool focused = false;
};

// The window whose title contains `name` in sway's layout tree, nullopt when it is not mapped.
std::optional<WindowState> find_window(const boost::json::value& node, std::string_view name) {
  if (!node.is_object()) return std::nullopt;
  const auto& o = node.get_object();
  if (auto* n = o.if_contains("name"); n && n->is_string() && std::string_view(n->get_string()).find(name) != std::string_view::npos &&
      o.contains("pid")) {
    auto flag = [&](const char* key) {
      auto* v = o.if_contains(key);
      return v && v->is_bool() && v->get_bool();
    };
    return WindowState{flag("visible"), flag("focused")};
  }
  for (const char* children : {"nodes", "floating_nodes"}) {
    if (auto* list = o.if_contains(children); list && list->is_array()) {
      for (const auto& child : list->get_array()) {
        if (auto found = find_window(child, name)) return found;
      }
    }
  }
  return std::nullopt;
}

class ReceiverOnWayland : public ::testing::Test {
 protected:
  void SetUp() override {
    if (foreign_receiver_running()) GTEST_SKIP() << "a receiver already runs for this user; not disturbing it";
    try {
      sway_ = std::make_unique<Sway>();
    } catch (const std::exception& e) {
      FAIL() << "headless sway cannot start here: " << e.what();  // never a quiet skip
    }
    ASSERT_TRUE(runtime_.isValid());
  }

  std::map<std::string, std::string> env() const {
    auto e = receiver_env("", home_.path().string());
    e["WAYLAND_DISPLAY"] = sway_->wayland_display();
    e["QT_QPA_PLATFORM"] = "wayland";
    e["XDG_RUNTIME_DIR"] = runtime_.path().toStdString();
    e["HERON_RELAY_WS"] = dev_.ws_url();
    e["HERON_API_BASE"] = dev_.http_url();
    return e;
  }

  std::optional<WindowState> window() const {
    std::string tree = sway_->tree();
    if (tree.empty()) return std::nullopt;
    boost::system::error_code ec;
    auto parsed = boost::json::parse(tree, ec);
    if (ec) return std::nullopt;
    return find_window(parsed, "Sign in");
  }

  std::unique_ptr<Sway> sway_;
  QTemporaryDir runtime_;
  TempHome home_;
  DevServer dev_;
};

TEST_F(ReceiverOnWayland, SignedOutShowsAndFocusesTheWindowAndCloseOnlyHidesIt) {
  ReceiverProcess r(env());
  ASSERT_TRUE(r.wait_for("heron.ready signed_in=false")) << r.output();
  EXPECT_EQ(r.count("injector.route route=\"wayland virtual keyboard\""), 1u) << r.output();
  EXPECT_EQ(r.count("tray.ready"), 1u) << r.output();

  ASSERT_TRUE(eventually([&] { return window().has_value() && window()->visible; }))
      << "the sign-in window never became visible\n" << sway_->tree();
  EXPECT_TRUE(eventually([&] { return window() && window()->focused; })) << "the window did not get the focus";

  // What the title bar's close button does: the compositor asks the window to close.
  ASSERT_EQ(run_command("swaymsg -s '" + sway_->ipc_socket() + "' '[title=\"Sign in\"] kill' >/dev/null; echo $?"), "0");
  EXPECT_TRUE(eventually([&] { return !window().has_value(); })) << "closing did not hide the window";
  EXPECT_EQ(r.terminate(), std::optional<int>(0)) << r.output();
}

TEST_F(ReceiverOnWayland, SigningInThroughThePageHidesTheWindowAndSavesTheFile) {
  auto e = env();
  const unsigned short port = free_tcp_port();
  e["QTWEBENGINE_REMOTE_DEBUGGING"] = "127.0.0.1:" + std::to_string(port);
  ReceiverProcess r(e);
  ASSERT_TRUE(r.wait_for("heron.ready signed_in=false")) << r.output();
  CdpPage page(port, "heron://app/");
  ASSERT_TRUE(page.wait_true("location.href.startsWith('heron://app/') && document.readyState === 'complete' && "
                             "typeof globalThis.heron === 'object'"))
      << "the sign-in page or its bridge never appeared\n" << r.output();
  ASSERT_TRUE(eventually([&] { return window().has_value(); }));

  page.evaluate(
      "document.getElementById('email').value = 'demo@heron.example';"
      "document.getElementById('password').value = 'heron-demo';"
      "document.getElementById('login-form').requestSubmit(); true");
  EXPECT_TRUE(eventually([&] { return !window().has_value(); })) << "the window stayed visible after signing in";
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(home_.auth_json()); })) << r.output();
  struct stat st{};
  ASSERT_EQ(::stat(home_.auth_json().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(r.wait_for("tray.item_text id=\"user\" text=\"Heron — demo@heron.example\"")) << r.output();
}


// The window program's activations with `token` (WAYLAND_DEBUG's record of the request).
std::string activation_with(const std::string& token) { return "activate(\"" + token + "\", wl_surface@"; }

// A launch from the desktop carries a token of the user's action: the first launch's goes to the
// window program it starts, a second launch's to the window already shown, each used once; a
// second launch without one has the receiver ask the compositor for a fresh one.
TEST_F(ReceiverOnWayland, LaunchTokensReachTheWindowOnceEach) {
  auto e = env();
  e["HERON_LOG"] = "debug";
  e["WAYLAND_DEBUG"] = "client";  // the window program inherits it: its requests appear in the log
  e["XDG_ACTIVATION_TOKEN"] = "first-launch-token";
  ReceiverProcess r(e);
  ASSERT_TRUE(r.wait_for(activation_with("first-launch-token"))) << "the window did not use the launch's token";
  ASSERT_TRUE(eventually([&] { return window() && window()->focused; })) << sway_->tree();

  e["XDG_ACTIVATION_TOKEN"] = "second-launch-token";
  ReceiverProcess second(e);
  EXPECT_EQ(second.wait_exit(), std::optional<int>(0));
  EXPECT_TRUE(r.wait_for(activation_with("second-launch-token"))) << "the shown window did not use the new token";

  // Without a token of its own the launch still counts as the user's action: the receiver asks the
  // compositor, and the window activates with what it gave.
  e.erase("XDG_ACTIVATION_TOKEN");
  const std::size_t before = r.count("xdg_activation_v1@");
  ReceiverProcess third(e);
  EXPECT_EQ(third.wait_exit(), std::optional<int>(0));
  EXPECT_TRUE(r.wait_for("window.activation xdg=true")) << "no token was asked of the compositor";
  EXPECT_TRUE(eventually([&] { return r.count(".activate(\"") >= 3; })) << "the window did not activate again";
  EXPECT_GT(r.count("xdg_activation_v1@"), before);

  // Each token once: neither launch's token is used again.
  EXPECT_EQ(r.count(activation_with("first-launch-token")), 1u);
  EXPECT_EQ(r.count(activation_with("second-launch-token")), 1u);
  EXPECT_EQ(r.terminate(), std::optional<int>(0));
}

}  // namespace
}  // namespace heron::test
