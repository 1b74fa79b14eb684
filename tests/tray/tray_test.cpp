#include <gtest/gtest.h>

#include <vector>

#include "support/log_capture.hpp"
#include "tray/tray.hpp"

namespace heron {
namespace {

struct Icon final : TrayIconHandle {
  std::vector<Dot> shown;
  std::optional<std::string> fail;
  std::expected<void, std::string> show_dot(Dot dot) override {
    if (fail) return std::unexpected(*fail);
    shown.push_back(dot);
    return {};
  }
};

struct Item final : MenuItemHandle {
  std::vector<std::string> texts;
  bool fail = false;
  std::expected<void, std::string> set_text(std::string_view t) override {
    if (fail) return std::unexpected(std::string("menu item gone"));
    texts.emplace_back(t);
    return {};
  }
};

struct Tray {
  Tray() {
    state.tray_icon.store(icon);
    state.status_item.store(status);
  }
  TrayState state;
  std::shared_ptr<Icon> icon = std::make_shared<Icon>();
  std::shared_ptr<Item> status = std::make_shared<Item>();
};

TEST(TrayState, ShowsEachStatesDotAndTextOnlyWhenTheStateChanges) {
  Tray t;
  struct Step {
    RelayState s;
    bool changes;
    Dot dot;
    const char* text;
  } steps[] = {
      {RelayState::Idle, false, Dot::Gray, nullptr},  // idle is already shown at start
      {RelayState::Paired, true, Dot::Teal, "Status: Listening"},
      {RelayState::Listening, true, Dot::Teal, "Status: Listening"},
      {RelayState::Listening, false, Dot::Teal, nullptr},
      {RelayState::Reconnecting, true, Dot::Amber, "Status: Reconnecting\u2026"},
      {RelayState::NoTarget, true, Dot::Amber, "Status: No editable field focused"},
      {RelayState::Unpaired, true, Dot::Amber, "Status: No phone connected"},
      {RelayState::Idle, true, Dot::Gray, "Status: Idle"},
  };
  std::size_t shown = 0;
  for (const auto& step : steps) {
    set_tray_state(t.state, step.s);
    EXPECT_EQ(t.state.last_state(), step.s);
    if (!step.changes) {
      EXPECT_EQ(t.icon->shown.size(), shown) << wire_name(step.s);
      continue;
    }
    ++shown;
    ASSERT_EQ(t.icon->shown.size(), shown) << wire_name(step.s);
    EXPECT_EQ(t.icon->shown.back(), step.dot) << wire_name(step.s);
    EXPECT_EQ(t.status->texts.back(), step.text);
  }
  EXPECT_EQ(t.status->texts.size(), shown);
}

TEST(TrayState, FailuresAreLoggedTheOtherHandleStillChangesAndTheStateIsKept) {
  test::LogCapture logs;
  Tray t;
  t.icon->fail = "no tray";
  set_tray_state(t.state, RelayState::Paired);
  EXPECT_EQ(t.status->texts, std::vector<std::string>{"Status: Listening"});
  EXPECT_EQ(logs.matching("WARN heron_receiver_lib::tray: tray.set_icon_failed error=\"no tray\"").size(), 1u);

  t.status->fail = true;
  set_tray_state(t.state, RelayState::Unpaired);
  EXPECT_EQ(logs.matching("tray.set_icon_failed").size(), 2u);
  EXPECT_EQ(logs.matching("tray.set_status_failed error=\"menu item gone\"").size(), 1u);
  EXPECT_EQ(t.state.last_state(), RelayState::Unpaired);
  set_tray_state(t.state, RelayState::Unpaired);
  EXPECT_EQ(logs.matching("tray.set_status_failed").size(), 1u) << "the same state is not retried";
}

TEST(TrayState, WithoutHandlesOnlyTheStateIsStored) {
  TrayState state;
  set_tray_state(state, RelayState::NoTarget);
  EXPECT_EQ(state.last_state(), RelayState::NoTarget);
}

TEST(TrayDots, AreThirtyTwoPixelRgbaPngs) {
  for (Dot d : {Dot::Gray, Dot::Teal, Dot::Amber}) {
    auto png = dot_png(d);
    ASSERT_GT(png.size(), 33u);
    EXPECT_EQ(std::string(png.begin() + 1, png.begin() + 4), "PNG");
    auto be32 = [&](std::size_t at) { return png[at] << 24 | png[at + 1] << 16 | png[at + 2] << 8 | png[at + 3]; };
    EXPECT_EQ(be32(16), 32);  // width
    EXPECT_EQ(be32(20), 32);  // height
    EXPECT_EQ(png[24], 8);    // bits per channel
    EXPECT_EQ(png[25], 6);    // RGBA
    EXPECT_EQ(png[28], 0);    // not interlaced
  }
}

TEST(TrayText, AccountLine) {
  EXPECT_EQ(account_line(std::nullopt), "Heron \u2014 signed out");
  EXPECT_EQ(account_line("Me@Example.com "), "Heron \u2014 Me@Example.com ");
}

}  // namespace
}  // namespace heron
