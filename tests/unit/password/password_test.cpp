/*
 * Unit tests for the password module: strength rules, the common-password list, bcrypt hashing at
 * the production cost and at a reduced cost, and checking hashes against fixed vectors and
 * malformed stored strings. Length rules count bytes, while class rules decode UTF-8 into code
 * points and classify them by Unicode category. HashPasswordWithCost applies the strength rules
 * first and then bcrypt's 72-byte and NUL limits, so a password can pass one stage and fail the
 * next. Hashes are expected in the 60-character $2a$ form, with the cost as two digits after the
 * tag.
 */
#include "password/password.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace std::string_literals;

namespace {

// A fast cost for tests; the stored form is the same apart from the cost digits.
constexpr int kTestCost = 4;

// An empty result means the password was accepted; otherwise it holds the message of the first
// rule that failed.
std::string strengthMessage(std::string_view pw) {
  auto st = password::ValidatePasswordStrength(pw);
  return st ? std::string() : st.error().message;
}

// `n` bytes that meet every class rule.
std::string validOfLength(std::size_t n) {
  // The first four characters cover upper, lower, digit and special, and the x padding keeps them,
  // so only length varies; an n below 4 still yields four bytes.
  std::string s = "Aa1!";
  while (s.size() < n) s += 'x';
  return s;
}

}  // namespace

// The length rules come before the class rules. Each class row lacks exactly one class, so its
// message names that class. Digits include the Unicode No and Nl categories, special means a
// symbol or punctuation but not space, mark or NUL, and a titlecase letter counts as neither upper
// nor lower case.
TEST(ValidatePasswordStrength, RulesInOrder) {
  const struct {
    std::string password;
    const char* message;  // empty: accepted
  } cases[] = {
      {"Abcdef1!", ""},
      {"Abcde1!", "password must be at least 8 characters long"},
      {"", "password must be at least 8 characters long"},
      {validOfLength(128), ""},
      {validOfLength(129), "password must not exceed 128 characters"},
      // Six characters, ten bytes: four two-byte letters with umlauts.
      {"\u00c4\u00f6\u00dc\u00e41!", ""},
      {"\u00c4\u00f61!", "password must be at least 8 characters long"},
      {"ABCDEF1!", "password must contain at least one lowercase letter"},
      {"abcdef1!", "password must contain at least one uppercase letter"},
      {"Abcdefg1", "password must contain at least one special character"},
      {"Abcdefg!", "password must contain at least one digit"},
      {"Abcdefg\u00b2!", ""},  // superscript two is a number (No)
      {"Abcdefg\u00bd!", ""},  // one half (No)
      {"Abcdefg\u2166!", ""},  // Roman numeral seven (Nl)
      {"Abcdefg1\u20ac", ""},  // euro sign is a symbol (Sc)
      {"Abcdefg1+", ""},       // math symbol (Sm)
      {"Abcdefg1_", ""},       // connector punctuation (Pc)
      {"Abc def 123", "password must contain at least one special character"},
      {"Abcdefgh 1\t", "password must contain at least one special character"},
      {"\u01c5bcdefg1!", "password must contain at least one uppercase letter"},  // Lt is no class
      {"ABCDEF\u00df1!", ""},  // sharp s is lower-case
      {"Abcdefg1\xff", ""},    // an invalid byte reads as U+FFFD, a symbol
      {"Abcdefg1\xc3", ""},    // truncated sequence likewise
      {"Abcdefg1e\xcc\x81", "password must contain at least one special character"},  // mark
      {"Abcdefg1\0"s, "password must contain at least one special character"},
      {"password", "password must contain at least one uppercase letter"},
  };
  for (const auto& c : cases) EXPECT_EQ(strengthMessage(c.password), c.message) << c.password;
}

// Every listed common password also breaks a length or class rule that is checked earlier, so the
// common-password message is never what callers see for them. The list lookup is exact, with no
// case folding or trimming.
TEST(ValidatePasswordStrength, CommonPasswordsFailAnEarlierRule) {
  const char* common[] = {"password",  "123456",     "password123", "admin",      "qwerty",
                          "letmein",   "welcome",    "monkey",      "1234567890", "password1",
                          "123456789", "welcome123", "maple745",    "root",       "test",
                          "guest",     "password12", "changeme",    "default",    "temp"};
  for (const char* pw : common) {
    EXPECT_TRUE(password::detail::isCommonPassword(pw)) << pw;
    const std::string msg = strengthMessage(pw);
    EXPECT_FALSE(msg.empty()) << pw;
    EXPECT_NE(msg, "password is too common, please choose a stronger password") << pw;
  }
  EXPECT_FALSE(password::detail::isCommonPassword("Password"));
  EXPECT_FALSE(password::detail::isCommonPassword("password "));
}

TEST(ValidatePasswordStrength, HugeAndHostileInput) {
  // Ten MiB of invalid bytes stops at the maximum-length rule.
  const std::string huge(10 << 20, '\xff');
  EXPECT_EQ(strengthMessage(huge), "password must not exceed 128 characters");
  // Leading NUL bytes do not end the string: 104 bytes stay within 128, and the trailing Aa1!
  // satisfies every class.
  std::string binary(100, '\0');
  binary += "Aa1!";
  EXPECT_EQ(strengthMessage(binary), "");
}

// The default cost is 12, as the $2a$12$ prefix shows.
TEST(HashPassword, ProductionCostAndStoredForm) {
  auto hash = password::HashPassword("Abcdef1!");
  ASSERT_TRUE(hash) << hash.error().message;
  EXPECT_EQ(hash->size(), 60u);
  EXPECT_EQ(hash->substr(0, 7), "$2a$12$");
  EXPECT_TRUE(password::CheckPasswordHash("Abcdef1!", *hash));
  EXPECT_FALSE(password::CheckPasswordHash("Abcdef1?", *hash));
}

// Each call draws a fresh salt, so two hashes of the same password differ and both still verify.
TEST(HashPassword, FreshSaltEveryTime) {
  auto a = password::HashPasswordWithCost("Abcdef1!", kTestCost);
  auto b = password::HashPasswordWithCost("Abcdef1!", kTestCost);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->substr(0, 7), "$2a$04$");
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(password::CheckPasswordHash("Abcdef1!", *a));
  EXPECT_TRUE(password::CheckPasswordHash("Abcdef1!", *b));
}

TEST(HashPassword, Refusals) {
  const struct {
    std::string password;
    const char* message;
  } cases[] = {
      {"abcdef1!", "password must contain at least one uppercase letter"},
      {"Abc1!", "password must be at least 8 characters long"},
      {validOfLength(73), "bcrypt: password length exceeds 72 bytes"},
      {validOfLength(100), "bcrypt: password length exceeds 72 bytes"},
      {validOfLength(128), "bcrypt: password length exceeds 72 bytes"},
      // crypt() would stop at the NUL and accept any password sharing the prefix.
      {"Abcdef1!\0tail"s, "bcrypt: password contains a NUL byte"},
  };
  for (const auto& c : cases) {
    auto hash = password::HashPasswordWithCost(c.password, kTestCost);
    ASSERT_FALSE(hash) << c.password;
    EXPECT_EQ(hash.error().message, c.message);
  }
  // The 100-byte password passes the strength rules on its own, so its refusal above comes from
  // the bcrypt byte limit.
  EXPECT_TRUE(password::ValidatePasswordStrength(validOfLength(100)));
}

// Exactly 72 bytes is accepted, and every byte counts: the 71-byte prefix no longer matches.
TEST(HashPassword, SeventyTwoBytesAreHashed) {
  const std::string pw = validOfLength(72);
  auto hash = password::HashPasswordWithCost(pw, kTestCost);
  ASSERT_TRUE(hash) << hash.error().message;
  EXPECT_TRUE(password::CheckPasswordHash(pw, *hash));
  EXPECT_FALSE(password::CheckPasswordHash(pw.substr(0, 71), *hash));
}

// Fixed hash and password pairs at cost 05 must verify. The $2a$ and $2y$ tags, given the same
// salt and digest, verify the same one-byte password.
TEST(CheckPasswordHash, PublishedVectors) {
  const struct {
    const char* hash;
    std::string password;
  } vectors[] = {
      {"$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U"},
      {"$2a$05$CCCCCCCCCCCCCCCCCCCCC.VGOzA784oUp/Z0DY336zx7pLYAy0lwK", "U*U*"},
      {"$2a$05$XXXXXXXXXXXXXXXXXXXXXOAcXxm9kjPGEMsLznoKqmqw7tc8WCx4a", "U*U*U"},
      {"$2a$05$CCCCCCCCCCCCCCCCCCCCC.7uG0VCzI2bS7j6ymqJi9CdcdxiRTWNy", ""},
      {"$2a$05$bvIG6Nmid91Mu9RcmmWZfO5HJIMCT8riNW0hEp8f6/FuA2/mHZFpe", "password"},
      {"$2a$05$/OK.fbVrR/bpIqNJ5ianF.Sa7shbm4.OzKpvFnX1pQLmQW96oUlCq", "\xa3"},
      {"$2y$05$/OK.fbVrR/bpIqNJ5ianF.Sa7shbm4.OzKpvFnX1pQLmQW96oUlCq", "\xa3"},
      // bcrypt reads 72 bytes; the rest of the password is ignored.
      {"$2a$05$abcdefghijklmnopqrstuu5s2v8.iXieOjg/.AySBTTZIIVFJeBui",
       "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
       "chars after 72 are ignored"},
  };
  for (const auto& v : vectors) {
    EXPECT_TRUE(password::CheckPasswordHash(v.password, v.hash)) << v.hash;
    // Prefixing x changes the first byte, so even the row whose password runs past 72 bytes must
    // fail.
    EXPECT_FALSE(password::CheckPasswordHash("x" + v.password, v.hash)) << v.hash;
  }
}

// Truncated, overlong, cost 99, unknown variant tag, changed last character, other-scheme,
// NUL-filled and 10 MiB strings all give false rather than an error.
TEST(CheckPasswordHash, MalformedHashesNeverMatch) {
  const std::string good = "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW";
  const std::string cases[] = {
      "",
      "not a hash",
      good.substr(0, 29),
      good.substr(0, 59),
      good + "x",
      "$2a$99$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW",
      "$2q$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW",
      "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeX",
      "$1$deadbeef$0Huu6KHrKLVWfqa4WljDE0",
      std::string(60, '\0'),
      std::string(10 << 20, '$'),
  };
  for (const auto& h : cases) EXPECT_FALSE(password::CheckPasswordHash("U*U", h)) << h.size();
}

// A candidate with an embedded NUL is compared in full, so it does not match the hash of the part
// before the NUL. An oversize candidate also just returns false.
TEST(CheckPasswordHash, PasswordWithNulNeverMatchesItsPrefix) {
  auto hash = password::HashPasswordWithCost("Abcdef1!", kTestCost);
  ASSERT_TRUE(hash);
  EXPECT_FALSE(password::CheckPasswordHash("Abcdef1!\0anything"s, *hash));
  EXPECT_FALSE(password::CheckPasswordHash(std::string(10 << 20, 'A'), *hash));
}
