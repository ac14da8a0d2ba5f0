/*
 * Checks the UUID helpers. NewUUID makes random version-4 identifiers. ParseUUID accepts the
 * common text forms and returns the lower-case hyphenated form, or else a validation error.
 * IsCanonicalUUID accepts only that form. Error messages are compared exactly, so they fix that
 * length is judged first, then the urn prefix, then the characters.
 */
#include "util/uuid.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

TEST(NewUUID, CanonicalRandomVersion4) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = util::NewUUID();
    ASSERT_TRUE(util::IsCanonicalUUID(id)) << id;
    // Index 14 is the first character of the third group, and index 19 the first of the fourth.
    EXPECT_EQ(id[14], '4') << id;                                          // version
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;  // RFC 4122 variant
    seen.insert(id);
  }
  // Two hundred distinct values show that no identifier repeated within the run.
  EXPECT_EQ(seen.size(), 200u);
}

TEST(ParseUUID, EveryStandardFormGivesTheCanonicalForm) {
  const std::string canonical = "6ba7b810-9dad-41d1-80b4-00c04fd430c8";
  const char* forms[] = {
      "6ba7b810-9dad-41d1-80b4-00c04fd430c8",
      "6BA7B810-9DAD-41D1-80B4-00C04FD430C8",
      "6ba7b8109dad41d180b400c04fd430c8",
      "6BA7B8109DAD41D180B400C04FD430C8",
      "{6ba7b810-9dad-41d1-80b4-00c04fd430c8}",
      "{6BA7B810-9dad-41D1-80b4-00C04FD430C8}",
      "urn:uuid:6ba7b810-9dad-41d1-80b4-00c04fd430c8",
      "URN:UUID:6BA7B810-9DAD-41D1-80B4-00C04FD430C8",
  };
  // The accepted lengths are 36 hyphenated, 32 bare, 38 braced and 45 with the urn prefix. Any
  // other length fails before a character is examined, as 33 does below.
  for (const char* f : forms) {
    auto id = util::ParseUUID(f);
    ASSERT_TRUE(id) << f << ": " << id.error().message;
    EXPECT_EQ(*id, canonical) << f;
  }
}

TEST(ParseUUID, InvalidText) {
  const struct {
    std::string text;
    const char* message;
  } cases[] = {
      {"", "invalid UUID length: 0"},
      {"1", "invalid UUID length: 1"},
      {"6ba7b810-9dad-41d1-80b4-00c04fd430c", "invalid UUID length: 35"},
      {"6ba7b810-9dad-41d1-80b4-00c04fd430c8a", "invalid UUID length: 37"},
      {"6ba7b810-9dad-41d1-80b4-00c04fd430cg", "invalid UUID format"},
      {"6ba7b810+9dad-41d1-80b4-00c04fd430c8", "invalid UUID format"},
      {"6ba7b8109-dad-41d1-80b4-00c04fd430c8", "invalid UUID format"},
      {"6ba7b810-9dad-41d1-80b4-00c04fd430 8", "invalid UUID format"},
      {"(6ba7b810-9dad-41d1-80b4-00c04fd430c8)", "invalid UUID format"},
      {"{6ba7b810-9dad-41d1-80b4-00c04fd430c8)", "invalid UUID format"},
      {"x6ba7b810-9dad-41d1-80b4-00c04fd430c8}", "invalid UUID format"},
      {"6ba7b8109dad41d180b400c04fd430cz", "invalid UUID format"},
      {"6ba7b810-9dad41d180b400c04fd430c8", "invalid UUID length: 33"},
      {"urn:uuld:6ba7b810-9dad-41d1-80b4-00c04fd430c8", "invalid urn prefix: \"urn:uuld:\""},
      {"urn:uuid:6ba7b8109dad41d180b400c04fd430c8xxxx", "invalid UUID format"},
      {std::string("6ba7b810-9dad-41d1-80b4-00c04fd430c\0", 36), "invalid UUID format"},
      {std::string(10 << 20, 'a'), "invalid UUID length: 10485760"},
  };
  // The NUL string is 36 bytes, so it passes the length check and fails on format. The length
  // counts bytes, NUL included.
  for (const auto& c : cases) {
    auto id = util::ParseUUID(c.text);
    ASSERT_FALSE(id) << c.text.substr(0, 50);
    EXPECT_EQ(id.error().message, c.message) << c.text.substr(0, 50);
    // Every failure, whether of length, prefix or format, has kind kValidation.
    EXPECT_EQ(id.error().kind, util::ErrorKind::kValidation);
  }
}

TEST(IsCanonicalUUID, OnlyLowerCaseHyphenated) {
  EXPECT_TRUE(util::IsCanonicalUUID("6ba7b810-9dad-41d1-80b4-00c04fd430c8"));
  EXPECT_FALSE(util::IsCanonicalUUID("6BA7B810-9DAD-41D1-80B4-00C04FD430C8"));
  EXPECT_FALSE(util::IsCanonicalUUID("6ba7b8109dad41d180b400c04fd430c8"));
  EXPECT_FALSE(util::IsCanonicalUUID("{6ba7b810-9dad-41d1-80b4-00c04fd430c8}"));
  // Empty text is refused.
  EXPECT_FALSE(util::IsCanonicalUUID(""));
}
