/*
 * Checks the UTF-8 helpers. DecodeRune reads one code point at a byte position and reports its
 * value, byte length and validity. IsValidUTF8, TrimSpace, ToLower, TrimLower and TitleWords are
 * checked on Unicode input and on broken bytes. Invalid input is consumed one byte at a time as
 * U+FFFD: ToLower writes that replacement out, while TrimSpace leaves the bytes untouched.
 */
#include "util/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace std::string_literals;

TEST(DecodeRune, ValidAndInvalidSequences) {
  const struct {
    std::string text;
    char32_t rune;
    std::size_t size;
    bool valid;
  } cases[] = {
      {"a", U'a', 1, true},
      {"\u00e4", 0xE4, 2, true},
      {"\u20ac", 0x20AC, 3, true},
      {"\U0001F600", 0x1F600, 4, true},
      {"\xff", util::kReplacementChar, 1, false},
      {"\xc3", util::kReplacementChar, 1, false},              // truncated
      {"\xc0\xaf", util::kReplacementChar, 1, false},          // overlong
      {"\xed\xa0\x80", util::kReplacementChar, 1, false},      // surrogate
      {"\xf4\x90\x80\x80", util::kReplacementChar, 1, false},  // above U+10FFFF
      {"\xe2\x82", util::kReplacementChar, 1, false},
      {"\0"s, 0, 1, true},
  };
  for (const auto& c : cases) {
    // Every invalid case reports size 1 whatever its length, so a caller advancing by size
    // continues at the next byte. A NUL byte is a valid one-byte rune.
    const util::DecodedRune d = util::DecodeRune(c.text, 0);
    EXPECT_EQ(d.rune, c.rune);
    EXPECT_EQ(d.size, c.size);
    EXPECT_EQ(d.valid, c.valid);
    EXPECT_EQ(util::IsValidUTF8(c.text), c.valid);
  }
}

TEST(TrimSpace, UnicodeWhiteSpace) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {" \t\n\r\v\fabc \t\n\r", "abc"},
      {"\u00a0abc\u00a0", "abc"},
      {"\u3000a b\u2003", "a b"},
      {"\u2028\u2029\u0085x\u202f\u205f\u1680", "x"},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero-width space is not white space
      {" \xff ", "\xff"},
      {" a\0 "s, "a\0"s},
  };
  // Trimming removes Unicode white space at both ends, including no-break and ideographic spaces,
  // and keeps inner text. An invalid byte or a NUL stops the trimming and is not replaced.
  for (const auto& c : cases) EXPECT_EQ(util::TrimSpace(c.in), c.out) << c.in;
}

TEST(ToLower, SimpleCaseMapping) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"Admin@Example.COM", "admin@example.com"},
      {"\u00c4\u00d6\u00dc", "\u00e4\u00f6\u00fc"},
      {"\u0130", "i"},                   // capital I with dot above
      {"\u1e9e", "\u00df"},              // capital sharp s
      {"\u0394\u03a3", "\u03b4\u03c3"},  // Greek
      {"\u00df", "\u00df"},
      {"A\xffZ", "a\uFFFDz"},  // invalid bytes become U+FFFD
      {"already lower 123 _-", "already lower 123 _-"},
  };
  for (const auto& c : cases) EXPECT_EQ(util::ToLower(c.in), c.out) << c.in;
  // TrimLower both trims the white space and lowercases.
  EXPECT_EQ(util::TrimLower("  App.NAME \t"), "app.name");
}

TEST(TitleWords, WordStarts) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"reset", "Reset"},
      {"reset password", "Reset Password"},
      {"reset-password", "Reset-Password"},
      {"reset_password", "Reset_password"},
      {"LOGIN", "LOGIN"},
      {"a.b/c", "A.B/C"},
      {"\u00e9lan vital", "\u00c9lan Vital"},
      {"x\u00a0y", "X\u00a0Y"},  // non-ASCII white space separates
      {"x\u20acy", "X\u20acy"},  // other non-ASCII symbols do not
      {"\u01c6ab", "\u01c5ab"},  // title case, not upper case
      {"2fa on", "2fa On"},
  };
  // In these cases, white space, hyphen, dot and slash start a new word, while underscore and
  // other symbols do not. Letters already upper case stay as they are, and a word opening with a
  // digit keeps its later letters unchanged.
  for (const auto& c : cases) EXPECT_EQ(util::TitleWords(c.in), c.out) << c.in;
}

TEST(Utf8, LargeHostileInputIsLinear) {
  // 2 << 20 is 2 MiB, large enough that work growing faster than the input length would show.
  std::string big(2 << 20, ' ');
  big[big.size() / 2] = 'X';
  EXPECT_EQ(util::TrimSpace(big), "X");
  EXPECT_EQ(util::ToLower(big).size(), big.size());
  const std::string junk(2 << 20, '\xc3');
  EXPECT_FALSE(util::IsValidUTF8(junk));
  EXPECT_EQ(util::TrimSpace(junk).size(), junk.size());
  const std::string someJunk(1 << 20, '\xc3');
  // Each lone 0xC3 is a truncated sequence that ToLower replaces with the three-byte U+FFFD, so 1
  // MiB becomes 3 MiB.
  EXPECT_EQ(util::ToLower(someJunk).size(), someJunk.size() * 3);
}
