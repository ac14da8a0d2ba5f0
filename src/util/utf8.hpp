#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace util {

inline constexpr char32_t kReplacementChar = 0xFFFD;

struct DecodedRune {
  char32_t rune;     // kReplacementChar for a byte that does not start a valid sequence
  std::size_t size;  // bytes consumed: 1 for an invalid byte
  bool valid;
};

// Decodes the character starting at s[pos] (pos < s.size()). Overlong forms, surrogates
// and values above U+10FFFF are invalid; an invalid sequence consumes one byte.
DecodedRune DecodeRune(std::string_view s, std::size_t pos);

// Appends the UTF-8 encoding of `r` (a valid scalar value).
void AppendRune(std::string& out, char32_t r);

bool IsValidUTF8(std::string_view s);

// Unicode White_Space: tab, line feed, vertical tab, form feed, carriage return, space,
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool IsSpace(char32_t r);

// `s` without leading and trailing white space (a view into `s`).
std::string_view TrimSpace(std::string_view s);

// Every character mapped to its simple Unicode lower-case form; invalid bytes become U+FFFD.
std::string ToLower(std::string_view s);

// Equal when ASCII letters are folded to lower case; other bytes compare exactly.
bool EqualFoldASCII(std::string_view a, std::string_view b);

// ToLower(TrimSpace(s)), the normal form of names, addresses and keys.
std::string TrimLower(std::string_view s);

// The first letter of every word in title case; a word starts at the beginning and after
// every separator (ASCII other than letters, digits and '_', and non-ASCII white space).
// Invalid bytes become U+FFFD.
std::string TitleWords(std::string_view s);

}  // namespace util
