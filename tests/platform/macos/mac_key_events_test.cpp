// The macOS key events against a stand-in for Quartz (fake_quartz): which keys they post, with
// which modifier flags, and what they release when discarded.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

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
// Command in the modifier-state byte that UCKeyTranslate receives: Carbon's cmdKey shifted down 8
// bits, which is the form the layout table is keyed on.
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

// Every synthesiser shares the one event source that fake_quartz keeps.
std::unique_ptr<KeySynth> make_synth() { return platform::make_key_events_synth(test::fake_quartz::event_source()); }

TEST(MacKeyEvents, CharacterKeysAreLookedUpWithTheModifiersHeld) {
  struct Case {
    const char* name;
    void (*run)(KeySynth&);
    std::vector<Posted> expected;
  };
  // The flags on each posted event are the modifiers held once it takes effect: Command's key-down
  // already carries kCmd, and its key-up carries none.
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
         // The error text must name the key that could not be typed.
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
      // Scoped so the synthesiser is destroyed before posted() is read; any key-up it posts when
      // discarded is part of the expectation.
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
  // Creation numbers: Return's key-down is 1 and its key-up is 2. In Command+V, Command's down is
  // 1, V's down is 2 and V's up is 3. The refused key-up still appears, posted when the
  // synthesiser is discarded.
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
      // Set after make_synth, so the events a case creates are counted from one.
      test::fake_quartz::refuse_event(c.refused_event);
      c.run(*synth);
    }
    EXPECT_EQ(test::fake_quartz::posted(), c.expected);
  }
}

TEST(MacKeyEvents, SecureEventInputFailsTheKeyAndNamesItsHolder) {
  struct Case {
    const char* name;
    std::optional<int> pid;
    std::string holder_name;
    std::string expected_start;
  };
  // With no pid in the session, proc_name finds no holder; with an empty holder_name it returns 0,
  // leaving the name blank before the pid.
  const Case cases[] = {
      {"holder named by the session", 88, "loginwindow", "secure event input is on, held by loginwindow (pid 88): "},
      {"holder whose name cannot be read", 4242, "", "secure event input is on, held by (pid 4242): "},
      {"no holder recorded", std::nullopt, "", "secure event input is on: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::fake_quartz::reset(dvorak_qwerty_command());
    test::fake_quartz::secure_input_on(c.pid, c.holder_name);
    auto synth = make_synth();
    // Named keys, modifier presses and character clicks all fail, so Command is never held and
    // nothing waits to be released.
    for (auto r : {synth->click(NamedKey::Return), synth->press(NamedKey::Command), synth->click(U'v')}) {
      ASSERT_FALSE(r);
      // rfind from position 0 matches only at the start, so the message must begin with
      // expected_start.
      EXPECT_EQ(r.error().rfind(c.expected_start, 0), 0u) << r.error();
    }
    EXPECT_TRUE(test::fake_quartz::posted().empty());
  }
}

TEST(MacKeyEvents, SecureEventInputTurnedOnMidChordStillReleasesTheModifier) {
  test::fake_quartz::reset(dvorak_qwerty_command());
  {
    auto synth = make_synth();
    ASSERT_TRUE(synth->press(NamedKey::Command));
    // Turned on after Command went down: the V click fails, yet discarding the synthesiser still
    // posts Command's key-up.
    test::fake_quartz::secure_input_on(88, "loginwindow");
    EXPECT_FALSE(synth->click(U'v'));
  }
  EXPECT_EQ(test::fake_quartz::posted(), (std::vector<Posted>{{kCommand, true, kCmd}, {kCommand, false, 0}}));
}

TEST(MacKeyEvents, UnicodeEventsCarryAtMostTwentyUnitsAndNeverHalfAPair) {
  const std::u16string pair = u"\U0001F600";  // one character, two UTF-16 units
  struct Case {
    const char* name;
    std::u16string text;
    std::vector<std::size_t> sizes;
  };
  // With 19 a's first, the pair would straddle unit 20, so it moves and the chunks are 19 and 3.
  // With 18 a's the pair fills units 19 and 20 and stays. Eleven pairs (22 units) split into 20
  // and 2.
  const Case cases[] = {
      {"empty", u"", {}},
      {"exactly twenty", std::u16string(20, u'a'), {20}},
      {"forty-five", std::u16string(45, u'a'), {20, 20, 5}},
      {"a pair across the twentieth unit moves whole to the next event", std::u16string(19, u'a') + pair + u"b",
       {19, 3}},
      {"a pair ending on the twentieth unit stays", std::u16string(18, u'a') + pair + u"b", {20, 1}},
      {"pairs only", pair + pair + pair + pair + pair + pair + pair + pair + pair + pair + pair, {20, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto chunks = platform::unicode_event_chunks(c.text);
    std::vector<std::size_t> sizes;
    std::u16string joined;
    for (auto piece : chunks) {
      sizes.push_back(piece.size());
      joined += piece;
      // The range 0xD800 to 0xDBFF holds the high surrogates, the first unit of a pair.
      EXPECT_FALSE(piece.back() >= 0xD800 && piece.back() <= 0xDBFF) << "a piece ends with a high surrogate";
    }
    EXPECT_EQ(sizes, c.sizes);
    EXPECT_EQ(joined, c.text);
  }
}

TEST(MacKeyEvents, TextIsPostedAsUnicodeKeyEventsAndACharacterWithoutAKeyToo) {
  test::fake_quartz::reset(dvorak_qwerty_command());
  const std::u16string text = std::u16string(19, u'a') + u"\U0001F600";
  // The emoji would cross unit 20, so it goes in a second event. Every event uses key code 0 and
  // carries its text on both key-down and key-up.
  ASSERT_TRUE(platform::post_unicode_text(test::fake_quartz::event_source(), text));
  const std::u16string first(19, u'a');
  const std::u16string second = u"\U0001F600";
  EXPECT_EQ(test::fake_quartz::posted(),
            (std::vector<Posted>{{0, true, 0, first}, {0, false, 0, first}, {0, true, 0, second}, {0, false, 0, second}}));

  // No layout key types the emoji: clicked alone it is typed as text, as a shortcut it is an error.
  test::fake_quartz::reset(dvorak_qwerty_command());
  {
    auto synth = make_synth();
    // No layout key types the emoji, so a plain click sends it as text. Under Command it fails and
    // posts nothing, and Command is released when the synthesiser is discarded.
    ASSERT_TRUE(synth->click(U'\U0001F600'));
    ASSERT_TRUE(synth->press(NamedKey::Command));
    EXPECT_FALSE(synth->click(U'\U0001F600'));
  }
  EXPECT_EQ(test::fake_quartz::posted(), (std::vector<Posted>{{0, true, 0, second},
                                                             {0, false, 0, second},
                                                             {kCommand, true, kCmd},
                                                             {kCommand, false, 0}}));

  test::fake_quartz::reset(dvorak_qwerty_command());
  test::fake_quartz::secure_input_on(88, "loginwindow");
  // Secure Event Input also stops text posting before any event is posted.
  EXPECT_FALSE(platform::post_unicode_text(test::fake_quartz::event_source(), text));
  EXPECT_TRUE(test::fake_quartz::posted().empty());
}

}  // namespace
}  // namespace heron
