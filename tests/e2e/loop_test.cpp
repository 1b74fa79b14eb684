// The whole loop on one machine: the development server plays the phone and the relay, the
// receiver (signed in) types into the probe window's text field under Xvfb, and the server's
// scripting endpoint returns the receiver's acknowledgement.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>

#include "support/devserver.hpp"
#include "support/receiver_process.hpp"
#include "support/temp_home.hpp"
#include "support/xvfb.hpp"

namespace heron::test {
namespace {

constexpr char kEmail[] = "demo@heron.example";
constexpr char kPassword[] = "heron-demo";

class WholeLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (foreign_receiver_running()) GTEST_SKIP() << "a receiver already runs for this user; not disturbing it";
    // Signed in as a person would be after the sign-in window: tokens from the account service.
    store_desktop_sign_in(dev_, home_, kEmail, kPassword);

    auto env = receiver_env(x_.display(), home_.path().string());
    env["HERON_RELAY_WS"] = dev_.ws_url();
    env["HERON_API_BASE"] = dev_.http_url();
    receiver_ = std::make_unique<ReceiverProcess>(env);
    ASSERT_TRUE(receiver_->wait_for("heron.ready signed_in=true")) << receiver_->output();
    ASSERT_TRUE(dev_.wait_for_desktops("dev")) << receiver_->output();

    probe_ = std::make_unique<ChildProcess>(HERON_PROBE_PATH, std::map<std::string, std::string>{{"DISPLAY", x_.display()}},
                                            std::vector<std::string>{"--text-file", text_file_.string()});
    ASSERT_TRUE(probe_->wait_for("probe: ready")) << probe_->output();
  }

  std::string field() const {
    std::error_code ec;
    return std::filesystem::exists(text_file_, ec) ? read_file(text_file_) : std::string();
  }

  boost::json::object send(const boost::json::object& op, const std::string& op_id) {
    auto r = dev_.post("/dev/op", {{"sessionId", "dev"}, {"op", op}, {"opId", op_id}});
    EXPECT_EQ(r.status, 200u) << r.body;
    return r.json().as_object();
  }

  Xvfb x_;
  TempHome home_;
  DevServer dev_;
  std::filesystem::path text_file_ = home_.path() / "probe-text";
  std::unique_ptr<ReceiverProcess> receiver_;
  std::unique_ptr<ChildProcess> probe_;
};

TEST_F(WholeLoop, DictatedTextLandsInTheFocusedFieldAndIsAcknowledged) {
  auto ack = send({{"kind", "insert"}, {"text", "hello"}}, "op-1");
  EXPECT_EQ(ack.at("type"), "desktop.ack");
  EXPECT_EQ(ack.at("opId"), "op-1");
  EXPECT_EQ(ack.at("status"), "injected") << boost::json::serialize(ack);
  ASSERT_TRUE(ack.contains("latencyMs")) << boost::json::serialize(ack);
  EXPECT_TRUE(ack.at("latencyMs").is_number());
  EXPECT_TRUE(eventually([&] { return field() == "hello"; })) << "the field holds \"" << field() << "\"";

  ack = send({{"kind", "backspace"}, {"scope", "char"}, {"count", 2}}, "op-2");
  EXPECT_EQ(ack.at("status"), "injected") << boost::json::serialize(ack);
  EXPECT_TRUE(eventually([&] { return field() == "hel"; })) << "the field holds \"" << field() << "\"";
}

}  // namespace
}  // namespace heron::test
