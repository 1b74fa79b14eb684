#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include "lib/atomic_file.hpp"
#include "lib/config.hpp"

namespace heron {
namespace {

constexpr const char* kVars[] = {"HERON_RELAY_WS", "HERON_API_BASE", "HERON_SESSION_ID", "HERON_APP_VERSION",
                                 "HERON_REQUEST_TYPE", "HERON_EXTRA_CA"};

class ConfigEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto* v : kVars) ::unsetenv(v);
  }
  void TearDown() override { SetUp(); }
};

TEST_F(ConfigEnv, UnsetVariablesTakeTheDefaults) {
  Config cfg = read_config(std::nullopt);
  EXPECT_EQ(cfg.relay_ws_url, "wss://relay.heron.example/ws");
  EXPECT_EQ(cfg.api_base, "https://api.heron.example");
  EXPECT_EQ(cfg.session_id, "dev");
  EXPECT_EQ(cfg.app_version, "410");
  EXPECT_EQ(cfg.request_type, "account");
  EXPECT_EQ(cfg.extra_ca, "") << "no extra trust root unless one is named";
}

TEST_F(ConfigEnv, SetVariablesAreTakenVerbatimEvenWhenEmptyOrPadded) {
  ::setenv("HERON_RELAY_WS", " ws://127.0.0.1:8787/ws ", 1);
  ::setenv("HERON_API_BASE", "http://127.0.0.1:8787/", 1);
  ::setenv("HERON_SESSION_ID", "", 1);
  ::setenv("HERON_APP_VERSION", "ünï", 1);
  ::setenv("HERON_REQUEST_TYPE", "x", 1);
  ::setenv("HERON_EXTRA_CA", "/home/me/ca.pem", 1);
  Config cfg = read_config(std::nullopt);
  EXPECT_EQ(cfg.relay_ws_url, " ws://127.0.0.1:8787/ws ");
  EXPECT_EQ(cfg.api_base, "http://127.0.0.1:8787/");
  EXPECT_EQ(cfg.session_id, "") << "an empty value must not fall back to \"dev\"";
  EXPECT_EQ(cfg.app_version, "ünï");
  EXPECT_EQ(cfg.request_type, "x");
  EXPECT_EQ(cfg.extra_ca, "/home/me/ca.pem");
}

TEST_F(ConfigEnv, InvalidUtf8FallsBackToTheDefault) {
  ::setenv("HERON_SESSION_ID", "\xff\xfe", 1);
  EXPECT_EQ(read_config(std::nullopt).session_id, "dev");
}

TEST(ConfigText, NamesTheRecordAndEveryFieldInOrder) {
  Config cfg{"wss://r/ws", "https://a", "s\"1", "410", "account", "/ca.pem"};
  EXPECT_EQ(to_string(cfg),
            R"(Config { relay_ws_url: "wss://r/ws", api_base: "https://a", session_id: "s\"1", )"
            R"(app_version: "410", request_type: "account", extra_ca: "/ca.pem" })");
}

TEST_F(ConfigEnv, AChosenServerFillsWhatTheEnvironmentLeavesUnset) {
  const ServerChoice chosen{"https://heron.home.arpa:8787", "wss://heron.home.arpa:8787/ws", "/home/me/.config/ca.pem"};
  Config cfg = read_config(chosen);
  EXPECT_EQ(cfg.api_base, chosen.api_base);
  EXPECT_EQ(cfg.relay_ws_url, chosen.relay_ws_url);
  EXPECT_EQ(cfg.extra_ca, chosen.extra_ca);
  ::setenv("HERON_API_BASE", "http://127.0.0.1:8787", 1);
  ::setenv("HERON_EXTRA_CA", "", 1);
  cfg = read_config(chosen);
  EXPECT_EQ(cfg.api_base, "http://127.0.0.1:8787") << "the environment wins";
  EXPECT_EQ(cfg.extra_ca, "");
  EXPECT_EQ(cfg.relay_ws_url, chosen.relay_ws_url);
}

TEST_F(ConfigEnv, TheChoiceIsReadFromTheConfigFolderAndOnlyWhenWhole) {
  auto dir = std::filesystem::temp_directory_path() / ("heron-config-" + std::to_string(std::random_device{}()));
  ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
  auto path = server_choice_path();
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, dir / "heron-receiver/server.json");
  std::filesystem::create_directories(path->parent_path());
  const ServerChoice chosen{"https://h:1", "wss://h:1/ws", ""};
  ASSERT_TRUE(write_file_atomically(*path, path->string() + ".tmp", encode_server_choice(chosen)));
  EXPECT_EQ(read_config().api_base, "https://h:1");
  for (auto bad : {R"({"api_base":"https://h:1"})", R"({"api_base":"","relay_ws_url":"wss://h/ws","extra_ca":""})",
                   R"({"api_base":"a","relay_ws_url":"b","extra_ca":""} x)", "not json"}) {
    EXPECT_FALSE(decode_server_choice(bad)) << bad;
  }
  ASSERT_TRUE(write_file_atomically(*path, path->string() + ".tmp", "{broken"));
  EXPECT_EQ(read_config().api_base, "https://api.heron.example") << "a broken file is no choice";
  ::unsetenv("XDG_CONFIG_HOME");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace heron
