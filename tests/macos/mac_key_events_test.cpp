// The macOS key events against a stand-in for Quartz (fake_quartz): which keys they post, with
// which modifier flags, and what they release when discarded.
#include <gtest/gtest.h>

#include "fake_quartz.hpp"
#include "platform/macos/mac_key_events.hpp"

namespace heron {
namespace {

using test::fake_quartz::Posted;

constexpr CGKeyCode kReturn = 0x24;
constexpr CGKeyCode kCommand = 0x37;
constexpr CGKeyCode kQwertyV = 0x09;   // the key marked V on an ANSI keyboard
constexpr CGKeyCode kQwertyDot = 0x2F;  // the key marked "."
constexpr CGKeyCode kQwertyA = 0x00;
constexpr CGEventFlags kCmd = kCGEventFlagMaskCommand;
constexpr UInt32 kCommandState = (cmdKey >> 8) & 0xFF;

// A Dvorak layout that switches to QWERTY while Command is held: alone, the "." key types v;
// with Command, the V key does.
test::fake_quartz::Layout dvorak_qwerty_command() {
  return {
      {{0, kQwertyDot}, u'v'},
      {{0, kQwertyV}, u'k'},
      {{0, kQwertyA}, u'a'},
      {{kCommandState, kQwertyV}, u'v'},
      {{kCommandState, kQwertyDot}, u'.'},
      {{kCommandState, kQwertyA}, u'a'},
  };
}

std::unique_ptr<KeySynth> make_synth() { return platform::make_key_events_synth(test::fake_quartz::event_source()); }

TEST(MacKeyEvents, CharacterKeysAreLookedUpWithTheModifiersHeld) {
  struct Case {
    const char* name;
    void (*run)(KeySynth&);
    std::vector<Posted> expected;
  };
  const Case cases[] = {
      {"Command+V pastes with the V key, as the layout types it under Command",
       [](KeySynth& k) {
         ASSERT_TRUE(k.press(NamedKey::Command));
         ASSERT_TRUE(k.click(U'v'));
         ASSERT_TRUE(k.release(NamedKey::Command));
       },
       {{kCommand, true, kCmd}, {kQwertyV, true, kCmd}, {kQwertyV, false, kCmd}, {kCommand, false, 0}}},
      {"Command+A", [](KeySynth& k) {
         ASSERT_TRUE(k.press(NamedKey::Command));
         ASSERT_TRUE(k.click(U'a'));
         ASSERT_TRUE(k.release(NamedKey::Command));
       },
       {{kCommand, true, kCmd}, {kQwertyA, true, kCmd}, {kQwertyA, false, kCmd}, {kCommand, false, 0}}},
      {"v alone is the Dvorak key", [](KeySynth& k) { ASSERT_TRUE(k.click(U'v')); },
       {{kQwertyDot, true, 0}, {kQwertyDot, false, 0}}},
      {"Insert, which Mac keyboards lack, is an error and posts nothing",
       [](KeySynth& k) {
         auto r = k.click(NamedKey::Insert);
         ASSERT_FALSE(r);
         EXPECT_NE(r.error().find("Insert"), std::string::npos) << r.error();
       },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::fake_quartz::reset(dvorak_qwerty_command());
    {
      auto synth = make_synth();
      c.run(*synth);
    }
    EXPECT_EQ(test::fake_quartz::posted(), c.expected);
  }
}

TEST(MacKeyEvents, AKeyUpThatCannotBeCreatedIsPostedWhenTheSynthesiserIsDiscarded) {
  struct Case {
    const char* name;
    int refused_event;  // counted from the first event the case creates
    void (*run)(KeySynth&);
    std::vector<Posted> expected;
  };
  const Case cases[] = {
      {"click Return, its key-up refused", 2,
       [](KeySynth& k) { EXPECT_FALSE(k.click(NamedKey::Return)); },
       {{kReturn, true, 0}, {kReturn, false, 0}}},
      {"Command+V, the V key-up refused: V, then Command, released at the end", 3,
       [](KeySynth& k) {
         ASSERT_TRUE(k.press(NamedKey::Command));
         EXPECT_FALSE(k.click(U'v'));
       },
       {{kCommand, true, kCmd}, {kQwertyV, true, kCmd}, {kQwertyV, false, kCmd}, {kCommand, false, 0}}},
      {"click Return, its key-down refused: nothing to release", 1,
       [](KeySynth& k) { EXPECT_FALSE(k.click(NamedKey::Return)); }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::fake_quartz::reset(dvorak_qwerty_command());
    {
      auto synth = make_synth();
      test::fake_quartz::refuse_event(c.refused_event);
      c.run(*synth);
    }
    EXPECT_EQ(test::fake_quartz::posted(), c.expected);
  }
}

}  // namespace
}  // namespace heron
