// Pairing a phone as a person does it: the receiver (signed in, under Xvfb) shows its QR code for
// `heron-receiver --pair`; the code is read off the screen; the phone app, served by heron-server,
// opens in Chromium at a phone's size, signs in, pairs, and shows the same six digits as the
// receiver's window; then what the phone sends arrives sealed and is typed, while a plain operation
// from the relay is refused.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>

#include "shell/qr_read.hpp"
#include "support/cdp_client.hpp"
#include "support/devserver.hpp"
#include "support/receiver_process.hpp"
#include "support/temp_home.hpp"
#include "support/xvfb.hpp"

namespace heron::test {
namespace {

using namespace std::chrono_literals;

constexpr char kEmail[] = "demo@heron.example";
constexpr char kPassword[] = "heron-demo";

std::string js_string(const std::string& s) { return boost::json::serialize(boost::json::string(s)); }

class PhonePairing : public ::testing::Test {
 protected:
  void SetUp() override {
    if (foreign_receiver_running()) GTEST_SKIP() << "a receiver already runs for this user; not disturbing it";
    store_desktop_sign_in(dev_, home_, kEmail, kPassword);

    env_ = receiver_env(x_.display(), home_.path().string());
    env_["HERON_RELAY_WS"] = dev_.ws_url();
    env_["HERON_API_BASE"] = dev_.http_url();
    env_["QTWEBENGINE_REMOTE_DEBUGGING"] = "127.0.0.1:" + std::to_string(window_port_);
    receiver_ = std::make_unique<ReceiverProcess>(env_);
    ASSERT_TRUE(receiver_->wait_for("heron.ready signed_in=true")) << receiver_->output();
    ASSERT_TRUE(dev_.wait_for_desktops("dev")) << receiver_->output();
  }
  void TearDown() override {
    if (chromium_) chromium_->terminate();
  }

  // The QR code as a phone's camera sees it: the whole screen, read by zbarimg.
  std::string read_code_off_the_screen() {
    const auto shot = home_.path() / "screen.pnm";
    std::string link;
    eventually(
        [&] {
          run_command("xwd -root -silent -display " + x_.display() + " | xwdtopnm 2>/dev/null > '" + shot.string() + "'");
          link = read_qr_image(shot);
          return !link.empty();
        },
        30s);
    return link;
  }

  // Chromium at a phone's size, with the phone app at `link`.
  void open_phone(const std::string& link) {
    const auto profile = home_.path() / "phone-profile";
    std::filesystem::create_directories(profile);
    chromium_ = std::make_unique<ChildProcess>(
        "/usr/bin/chromium", std::map<std::string, std::string>{},
        std::vector<std::string>{"--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                                 "--disable-background-networking", "--window-size=390,844",
                                 "--remote-debugging-port=" + std::to_string(phone_port_),
                                 "--user-data-dir=" + profile.string(), link});
    phone_ = std::make_unique<CdpPage>(phone_port_, dev_.http_url());
  }

  Xvfb x_;
  TempHome home_;
  DevServer dev_;
  std::map<std::string, std::string> env_;
  unsigned short window_port_ = free_tcp_port();
  unsigned short phone_port_ = free_tcp_port();
  std::unique_ptr<ReceiverProcess> receiver_;
  std::unique_ptr<ChildProcess> chromium_;
  std::unique_ptr<CdpPage> phone_;
};

TEST_F(PhonePairing, ThePhoneThatScannedTheCodeTypesSealedAndBothScreensShowTheSameNumber) {
  // A second launch with --pair asks the running receiver, which shows its code.
  ReceiverProcess ask(env_, {"--pair"});
  ASSERT_EQ(ask.wait_exit(), 0) << ask.output();
  ASSERT_TRUE(receiver_->wait_for("pairing.offered")) << receiver_->output();
  CdpPage window(window_port_, "heron://app/");
  ASSERT_TRUE(window.wait_true("document.readyState === 'complete' && document.getElementById('pairing') !== null && "
                               "!document.getElementById('pairing').hidden && "
                               "document.querySelector('#pairing-qr path') !== null"))
      << "the window shows no QR code";

  const std::string link = read_code_off_the_screen();
  ASSERT_EQ(link.rfind(dev_.http_url("/#pair=1&session=dev&key="), 0), 0u) << "read: " << link;

  open_phone(link);
  ASSERT_TRUE(phone_->wait_true("document.readyState === 'complete' && location.hash === ''"))
      << "the phone app kept the secret in its address";
  ASSERT_TRUE(phone_->wait_true("document.getElementById('signin') !== null && !document.getElementById('signin').hidden"));
  phone_->evaluate("document.getElementById('email').value = " + js_string(kEmail) +
                   "; document.getElementById('password').value = " + js_string(kPassword) +
                   "; document.getElementById('signin-form').requestSubmit(); true");

  ASSERT_TRUE(phone_->wait_true("!document.getElementById('sas').hidden && "
                                "/^\\d{3} \\d{3}$/.test(document.getElementById('sas').textContent.trim())",
                                60s))
      << "the phone shows no number: " << boost::json::serialize(phone_->evaluate(
                                              "document.getElementById('pairing-text').textContent"))
      << "\n" << receiver_->output();
  ASSERT_TRUE(window.wait_true("!document.getElementById('pairing-done').hidden")) << receiver_->output();
  const auto on_phone = phone_->evaluate("document.getElementById('sas').textContent.trim()");
  const auto on_desktop = window.evaluate("document.getElementById('pairing-sas').textContent.trim()");
  EXPECT_EQ(on_phone, on_desktop);
  EXPECT_TRUE(receiver_->wait_for("seal.paired")) << receiver_->output();
  EXPECT_TRUE(std::filesystem::exists(home_.auth_json().parent_path() / "phones.json"));
  phone_->evaluate("document.getElementById('pairing-match').click(); true");
  // Closing the pairing hides the window of a signed-in receiver; the probe field takes the focus.
  // Clicked after the answer: the window's process ends with the click, and its debugging connection.
  window.evaluate("setTimeout(() => document.getElementById('pairing-close').click(), 200); true");
  ASSERT_TRUE(eventually([&] { return visible_window(x_.display(), "Sign in") == 0; })) << "the window stayed";
  const auto text_file = home_.path() / "probe-text";
  ChildProcess probe(HERON_PROBE_PATH, {{"DISPLAY", x_.display()}}, {"--text-file", text_file.string()});
  ASSERT_TRUE(probe.wait_for("probe: ready")) << probe.output();
  auto field = [&] {
    std::error_code ec;
    return std::filesystem::exists(text_file, ec) ? read_file(text_file) : std::string();
  };

  // Once paired, the relay's own plain operation is refused and nothing is typed ...
  auto plain = dev_.post("/dev/op", {{"sessionId", "dev"}, {"op", {{"kind", "newLine"}}}, {"opId", "plain-1"}});
  ASSERT_EQ(plain.status, 200u) << plain.body;
  EXPECT_EQ(plain.json().at("status"), "denied") << plain.body;

  // ... while the phone's sealed insert is performed and its sealed answer opened by the app.
  ASSERT_TRUE(phone_->wait_true("!document.getElementById('operations').hidden"));
  phone_->evaluate("document.getElementById('text').value = 'sealed words'; "
                   "document.querySelector('button[data-op=insert]').click(); true");
  EXPECT_TRUE(phone_->wait_true("document.getElementById('log').textContent.includes('injected')", 30s))
      << boost::json::serialize(phone_->evaluate("document.getElementById('log').textContent")) << "\n"
      << receiver_->output();
  EXPECT_TRUE(eventually([&] { return field() == "sealed words"; })) << "the field holds \"" << field() << "\"";
}

}  // namespace
}  // namespace heron::test
