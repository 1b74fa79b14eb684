// The real sign-in page inside the running receiver, driven through the web engine's remote
// debugging port, against heron-server: the bridge, a refused and an accepted sign-in, what a
// sign-in changes (window, credential file, tray, relay connection), and a phone's dictation.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>

#include <filesystem>

#include "server/server_client.hpp"
#include "support/cdp_client.hpp"
#include "support/devserver.hpp"
#include "support/receiver_process.hpp"
#include "support/temp_home.hpp"
#include "support/xvfb.hpp"

namespace heron::test {
namespace {

// Every test attaches its debugging client to the page at this address, and the readiness checks
// match location.href against the same prefix.
constexpr char kPage[] = "heron://app/";

// Email and password are serialized as JSON string literals, so quotes or backslashes in them
// become valid escaped JavaScript. The trailing `true` gives the evaluation a definite result.
std::string submit(const std::string& email, const std::string& password) {
  return "document.getElementById('email').value = " + boost::json::serialize(boost::json::string(email)) +
         "; document.getElementById('password').value = " + boost::json::serialize(boost::json::string(password)) +
         "; document.getElementById('login-form').requestSubmit(); true";
}

class ReceiverSignIn : public ::testing::Test {
 protected:
  // No sign-in is stored first, so the receiver starts signed out and shows its sign-in window.
  void SetUp() override {
    if (foreign_receiver_running()) GTEST_SKIP() << "a receiver already runs for this user; not disturbing it";
    auto env = receiver_env(x_.display(), home_.path().string());
    env["HERON_RELAY_WS"] = dev_.ws_url();
    env["HERON_API_BASE"] = dev_.http_url();
    env["QTWEBENGINE_REMOTE_DEBUGGING"] = "127.0.0.1:" + std::to_string(debug_port_);
    receiver_ = std::make_unique<ReceiverProcess>(env);
    // The debugging client is created only after the receiver logs that it is ready. Its wait then
    // skips the empty document the view begins with.
    ASSERT_TRUE(receiver_->wait_for("heron.ready signed_in=false")) << receiver_->output();
    page_ = std::make_unique<CdpPage>(debug_port_, kPage);
    // The view starts on an empty document; wait for ours, with the bridge in it.
    ASSERT_TRUE(page_->wait_true("location.href.startsWith('heron://app/') && document.readyState === 'complete' && "
                                 "typeof globalThis.heron === 'object'"))
        << "the sign-in page or its bridge never appeared";
  }

  boost::json::value eval(const std::string& js) { return page_->evaluate(js); }
  // Returns 0 while no visible window titled "Sign in" exists, so tests compare against 0 rather
  // than a particular id.
  unsigned long window() const { return visible_window(x_.display(), "Sign in"); }

  Xvfb x_;
  TempHome home_;
  DevServer dev_;
  // Chosen once per fixture; the same value goes to the receiver's QTWEBENGINE_REMOTE_DEBUGGING
  // and to every CdpPage, including the one made after the window is shown again.
  unsigned short debug_port_ = free_tcp_port();
  std::unique_ptr<ReceiverProcess> receiver_;
  std::unique_ptr<CdpPage> page_;
};

TEST_F(ReceiverSignIn, BridgeAnswersItsCommandsAndRefusesOthers) {
  // The bridge must offer invoke and listen, while QWebChannel stays undefined even though the
  // `qt` transport object exists.
  EXPECT_EQ(eval("typeof heron.invoke + ' ' + typeof heron.listen"), boost::json::value("function function"));
  EXPECT_EQ(eval("typeof QWebChannel + ' ' + typeof qt"), boost::json::value("undefined object"))
      << "the channel library leaked into the page";

  // A signed-out receiver reports signed_in false and a null email, and echoes the relay address
  // it was given through HERON_RELAY_WS.
  auto boot = eval("heron.invoke('bootstrap')");
  ASSERT_TRUE(boot.is_object()) << boost::json::serialize(boot);
  EXPECT_EQ(boot.at("signed_in"), boost::json::value(false));
  EXPECT_TRUE(boot.at("email").is_null());
  EXPECT_EQ(boot.at("relay_ws_url"), boost::json::value(dev_.ws_url()));

  // Every name is refused with "unknown command: " followed by the name. For the empty name, the
  // expected text ends right after "command: ".
  for (const char* name : {"clear_auth", "exit", ""}) {
    auto r = eval(std::string("heron.invoke('") + name + "').then(() => 'resolved', e => 'rejected: ' + e)");
    EXPECT_EQ(r, boost::json::value(std::string("rejected: unknown command: ") + name));
  }
  // do_login with an email but no password must reject; only the rejection is checked, not its
  // message.
  auto bad = eval("heron.invoke('do_login', {email: 'demo@heron.example'}).then(() => 'resolved', e => 'rejected')");
  EXPECT_EQ(bad, boost::json::value("rejected"));
}

TEST_F(ReceiverSignIn, SignInHidesTheWindowSavesTheFileAndRenamesTheAccountLine) {
  ASSERT_TRUE(eventually([&] { return window() != 0; }));

  // A wrong password shows the server's error, re-enables the button, keeps the window and writes
  // no credential file.
  eval(submit("demo@heron.example", "wrong"));
  ASSERT_TRUE(page_->wait_true("document.getElementById('error').textContent === 'invalid credentials'"))
      << boost::json::serialize(eval("document.getElementById('error').textContent"));
  EXPECT_EQ(eval("document.getElementById('signin-btn').disabled"), boost::json::value(false));
  EXPECT_NE(window(), 0u) << "a refused sign-in hid the window";
  EXPECT_FALSE(std::filesystem::exists(home_.auth_json()));

  eval(submit("demo@heron.example", "heron-demo"));
  EXPECT_TRUE(eventually([&] { return window() == 0; })) << "the window stayed visible after signing in";
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(home_.auth_json()); })) << receiver_->output();
  // Masking with 0777 keeps only the permission bits, which must be exactly owner read and write.
  struct stat st{};
  ASSERT_EQ(::stat(home_.auth_json().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(receiver_->wait_for("tray.item_text id=\"user\" text=\"Heron — demo@heron.example\""))
      << receiver_->output();
  // The supervisor does not wait out its back-off: the next connection presents the new token at
  // once and the relay accepts it.
  EXPECT_TRUE(receiver_->wait_for("relay.signed_in, connecting")) << receiver_->output();
  // The two-second limit is what shows the supervisor skipped its back-off.
  EXPECT_TRUE(dev_.wait_for_desktops("dev", 1, std::chrono::seconds(2))) << receiver_->output();

  // A phone of the same account dictates through the server; the receiver acknowledges.
  ASSERT_TRUE(dev_.wait_for_desktops("dev")) << receiver_->output();
  // This phone signs in on its own. It first hears that the desktop is connected, then gets the
  // receiver's acknowledgement for its insert.
  WsClient phone(dev_);
  ASSERT_FALSE(phone.connect("role=phone&sessionId=dev&token=" + sign_in(dev_, "phone")));
  EXPECT_EQ(phone.read(), (boost::json::value{{"type", "desktop.status"}, {"connected", true}}));
  phone.send({{"type", "op"}, {"opId", "phone-1"}, {"op", {{"kind", "insert"}, {"text", "hello from the phone"}}}});
  auto ack = phone.read();
  EXPECT_EQ(ack.at("type"), "desktop.ack") << boost::json::serialize(ack);
  EXPECT_EQ(ack.at("opId"), "phone-1");
  EXPECT_EQ(ack.at("status"), "injected") << receiver_->output();
}

// The hidden window holds no web engine: its process and the engine's helpers end with it. The
// next showing loads the page afresh, and it knows the account from bootstrap.
TEST_F(ReceiverSignIn, AHiddenWindowEndsItsProcessAndTheNextShowingLoadsThePageAfresh) {
  ASSERT_TRUE(eventually([&] { return window() != 0; }));
  // The receiver's single child is the window program. Its children, the web engine's helpers, are
  // recorded before sign-in so they can be checked after the window hides.
  const auto windows = child_pids(receiver_->pid());
  ASSERT_EQ(windows.size(), 1u);
  std::vector<pid_t> engine = child_pids(windows[0]);
  EXPECT_FALSE(engine.empty()) << "the web engine's helpers were not found";

  eval(submit("demo@heron.example", "heron-demo"));
  ASSERT_TRUE(eventually([&] { return window() == 0; }));
  // Dropping the debugging client first keeps it from holding a connection to a process that is
  // about to end.
  page_.reset();
  // A helper counts as gone when its /proc entry is absent or executable_of returns nothing for
  // it.
  auto gone = [](pid_t pid) {
    std::error_code ec;
    return !std::filesystem::exists("/proc/" + std::to_string(pid), ec) || executable_of(pid).empty();
  };
  EXPECT_TRUE(eventually([&] { return child_pids(receiver_->pid()).empty(); }, std::chrono::seconds(10)))
      << "the window's process outlived the window";
  for (pid_t helper : engine) EXPECT_TRUE(eventually([&] { return gone(helper); }, std::chrono::seconds(10))) << helper;

  // A plain second launch exits with 0, and the running receiver's window shows again.
  ReceiverProcess second(receiver_env(x_.display(), home_.path().string()));
  EXPECT_EQ(second.wait_exit(), std::optional<int>(0)) << second.output();
  ASSERT_TRUE(eventually([&] { return window() != 0; })) << receiver_->output();
  // A fresh debugging client is needed because the earlier one was reset and its window process
  // has ended.
  page_ = std::make_unique<CdpPage>(debug_port_, kPage);
  // The reloaded page fills the email from bootstrap, while the password field stays empty.
  ASSERT_TRUE(page_->wait_true("document.readyState === 'complete' && typeof globalThis.heron === 'object' && "
                               "document.getElementById('email').value === 'demo@heron.example'"))
      << boost::json::serialize(eval("document.getElementById('email').value"));
  EXPECT_EQ(eval("document.getElementById('password').value"), boost::json::value(""));
  auto boot = eval("heron.invoke('bootstrap')");
  ASSERT_TRUE(boot.is_object()) << boost::json::serialize(boot);
  EXPECT_EQ(boot.at("signed_in"), boost::json::value(true));
}

}  // namespace
}  // namespace heron::test
