#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "lib/text.hpp"

namespace heron::text {
namespace {

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSequence) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"plain", "plain"},
      {"\xff", "\xEF\xBF\xBD"},
      {"a\xffz", "a\xEF\xBF\xBDz"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                   // truncated 3-byte sequence: one replacement
      {"\xE2\x82x", "\xEF\xBF\xBDx"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},       // overlong: two
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"h\xC3\xA9", "h\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out);
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
  }
}

TEST(Utf8Prefix, CountsCharactersAndNeverSplitsOne) {
  EXPECT_EQ(utf8_prefix("abc", 2), "ab");
  EXPECT_EQ(utf8_prefix("abc", 10), "abc");
  EXPECT_EQ(utf8_prefix("a\xC3\xA9z", 2), "a\xC3\xA9");
  EXPECT_EQ(utf8_prefix("\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 1), "\xF0\x9F\x98\x80");
  EXPECT_EQ(utf8_prefix("", 3), "");
}

// Characters in order; an invalid sequence is one nullopt and decoding goes on after it.
TEST(NextUtf8, DecodesCharactersAndSkipsOneMaximalInvalidSequenceAtATime) {
  struct Case {
    std::string_view in;
    std::vector<std::optional<char32_t>> out;
  } cases[] = {
      {"ab", {U'a', U'b'}},
      {"h\xC3\xA9", {U'h', U'\u00E9'}},
      {"\xD0\xB4\xE2\x82\xAC\xF0\x9F\x98\x80", {U'\u0434', U'\u20AC', U'\U0001F600'}},
      {"\xE2\x82x", {std::nullopt, U'x'}},             // truncated
      {"\xC0\xAFz", {std::nullopt, std::nullopt, U'z'}},  // overlong '/': not a slash
      {"\xED\xA0\x80", {std::nullopt, std::nullopt, std::nullopt}},  // surrogate
      {"\xF4\x90\x80\x80", {std::nullopt, std::nullopt, std::nullopt, std::nullopt}},  // beyond U+10FFFF
      {"\xC3", {std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(utf8_lossy(c.in));
    std::vector<std::optional<char32_t>> got;
    for (std::size_t at = 0; at < c.in.size();) got.push_back(next_utf8(c.in, at));
    EXPECT_EQ(got, c.out);
    for (auto ch : got) {
      if (!ch) continue;
      std::size_t at = 0;
      EXPECT_EQ(next_utf8(utf8_of(*ch), at), ch) << "utf8_of does not round-trip";
    }
  }
}

TEST(ToLatin1, KeepsLatin1AndMarksEverythingElse) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"caf\xC3\xA9 \xC3\xBF", "caf\xE9 \xFF"},
      {"\xC4\x80\xE2\x82\xAC\xF0\x9F\x98\x80", "???"},  // U+0100, euro sign, emoji: one '?' each
      {"\xC0\xAF", "??"},                                // an overlong slash is no slash
      {"a\xC3", "a?"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(to_latin1(c.in), c.out) << utf8_lossy(c.in);
}

}  // namespace
}  // namespace heron::text
