// Keeping the user's clipboard on macOS: when an insert may read the pasteboard, when the user is
// told that it was not kept, and what the tray's item offers for each access the user has chosen.
#include "platform/macos/pasteboard_access.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace heron::platform {
namespace {

using A = PasteboardAccess;

TEST(PasteboardAccess, OnlyAlwaysAllowOrASystemWithoutTheSettingIsReadSilently) {
  struct Case {
    std::optional<long> behavior;
    A access;
    bool reads;
    bool offers_item;
    bool asks_system;
  };
  const Case cases[] = {
      {std::nullopt, A::Unrestricted, true, false, false},  // before macOS 15.4
      {0, A::Default, false, true, true},
      {1, A::Ask, false, true, true},
      {2, A::AlwaysAllow, true, false, false},
      {3, A::AlwaysDeny, false, true, false},  // the system asks nothing more: Settings only
      {-1, A::Ask, false, true, true},         // a value unknown here: taken as asking
      {7, A::Ask, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.behavior ? std::to_string(*c.behavior) : "no setting");
    const A access = pasteboard_access_of(c.behavior);
    EXPECT_EQ(access, c.access);
    EXPECT_EQ(may_read_silently(access), c.reads);
    EXPECT_EQ(ClipboardKeeping::offers_keep_item(access), c.offers_item);
    EXPECT_EQ(ClipboardKeeping::asks_system(access), c.asks_system);
    EXPECT_EQ(ClipboardKeeping::explanation(access).empty(), !c.offers_item);
  }
}

TEST(PasteboardAccess, TheUserIsToldOncePerRunThatTheClipboardWasNotKept) {
  ClipboardKeeping keeping;
  EXPECT_FALSE(keeping.on_unsaved_insert(A::AlwaysAllow));
  EXPECT_FALSE(keeping.on_unsaved_insert(A::AlwaysDeny)) << "the user chose it: not nagged";
  auto told = keeping.on_unsaved_insert(A::Default);
  ASSERT_TRUE(told);
  EXPECT_NE(told->text.find("Keep my clipboard"), std::string_view::npos) << told->text;
  EXPECT_FALSE(keeping.on_unsaved_insert(A::Ask)) << "told a second time";
}

TEST(PasteboardAccess, TheExplanationSaysWhatToChoose) {
  EXPECT_NE(ClipboardKeeping::explanation(A::Ask).find("Always Allow"), std::string_view::npos);
  EXPECT_NE(ClipboardKeeping::explanation(A::AlwaysDeny).find("System Settings"), std::string_view::npos);
}

}  // namespace
}  // namespace heron::platform
