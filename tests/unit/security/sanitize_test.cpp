#include "security/sanitize.hpp"

#include <gtest/gtest.h>
#include <utf8proc.h>

#include <array>
#include <random>
#include <string>
#include <string_view>

namespace security::detail {
namespace {

constexpr std::array<std::string_view, 19> kPatterns = {
    "<script", "</script>", "javascript:", "vbscript:",    "data:text/html",
    "onload=", "onerror=",  "onclick=",    "onmouseover=", "onfocus=",
    "onblur=", "onchange=", "onsubmit=",   "<iframe",      "<object",
    "<embed",  "<link",     "<meta",       "<style"};

// The screen written the plain way, for ASCII text: lower-case, one find-and-erase pass
// per pattern, then the half-length rule.
bool referenceScreensOut(std::string_view input) {
  std::string s(input);
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (std::string_view p : kPatterns) {
    std::string kept;
    std::size_t from = 0;
    for (std::size_t at = s.find(p); at != std::string::npos; at = s.find(p, from)) {
      kept.append(s, from, at - from);
      from = at + p.size();
    }
    kept.append(s, from);
    s = std::move(kept);
  }
  return s.size() < input.size() / 2;
}

TEST(SanitizeInput, EmptiesTextMadeMostlyOfPatterns) {
  const struct {
    std::string input;
    bool emptied;
  } cases[] = {
      {"<script>alert(1)</script>", true},
      {"<SCRIPT>", true},
      {"onload=x", true},
      {"OnLoad=x", true},
      {"javascript:alert(1)", true},
      // Exactly half remains, which is not less than half.
      {"<iframe src=x>", false},
      {"{\"name\":\"<script>\"}", false},
      {"", false},
      {"x", false},
      {"<", false},
      {"plain text without fragments", false},
      {"a=b&c=d", false},
      // A removal that joins a later pattern leaves it to that pattern's pass.
      {"onlo<scriptad=", true},
      // A removal that joins the same pattern leaves the joined text: seven of 14 remain.
      {"<scr<scriptipt", false},
      // Lower-casing is Unicode: a capital dotted I becomes i.
      {"<SCR\u0130PT>", true},
      // Bytes that are not UTF-8 stay as they are.
      {"\xff<script", true},
      {"\xff\xfe\xfd abc", false},
      // Lower-casing shrinks each Kelvin sign to one byte; with no pattern at all the text
      // is kept.
      {"\u212A\u212A\u212A\u212A\u212A\u212A\u212A\u212A", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(screensOut(c.input), c.emptied);
    EXPECT_EQ(sanitizeInput(c.input), c.emptied ? "" : c.input);
  }
}

TEST(SanitizeInput, EveryPatternIsFoundInAnyCase) {
  for (std::string_view p : kPatterns) {
    std::string upper(p);
    for (char& c : upper)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    SCOPED_TRACE(p);
    EXPECT_TRUE(screensOut(std::string(p)));
    EXPECT_TRUE(screensOut(upper));
    // At every offset around the sixteen-byte steps, and at the very end.
    for (std::size_t pad = 0; pad < 40; ++pad) {
      const std::string text = std::string(pad, 'x') + upper + upper + upper + upper;
      EXPECT_EQ(screensOut(text), referenceScreensOut(text)) << pad;
      const std::string tail = std::string(pad, 'x') + std::string(p);
      EXPECT_EQ(screensOut(tail), referenceScreensOut(tail)) << pad;
    }
  }
}

TEST(SanitizeInput, AgreesWithPlainScreenOnGeneratedText) {
  // Fragments that build patterns, near-misses and joins in random order.
  const std::array<std::string_view, 16> pieces = {
      "<scr",  "ipt",       "<SCRIPT", "</script>", "on", "load=", "ONERROR=", "javascript:",
      "data:", "text/html", "x",       "hello ",    "<",  "=",     ":",        "<iframe"};
  std::mt19937 rng(12345);
  for (int round = 0; round < 4000; ++round) {
    std::string text;
    const int count = static_cast<int>(rng() % 40);
    for (int i = 0; i < count; ++i) text += pieces[rng() % pieces.size()];
    SCOPED_TRACE(text);
    ASSERT_EQ(screensOut(text), referenceScreensOut(text));
  }
}

TEST(SanitizeInput, WholeBodyOfPatterns) {
  const std::size_t size = 10 * 1024 * 1024;
  std::string body;
  while (body.size() < size) body += "<ScRiPt";
  EXPECT_TRUE(screensOut(body));

  // Patterns on every other piece: about half remains, decided like the plain screen.
  std::string mixed;
  while (mixed.size() < size) mixed += "onmouseover=hello world!";
  EXPECT_EQ(screensOut(mixed), referenceScreensOut(mixed));

  std::string benign(size, 'a');
  EXPECT_FALSE(screensOut(benign));
}

TEST(ToLower, MapsCharacterByCharacter) {
  const struct {
    std::string input;
    std::string lowered;
  } cases[] = {
      {"", ""},
      {"ABCxyz019<>:=", "abcxyz019<>:="},
      {"\u00C0\u00C9\u00D6", "\u00E0\u00E9\u00F6"},
      {"\u0130", "i"},
      {"\u212A", "k"},
      {"\u0391\u0392\u0393", "\u03B1\u03B2\u03B3"},
      // Capital A with stroke lower-cases to a three-byte character.
      {"\u023A\u023A", "\u2C65\u2C65"},
      {"\xff\xc3", "\xff\xc3"},
      {std::string(20, 'Q') + "\u00C9" + std::string(20, 'Q'),
       std::string(20, 'q') + "\u00E9" + std::string(20, 'q')},
      {std::string(100, '\xff') + "ABC", std::string(100, '\xff') + "abc"},
  };
  for (const auto& c : cases) EXPECT_EQ(toLower(c.input), c.lowered) << c.input;

  // Growth throughout a long text.
  std::string grown, expected;
  for (int i = 0; i < 1000; ++i) grown += "\u023AA", expected += "\u2C65a";
  EXPECT_EQ(toLower(grown), expected);
}

TEST(ToLower, AgreesWithTheSimpleMappingOnEveryCodePoint) {
  std::string all, expected;
  auto append = [](std::string& out, utf8proc_int32_t cp) {
    utf8proc_uint8_t buf[4];
    out.append(reinterpret_cast<const char*>(buf),
               static_cast<std::size_t>(utf8proc_encode_char(cp, buf)));
  };
  for (utf8proc_int32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    append(all, cp);
    append(expected, utf8proc_tolower(cp));
  }
  EXPECT_TRUE(toLower(all) == expected);
}

}  // namespace
}  // namespace security::detail
