#include <gtest/gtest.h>

#include "lib/log.hpp"

namespace heron::log {
namespace {

constexpr std::string_view kLib = "heron_receiver_lib";
constexpr std::string_view kRelay = "heron_receiver_lib::relay";
constexpr std::string_view kOther = "hyper::client";

TEST(LogFilter, DirectivesDecideByMostSpecificPrefix) {
  struct Case {
    const char* spec;
    Level level;
    std::string_view target;
    bool enabled;
  } cases[] = {
      {"info,heron_receiver_lib=debug", Level::Debug, kRelay, true},
      {"info,heron_receiver_lib=debug", Level::Trace, kRelay, false},
      {"info,heron_receiver_lib=debug", Level::Debug, kOther, false},
      {"info,heron_receiver_lib=debug", Level::Info, kOther, true},
      {"warn", Level::Info, kLib, false},
      {"warn", Level::Warn, kLib, true},
      {"warn", Level::Error, kOther, true},
      {"heron_receiver_lib=trace,heron_receiver_lib::relay=error", Level::Warn, kRelay, false},
      {"heron_receiver_lib=trace,heron_receiver_lib::relay=error", Level::Trace, kLib, true},
      {"heron_receiver_lib::relay=error,heron_receiver_lib=trace", Level::Warn, kRelay, false},
      {"heron_receiver_lib=debug", Level::Error, kOther, false},  // no directive for it: off
      {",,debug,,", Level::Debug, kOther, true},                 // empty items skipped
      {"", Level::Error, kLib, false},                           // valid, no directives
      {"off", Level::Error, kLib, false},
      {"debug,heron_receiver_lib=off", Level::Error, kRelay, false},
      {"WARN", Level::Warn, kLib, true},
  };
  for (const auto& c : cases) {
    auto f = Filter::parse(c.spec);
    ASSERT_TRUE(f) << c.spec;
    EXPECT_EQ(f->enabled(c.level, c.target), c.enabled) << "spec \"" << c.spec << "\" target " << c.target;
  }
}

TEST(LogFilter, AnyBadDirectiveFallsBackToTheDefault) {
  for (const char* bad : {"verbose", "info,heron_receiver_lib=loud", "=debug", "heron_receiver_lib", "info,=",
                          "\xff"}) {
    Filter f = Filter::from_env_value(bad);
    EXPECT_TRUE(f.enabled(Level::Debug, kRelay)) << bad;
    EXPECT_FALSE(f.enabled(Level::Debug, kOther)) << bad;
    EXPECT_TRUE(f.enabled(Level::Info, kOther)) << bad;
  }
  Filter unset = Filter::from_env_value(nullptr);
  EXPECT_TRUE(unset.enabled(Level::Debug, kLib));
  EXPECT_FALSE(unset.enabled(Level::Trace, kLib));
}

TEST(LogRecord, FieldsShowTheirKind) {
  std::optional<std::string> none;
  std::optional<std::string> host = "mac mini";
  std::string line = format_record(
      Level::Warn, kRelay, "relay.connect_failed",
      {{"error", "a \"b\"\\c\n"}, {"backoff_ms", 500u}, {"has_token", true}, {"n", -3}, {"h", none},
       {"m", host}, {"cfg", Debug{"Config { x: \"1\" }"}}},
      false);
  EXPECT_EQ(line,
            R"( WARN heron_receiver_lib::relay: relay.connect_failed error="a \"b\"\\c\n" backoff_ms=500 )"
            R"(has_token=true n=-3 h=null m="mac mini" cfg=Config { x: "1" })");
}

TEST(LogRecord, ColourOnlyWhenNoColorIsUnsetOrEmpty) {
  EXPECT_TRUE(colour_from_env_value(nullptr));
  EXPECT_TRUE(colour_from_env_value(""));
  EXPECT_FALSE(colour_from_env_value("1"));
  EXPECT_NE(format_record(Level::Info, kLib, "heron.start", {}, true).find("\x1b["), std::string::npos);
  EXPECT_EQ(format_record(Level::Info, kLib, "heron.start", {}, false).find("\x1b["), std::string::npos);
}

}  // namespace
}  // namespace heron::log
