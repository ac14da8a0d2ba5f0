/*
 * Tests for the free-standing text rules in model: the email, username, identifier, role name and
 * permission name matchers, plus validatePassword. Cases pin that each matcher must cover the
 * whole input and accepts only ASCII character classes. Password checks must report the first
 * failing rule. The last tests feed multi-megabyte and binary input to show the matchers return
 * false instead of failing, and fix the size and shape of AllPermissions.
 */
#include <gtest/gtest.h>

#include <string>

#include "model/entities.hpp"

using namespace std::string_literals;

// The domain part is loose: any run of letters, digits, dots and hyphens passes before the final
// dot, as the '-' and '..' rows show. The last part needs at least two ASCII letters, and
// non-ASCII text or an embedded NUL is refused.
TEST(IsValidEmail, WholeTextMatchesThePattern) {
  const struct {
    std::string email;
    bool valid;
  } cases[] = {
      {"admin@example.com", true},
      {"a.b_c%d+e-f@sub.example-host.org", true},
      {"A@B.CO", true},
      {"x@y.z.io", true},
      {"x@-.io", true},
      {"x@..io", true},
      {"", false},
      {"@example.com", false},
      {"admin@", false},
      {"admin@examplecom", false},  // no dot after the at sign
      {"admin@example.c", false},   // single-letter last part
      {"admin@example.c0m", false},
      {"admin@.com", false},  // nothing between the at sign and the dot
      {"admin@example.com.", false},
      {"ad min@example.com", false},
      {"admin@exa mple.com", false},
      {"admin@@example.com", false},
      {"admin@ex@ample.com", false},
      {"admin@example.com\n", false},  // $ is the very end
      {"\u00e4dmin@example.com", false},
      {"admin@example.\u00e7om", false},
      {"admin@example.com\0x"s, false},
      {"admin!@example.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(model::isValidEmail(c.email), c.valid) << c.email;
}

// Usernames take letters, digits, underscore and hyphen but refuse the empty string. Identifiers
// allow the empty string but no hyphen. Role names, like usernames, take hyphens and mixed case.
// Each of the three refuses non-ASCII letters.
TEST(NameRules, CharacterSets) {
  EXPECT_TRUE(model::isValidUsername("john_doe-42"));
  EXPECT_FALSE(model::isValidUsername(""));
  EXPECT_FALSE(model::isValidUsername("john.doe"));
  EXPECT_FALSE(model::isValidUsername("john doe"));
  EXPECT_FALSE(model::isValidUsername("j\u00f6hn"));

  EXPECT_TRUE(model::isValidIdentifier(""));
  EXPECT_TRUE(model::isValidIdentifier("user_Read9"));
  EXPECT_FALSE(model::isValidIdentifier("user-read"));
  EXPECT_FALSE(model::isValidIdentifier("*"));

  EXPECT_TRUE(model::isValidRoleName("Super_Admin-2"));
  EXPECT_FALSE(model::isValidRoleName("super admin"));
  EXPECT_FALSE(model::isValidRoleName("r\u00f4le"));
}

// Both halves must be 2 to 50 ASCII letters, digits or underscores, joined by exactly one colon.
// Case is not restricted, so 'USER:Read' passes. 50+1+50 passes, and 51 on either side fails.
TEST(IsValidPermissionName, ResourceColonAction) {
  const struct {
    std::string name;
    bool valid;
  } cases[] = {
      {"user:create", true},
      {"ab:cd", true},
      {"USER:Read", true},
      {"audit_log:read_all", true},
      {std::string(50, 'r') + ":" + std::string(50, 'a'), true},
      {"usercreate", false},
      {"u:create", false},
      {"user:c", false},
      {"user:*", false},
      {"user:create:all", false},
      {"user-admin:create", false},
      {"user:cre ate", false},
      {"user.x:read", false},
      {":create", false},
      {"user:", false},
      {std::string(51, 'r') + ":read", false},
      {"user:" + std::string(51, 'a'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(model::isValidPermissionName(c.name), c.valid) << c.name;
}

// Rules fire in order: length 8 to 128, then lower-case, upper-case, digit and special character.
// Only ASCII classes count, so an umlaut, a superscript two or a euro sign does not satisfy its
// rule. Hyphen, underscore, space and NUL are not special. 'Aa1!' plus 124 x's is exactly 128
// characters.
TEST(ValidatePasswordOfTheModel, RulesInOrder) {
  const struct {
    std::string password;
    const char* message;
  } cases[] = {
      {"Abcdef1!", ""},
      {"Abcde1!", "password must be at least 8 characters long"},
      {"", "password must be at least 8 characters long"},
      {"Aa1!" + std::string(124, 'x'), ""},
      {"Aa1!" + std::string(125, 'x'), "password must not exceed 128 characters"},
      {"ABCDEF1!", "password must contain at least one lowercase letter"},
      {"\u00e4BCDEF1!", "password must contain at least one lowercase letter"},
      {"abcdef1!", "password must contain at least one uppercase letter"},
      {"\u00c4bcdef1!", "password must contain at least one uppercase letter"},
      {"Abcdefg!", "password must contain at least one digit"},
      {"Abcdefg\u00b2!", "password must contain at least one digit"},
      {"Abcdefg1", "password must contain at least one special character"},
      {"Abcdef1-", "password must contain at least one special character"},
      {"Abcdef1_", "password must contain at least one special character"},
      {"Abcdef1 ", "password must contain at least one special character"},
      {"Abcdef1\u20ac", "password must contain at least one special character"},
      {"Abcdef1\0"s, "password must contain at least one special character"},
  };
  for (const auto& c : cases) {
    auto st = model::validatePassword(c.password);
    EXPECT_EQ(st ? std::string() : st.error().message, c.message) << c.password;
  }
  // Each character of this set alone satisfies the special-character rule.
  for (const char special : std::string_view("!@#$%^&*(),.?\":{}|<>")) {
    const std::string pw = std::string("Abcdef1") + special;
    EXPECT_TRUE(model::validatePassword(pw)) << pw;
  }
}

// 10 << 20 is 10 MiB. The huge run of 'a' still passes isValidUsername, which shows that matcher
// sets no upper length, while the binary text fails every matcher.
TEST(Rules, HugeAndBinaryTextIsRefusedNotFatal) {
  const std::string huge(10 << 20, 'a');
  const std::string binary = "\0\xff\xfe@\x80."s + std::string(10 << 20, '\0');
  for (const std::string* s : {&huge, &binary}) {
    EXPECT_FALSE(model::isValidEmail(*s));
    EXPECT_FALSE(model::isValidPermissionName(*s));
    EXPECT_FALSE(model::validatePassword(*s));
  }
  EXPECT_TRUE(model::isValidUsername(huge));
  EXPECT_FALSE(model::isValidUsername(binary));
}

// The catalogue holds twenty names with fixed first and last entries, and every entry must pass
// the permission name rule.
TEST(AllPermissions, Catalogue) {
  ASSERT_EQ(model::AllPermissions.size(), 20u);
  EXPECT_EQ(model::AllPermissions.front(), "user:create");
  EXPECT_EQ(model::AllPermissions.back(), "system:admin");
  for (const std::string_view name : model::AllPermissions)
    EXPECT_TRUE(model::isValidPermissionName(name)) << name;
}
