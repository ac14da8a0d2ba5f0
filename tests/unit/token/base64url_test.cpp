#include "token/base64url.hpp"

#include <gtest/gtest.h>

#include <random>

namespace {

TEST(Base64Url, KnownVectors) {
  // RFC 4648 test vectors, unpadded, plus the two characters that differ from standard base64.
  const struct {
    std::string_view bytes;
    std::string_view text;
  } cases[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {"fooba", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff", "-_8"},
      {"\xff\xff\xfe", "___-"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(token::Base64UrlEncode(c.bytes), c.text);
    const auto decoded = token::Base64UrlDecode(c.text);
    ASSERT_TRUE(decoded.has_value()) << c.text;
    EXPECT_EQ(*decoded, c.bytes);
  }
}

TEST(Base64Url, RoundTripsEveryLength) {
  std::mt19937 rng(7);
  for (std::size_t len = 0; len < 200; ++len) {
    std::string bytes(len, '\0');
    for (auto& b : bytes) b = static_cast<char>(rng());
    const std::string text = token::Base64UrlEncode(bytes);
    EXPECT_EQ(text.find('='), std::string::npos);
    const auto back = token::Base64UrlDecode(text);
    ASSERT_TRUE(back.has_value()) << len;
    EXPECT_EQ(*back, bytes);
  }
}

TEST(Base64Url, RefusesMalformedText) {
  const std::string_view cases[] = {
      "Zg==",    // padding
      "Zm8=",    // padding
      "Z",       // a length no encoding produces
      "Zm9vY",   // same, after a full group
      "+_8",     // standard alphabet
      "-/8",     // standard alphabet
      "Zm 9v",   // white space
      "Zm9v\n",  // line break
      "Zh",      // non-zero trailing bits ("Zg" is the only text for "f")
      "Zm9",     // same for two bytes ("Zm8")
      "Zm9v\xc3\xa9",
      std::string_view("Zm\0v", 4),
  };
  for (const auto text : cases) EXPECT_FALSE(token::Base64UrlDecode(text).has_value()) << text;
}

}  // namespace
