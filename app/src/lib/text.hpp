// Small text helpers shared by the core: splitting, ASCII case and space, UTF-8 checks and repair.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace heron::text {

std::vector<std::string_view> split(std::string_view s, char sep);
std::string_view trim_ascii(std::string_view s);
bool iequals_ascii(std::string_view a, std::string_view b);

bool is_valid_utf8(std::string_view s);
// Decodes bytes as UTF-8, writing U+FFFD for every maximal invalid sequence.
std::string utf8_lossy(std::string_view bytes);
// The first max_chars Unicode scalar values of valid UTF-8 text; never splits a character.
std::string_view utf8_prefix(std::string_view valid_utf8, std::size_t max_chars);

// The character whose UTF-8 starts at s[at], with `at` moved past it; nullopt, with `at` moved past
// the invalid bytes (one maximal invalid sequence), when there is none. `at` must be < s.size().
std::optional<char32_t> next_utf8(std::string_view s, std::size_t& at);
// The UTF-8 form of one Unicode scalar value.
std::string utf8_of(char32_t c);
// UTF-8 to ISO 8859-1: every character beyond U+00FF, and every invalid sequence, becomes '?'.
std::string to_latin1(std::string_view utf8);

// Appends s in double quotes with quote, backslash and control characters escaped.
void append_quoted(std::string& out, std::string_view s);

// application/x-www-form-urlencoded: unreserved bytes as they are, a space as '+', the rest %XX.
void append_form_encoded(std::string& out, std::string_view s);

}  // namespace heron::text
