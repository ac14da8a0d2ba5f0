/*
 * Unit tests for the User entity: default field values, the order in which Validate reports broken
 * rules, the create and update hooks run against a fake database, password hashing and checking,
 * lockout and login bookkeeping, role and permission lookups, and the JSON forms of User and
 * UserInfo. Each case builds a User with the small helpers below, sets fields directly, and
 * compares the first error message or the serialized text exactly. Because the comparisons are
 * exact, the order of rules and the order of JSON keys are both under test. The hook tests also
 * check that the fake database receives no SQL, so the hooks work on the object alone.
 */
#include <gtest/gtest.h>

#include <string>

#include "fake_hook_db.hpp"
#include "model/entities.hpp"
#include "util/uuid.hpp"

using namespace std::chrono_literals;
using namespace std::string_literals;

namespace {

// Low bcrypt cost that keeps hashing fast; SetPasswordWithCost takes it in place of the default
// cost.
constexpr int kTestCost = 4;

// Email, username and name all pass Validate, so each test changes only the field it examines.
model::User validUser() {
  model::User u;
  u.Email = "jane@example.com";
  u.Username = "jane";
  u.Name = "Jane Doe";
  return u;
}

// Success becomes an empty string and failure becomes its message, so both outcomes compare in one
// EXPECT_EQ against the case tables.
std::string message(const util::Status& st) {
  return st ? std::string() : st.error().message;
}

// Only Name and Category are set; the other fields keep their defaults.
model::Permission permission(std::string name) {
  model::Permission p;
  p.Name = std::move(name);
  p.Category = "user";
  return p;
}

// Assigning a vector engages Permissions even when it is empty, which is different from resetting
// it to mark the relation as unloaded.
model::Role role(std::string name, std::vector<model::Permission> perms) {
  model::Role r;
  r.Name = std::move(name);
  r.Permissions = std::move(perms);
  return r;
}

}  // namespace

// Roles is disengaged on a fresh User, so an unloaded relation can be told apart from a loaded
// empty list.
TEST(User, InitialValuesAreTheColumnDefaults) {
  const model::User u;
  EXPECT_TRUE(u.ID.empty());
  EXPECT_TRUE(u.Active);
  EXPECT_FALSE(u.EmailVerified);
  EXPECT_FALSE(u.TwoFactorEnabled);
  EXPECT_EQ(u.LoginAttempts, 0);
  EXPECT_FALSE(u.LastLogin || u.LockedUntil || u.PasswordResetExpires);
  EXPECT_FALSE(u.Roles);
}

TEST(User, ValidateRulesInOrder) {
  const struct {
    std::string email, username, name;
    const char* message;
  } cases[] = {
      {"jane@example.com", "jane", "Jane Doe", ""},
      {"", "", "", "email is required"},
      {"jane@examplecom", "jane", "Jane", "invalid email format"},
      {"jane@example.c", "jane", "Jane", "invalid email format"},
      {"jane@example.com", "", "", "username is required"},
      {"jane@example.com", "jd", "Jane", "username must be between 3 and 50 characters"},
      {"jane@example.com", "jan", "Jane", ""},
      {"jane@example.com", std::string(50, 'j'), "Jane", ""},
      {"jane@example.com", std::string(51, 'j'), "Jane",
       "username must be between 3 and 50 characters"},
      {"jane@example.com", "jane.doe", "Jane",
       "username can only contain letters, numbers, underscores, and hyphens"},
      // Bytes count: two two-byte letters make four bytes, which passes the length rule.
      {"jane@example.com", "\u00e4\u00f6", "Jane",
       "username can only contain letters, numbers, underscores, and hyphens"},
      {"jane@example.com", "jane", "", "name is required"},
      {"jane@example.com", "jane", "J", "name must be between 2 and 100 characters"},
      {"jane@example.com", "jane", "Jo", ""},
      {"jane@example.com", "jane", "\u00c4", ""},
      {"jane@example.com", "jane", std::string(100, 'n'), ""},
      {"jane@example.com", "jane", std::string(101, 'n'),
       "name must be between 2 and 100 characters"},
      {"jane@example.com", "jane", std::string(10 << 20, '\0'),
       "name must be between 2 and 100 characters"},
  };
  for (const auto& c : cases) {
    model::User u;
    u.Email = c.email;
    u.Username = c.username;
    u.Name = c.name;
    // The streamed suffix names the failing row, because several rows expect the same message.
    EXPECT_EQ(message(u.Validate()), c.message) << c.email << " / " << c.username;
  }
}

// BeforeCreate assigns a canonical UUID and equal creation and update times at offset zero. It
// trims surrounding whitespace, including the no-break space, lower-cases email and username, and
// only trims name, then validates.
TEST(UserHooks, CreateInitialisesNormalisesAndValidates) {
  model_test::FakeHookDB db;
  model::User u = validUser();
  u.Email = "  Jane.DOE@Example.COM\t";
  u.Username = "\u00a0JaneDoe ";
  u.Name = "  Jane Doe  ";
  ASSERT_TRUE(u.BeforeCreate(db));
  EXPECT_TRUE(util::IsCanonicalUUID(u.ID));
  EXPECT_EQ(u.DateCreated, u.DateUpdated);
  EXPECT_EQ(u.DateCreated.offset, 0s);
  EXPECT_EQ(u.Email, "jane.doe@example.com");
  EXPECT_EQ(u.Username, "janedoe");
  EXPECT_EQ(u.Name, "Jane Doe");
  // The hook sends no SQL through the database it is given.
  EXPECT_TRUE(db.sql.empty());
}

TEST(UserHooks, CreateKeepsAnExistingIdentityAndReportsTheFirstBrokenRule) {
  model_test::FakeHookDB db;
  model::User u = validUser();
  // Init assigns the identity and timestamps up front, and BeforeCreate has to keep them instead
  // of generating new ones.
  u.Init();
  const std::string id = u.ID;
  const util::Instant created = u.DateCreated;
  ASSERT_TRUE(u.BeforeCreate(db));
  EXPECT_EQ(u.ID, id);
  EXPECT_EQ(u.DateCreated, created);

  model::User bad = validUser();
  // A whitespace-only email is trimmed to empty before validation, so it fails the required rule
  // rather than the format rule.
  bad.Email = "   ";
  EXPECT_EQ(message(bad.BeforeCreate(db)), "email is required");
}

TEST(UserHooks, UpdateMovesTimestampAndNormalisesOnlyFilledFields) {
  model_test::FakeHookDB db;
  model::User u = validUser();
  u.Init();
  // Moving DateUpdated back an hour means the refreshed value is strictly later even if the clock
  // has not advanced.
  u.DateUpdated.time -= 1h;
  const util::Instant before = u.DateUpdated;
  const util::Instant created = u.DateCreated;
  u.Name = "  New Name ";
  u.Email = " JANE@EXAMPLE.COM ";
  ASSERT_TRUE(u.BeforeUpdate(db));
  EXPECT_GT(u.DateUpdated.time, before.time);
  EXPECT_EQ(u.DateCreated, created);
  EXPECT_EQ(u.Name, "New Name");
  EXPECT_EQ(u.Email, "jane@example.com");
  // Username was already normalised and comes out unchanged.
  EXPECT_EQ(u.Username, "jane");

  model::User emptied = validUser();
  emptied.Email.clear();
  // An emptied email is not skipped on update; validation still runs and rejects it.
  EXPECT_EQ(message(emptied.BeforeUpdate(db)), "email is required");
}

// Strength rules run before the bcrypt byte limit. A 72-byte password hashes, a 73-byte password
// passes strength but is refused by bcrypt, and the 129-byte row is stopped by the strength
// maximum before bcrypt is reached.
TEST(UserPassword, BothRuleSetsApply) {
  const struct {
    std::string password;
    const char* message;
  } cases[] = {
      {"", "password must be at least 8 characters long"},
      {"Abcdef1-", "password must contain at least one special character"},  // model rule 6
      {"Abcdefgh1!" + std::string(62, 'x'), ""},                             // 72 bytes
      {"Abcdefgh1!" + std::string(63, 'x'), "bcrypt: password length exceeds 72 bytes"},
      {"Aa1!" + std::string(125, 'x'), "password must not exceed 128 characters"},
  };
  for (const auto& c : cases) {
    model::User u = validUser();
    u.PasswordHash = "unchanged";
    const util::Status st = u.SetPasswordWithCost(c.password, kTestCost);
    EXPECT_EQ(message(st), c.message) << c.password;
    // On any failure the stored hash must stay as it was.
    if (!st) {
      EXPECT_EQ(u.PasswordHash, "unchanged");
    }
  }
}

TEST(UserPassword, SetAndCheck) {
  model::User u = validUser();
  // With no stored hash, the check returns false instead of failing.
  EXPECT_FALSE(u.CheckPassword("Abcdef1!"));  // empty hash
  ASSERT_TRUE(u.SetPasswordWithCost("Abcdef1!", kTestCost));
  // The stored form is 60 characters long and starts with the $2a$ variant tag.
  EXPECT_EQ(u.PasswordHash.size(), 60u);
  EXPECT_EQ(u.PasswordHash.substr(0, 4), "$2a$");
  EXPECT_TRUE(u.CheckPassword("Abcdef1!"));
  EXPECT_TRUE(u.VerifyPassword("Abcdef1!"));
  // The comparison is case-sensitive, and a malformed stored hash never matches.
  EXPECT_FALSE(u.VerifyPassword("abcdef1!"));
  EXPECT_FALSE(u.VerifyPassword(""));
  u.PasswordHash = "garbage";
  EXPECT_FALSE(u.VerifyPassword("Abcdef1!"));
}

// Lock sets a deadline relative to now. Unlock clears both the deadline and the attempt counter,
// while Lock leaves the counter alone.
TEST(UserLockout, LockExpiresOnItsOwn) {
  model::User u = validUser();
  EXPECT_FALSE(u.IsLocked());
  u.IncrementLoginAttempts();
  u.IncrementLoginAttempts();
  u.Lock(30min);
  EXPECT_TRUE(u.IsLocked());
  // A negative duration puts the deadline in the past, so IsLocked turns false without calling
  // Unlock.
  u.Lock(-1ms);
  EXPECT_FALSE(u.IsLocked());
  EXPECT_EQ(u.LoginAttempts, 2);
  u.Lock(1h);
  u.Unlock();
  EXPECT_FALSE(u.IsLocked());
  EXPECT_FALSE(u.LockedUntil);
  EXPECT_EQ(u.LoginAttempts, 0);
  u.IncrementLoginAttempts();
  u.ResetLoginAttempts();
  EXPECT_EQ(u.LoginAttempts, 0);
}

// The recorded instant is within five seconds of UTC now, but it is stored with the local zone's
// offset.
TEST(UserLockout, UpdateLastLoginIsNowInTheLocalZone) {
  model::User u = validUser();
  u.UpdateLastLogin();
  ASSERT_TRUE(u.LastLogin);
  EXPECT_LT(abs(u.LastLogin->time - util::Instant::NowUTC().time), 5s);
  EXPECT_EQ(u.LastLogin->offset, util::Instant::NowLocal().offset);
}

// Names are compared exactly and case-sensitively, and only relations that are loaded are
// searched. A role whose Permissions is unloaded still counts for HasRole but adds no permissions.
TEST(UserRelations, RoleAndPermissionQueriesSeeOnlyLoadedRecords) {
  model::User u = validUser();
  EXPECT_FALSE(u.HasRole("admin"));
  EXPECT_FALSE(u.HasPermission("user:read"));
  u.Roles = std::vector{role("admin", {permission("user:read")}), role("viewer", {})};
  u.Roles->back().Permissions.reset();  // a role whose permissions were not loaded
  EXPECT_TRUE(u.HasRole("admin"));
  EXPECT_FALSE(u.HasRole("Admin"));
  EXPECT_TRUE(u.HasRole("viewer"));
  EXPECT_TRUE(u.HasPermission("user:read"));
  EXPECT_FALSE(u.HasPermission("user:Read"));
  u.Roles->front().Active = false;  // flags are not consulted
  EXPECT_TRUE(u.HasPermission("user:read"));
}

// With Roles unloaded, both lists are empty. A permission held through two roles appears once in
// the flat Permissions list; that list's order is not fixed, so it is sorted before comparison.
TEST(UserInfo, ViewListsSharedPermissionsOnce) {
  model::User u = validUser();
  u.Init();
  const model::UserInfo empty = u.ToUserInfo();
  EXPECT_TRUE(empty.Roles.empty());
  EXPECT_TRUE(empty.Permissions.empty());

  u.Roles = std::vector{role("admin", {permission("user:read"), permission("user:update")}),
                        role("viewer", {permission("user:read")})};
  const model::UserInfo info = u.ToUserInfo();
  ASSERT_EQ(info.Roles.size(), 2u);
  EXPECT_EQ(info.Roles[0].Name, "admin");
  EXPECT_EQ(info.Roles[0].Permissions.size(), 2u);
  std::vector<std::string> perms = info.Permissions;
  std::sort(perms.begin(), perms.end());
  EXPECT_EQ(perms, (std::vector<std::string>{"user:read", "user:update"}));
  EXPECT_EQ(info.ID, u.ID);
  EXPECT_EQ(info.DateCreated, u.DateCreated);
}

TEST(UserJSON, FieldOrderHiddenFieldsAndRelations) {
  model::User u = validUser();
  u.ID = "6ba7b810-9dad-41d1-80b4-00c04fd430c8";
  u.DateCreated = util::Instant::FromUTC(std::chrono::sys_days{std::chrono::January / 31 / 2026} +
                                         14h + 5min + 9s + 500ms);
  u.DateUpdated = u.DateCreated;
  u.PasswordHash = "$2a$12$secret-hash";
  u.EmailVerificationToken = "verify-token";
  u.PasswordResetToken = "reset-token";
  u.PasswordResetExpires = u.DateCreated;
  u.LoginAttempts = 3;
  u.LockedUntil = u.DateCreated;
  u.TwoFactorSecret = "totp-secret";
  u.Name = "Jane <Doe> & Co";

  const std::string base =
      R"({"id":"6ba7b810-9dad-41d1-80b4-00c04fd430c8","dateCreated":"2026-01-31T14:05:09.5Z",)"
      R"("dateUpdated":"2026-01-31T14:05:09.5Z","email":"jane@example.com","username":"jane",)"
      R"("name":"Jane \u003cDoe\u003e \u0026 Co","active":true,"emailVerified":false,)"
      R"("lastLogin":null,"twoFactorEnabled":false,"roles":)";
  // Unloaded Roles serializes as null.
  EXPECT_EQ(u.ToJSON(), base + "null}");
  // emplace engages Roles as an empty vector, which serializes as [].
  u.Roles.emplace();
  EXPECT_EQ(u.ToJSON(), base + "[]}");

  for (const char* secret : {"secret-hash", "verify-token", "reset-token", "totp-secret",
                             "loginAttempts", "lockedUntil", "passwordResetExpires", "auditLogs"})
    EXPECT_EQ(u.ToJSON().find(secret), std::string::npos) << secret;

  model::Role r = role("admin", {});
  r.ID = "r1";
  r.DateCreated = r.DateUpdated = u.DateCreated;
  r.Description = "Administrator";
  model::Permission p = permission("user:read");
  p.ID = "p1";
  p.DateCreated = p.DateUpdated = u.DateCreated;
  r.Permissions->push_back(p);
  // This copy has Permissions reset, so that role's permissions serialize as null while the first
  // role's are listed.
  model::Role unloaded = r;
  unloaded.Permissions.reset();
  u.Roles = std::vector{r, unloaded};
  // The same instant with a +2h offset prints as local time with its offset: 14:05 UTC plus two
  // hours gives 16:05+02:00.
  u.LastLogin = util::Instant{u.DateCreated.time, 2h};
  const std::string perm =
      R"({"id":"p1","dateCreated":"2026-01-31T14:05:09.5Z","dateUpdated":"2026-01-31T14:05:09.5Z",)"
      R"("name":"user:read","description":"","category":"user","active":true,"system":false})";
  const std::string rolePrefix =
      R"({"id":"r1","dateCreated":"2026-01-31T14:05:09.5Z","dateUpdated":"2026-01-31T14:05:09.5Z",)"
      R"("name":"admin","description":"Administrator","active":true,"system":false,"permissions":)";
  const std::string json = u.ToJSON();
  EXPECT_NE(json.find(R"("lastLogin":"2026-01-31T16:05:09.5+02:00")"), std::string::npos);
  EXPECT_NE(json.find(R"("roles":[)" + rolePrefix + "[" + perm + "]}," + rolePrefix + "null}]}"),
            std::string::npos)
      << json;
}

// UserInfo always writes roles and permissions as arrays, even when Roles is unloaded. It puts
// dateCreated last and prints a whole-second time without a fraction.
TEST(UserInfoJSON, AlwaysArraysAndEveryKey) {
  model::User u = validUser();
  u.ID = "u1";
  u.DateCreated = util::Instant::FromUTC(std::chrono::sys_days{std::chrono::January / 31 / 2026});
  EXPECT_EQ(u.ToUserInfo().ToJSON(),
            R"({"id":"u1","email":"jane@example.com","username":"jane","name":"Jane Doe",)"
            R"("active":true,"emailVerified":false,"lastLogin":null,"roles":[],)"
            R"("permissions":[],"dateCreated":"2026-01-31T00:00:00Z"})");
}
