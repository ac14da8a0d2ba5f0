/*
 * Unit tests for the Role and Permission entities. Table-driven cases check that Validate reports
 * the first rule broken. Hook tests drive BeforeCreate, BeforeUpdate and BeforeDelete against a
 * recording fake database. Further tests cover the in-memory permission list helpers and the exact
 * JSON of the record and info views. The hooks normalise fields before validating, so a refused
 * hook still leaves the normalised values in the object. Each deletion step uses a fresh
 * FakeHookDB, so its recorded sql and args and its canned count answer belong to one call only.
 */
#include <gtest/gtest.h>

#include <string>

#include "fake_hook_db.hpp"
#include "model/entities.hpp"
#include "util/uuid.hpp"

using namespace std::chrono_literals;

namespace {

// Turns a Status into its error text, with the empty string meaning success, so one EXPECT_EQ
// compares outcomes and an empty message column in a case table means the row must pass.
std::string message(const util::Status& st) {
  return st ? std::string() : st.error().message;
}

// Builds a Permission with only Name and Category set. The default category lets name-only tests
// skip it, and the duplicate-name case overrides it to show that the first entry is kept.
model::Permission permission(std::string name, std::string category = "user") {
  model::Permission p;
  p.Name = std::move(name);
  p.Category = std::move(category);
  return p;
}

}  // namespace

// Each row gives the first message Validate must report. Boundary rows pair a passing length with
// the failing length just past it: 2 fails, 3 passes, 100 passes, 101 fails. A non-ASCII letter is
// refused like a space.
TEST(Role, ValidateRulesInOrder) {
  const struct {
    std::string name;
    std::string description;
    const char* message;
  } cases[] = {
      {"editor", "", ""},
      {"", "", "role name is required"},
      {"ab", "", "role name must be between 3 and 100 characters"},
      {"abc", "", ""},
      {std::string(100, 'r'), "", ""},
      {std::string(101, 'r'), "", "role name must be between 3 and 100 characters"},
      {"super admin", "", "role name can only contain letters, numbers, underscores, and hyphens"},
      {"r\u00f4le", "", "role name can only contain letters, numbers, underscores, and hyphens"},
      {"Content_Editor-2", "", ""},
      {"editor", std::string(500, 'd'), ""},
      {"editor", std::string(501, 'd'), "role description must not exceed 500 characters"},
  };
  // A fresh Role per row keeps every other field at its default, so only Name and Description vary
  // between cases.
  for (const auto& c : cases) {
    model::Role r;
    r.Name = c.name;
    r.Description = c.description;
    EXPECT_EQ(message(r.Validate()), c.message) << c.name;
  }
}

// BeforeCreate trims surrounding whitespace from Name and Description but lower-cases only Name.
// It assigns a canonical UUID and leaves Active true and System false; Description keeps its case.
TEST(RoleHooks, CreateLowerCasesAndTrims) {
  model_test::FakeHookDB db;
  model::Role r;
  r.Name = "  Content_Editor-2 ";
  r.Description = "\tEdits content \n";
  ASSERT_TRUE(r.BeforeCreate(db));
  EXPECT_EQ(r.Name, "content_editor-2");
  EXPECT_EQ(r.Description, "Edits content");
  EXPECT_TRUE(util::IsCanonicalUUID(r.ID));
  EXPECT_TRUE(r.Active);
  EXPECT_FALSE(r.System);

  // A name still invalid after normalising is refused, yet the lower-cased value stays in the
  // object, which shows normalisation runs before validation.
  model::Role spaced;
  spaced.Name = "Super Admin";
  EXPECT_EQ(message(spaced.BeforeCreate(db)),
            "role name can only contain letters, numbers, underscores, and hyphens");
  EXPECT_EQ(spaced.Name, "super admin");
}

// Init stamps both dates. Winding DateUpdated back an hour ensures the new stamp from BeforeUpdate
// compares strictly greater even on a coarse clock, while DateCreated must stay untouched.
TEST(RoleHooks, UpdateKeepsIdentityAndNormalisesFilledFields) {
  model_test::FakeHookDB db;
  model::Role r;
  r.Name = "editor";
  r.Init();
  r.DateUpdated.time -= 1h;
  const util::Instant created = r.DateCreated;
  const util::Instant updated = r.DateUpdated;
  r.Name = " EDITOR ";
  ASSERT_TRUE(r.BeforeUpdate(db));
  EXPECT_EQ(r.Name, "editor");
  EXPECT_EQ(r.DateCreated, created);
  EXPECT_GT(r.DateUpdated.time, updated.time);

  // BeforeUpdate also validates, so an emptied name is refused with the same message Validate
  // gives.
  r.Name.clear();
  EXPECT_EQ(message(r.BeforeUpdate(db)), "role name is required");
}

// BeforeDelete checks the System flag before touching the database, then counts user links with
// one parameterised query. Any count above zero refuses, zero allows deletion, and a query error
// is passed back with its message and kind intact.
TEST(RoleHooks, DeletionGuard) {
  model::Role r;
  r.Name = "editor";
  r.Init();

  model_test::FakeHookDB systemDB;
  r.System = true;
  EXPECT_EQ(message(r.BeforeDelete(systemDB)), "system roles cannot be deleted");
  EXPECT_TRUE(systemDB.sql.empty());  // refused before any query
  r.System = false;

  model_test::FakeHookDB linked;
  // A count of 1 makes the role look assigned to a single user, which is enough to block deletion.
  linked.answer = 1;
  EXPECT_EQ(message(r.BeforeDelete(linked)), "cannot delete role that is assigned to users");
  ASSERT_EQ(linked.sql.size(), 1u);
  EXPECT_EQ(linked.sql[0],
            "SELECT count(*) FROM users JOIN user_roles ON users.id = user_roles.user_id "
            "WHERE user_roles.role_id = ?");
  // The only bound argument is the role ID, so the count covers this role alone.
  EXPECT_EQ(linked.args[0], std::vector<std::string>{r.ID});

  model_test::FakeHookDB free;
  free.answer = 0;
  EXPECT_TRUE(r.BeforeDelete(free));

  // A failing count query is not read as zero: the hook returns the database error itself instead
  // of allowing deletion.
  model_test::FakeHookDB failing;
  failing.answer = std::unexpected(util::Error("database is locked", util::ErrorKind::kDatabase));
  const util::Status st = r.BeforeDelete(failing);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "database is locked");
  EXPECT_EQ(st.error().kind, util::ErrorKind::kDatabase);
}

// Permissions is optional and stays absent until AddPermission is called. Before that,
// HasPermission is false, GetPermissionNames is empty, and RemovePermission does not create the
// list.
TEST(RolePermissions, InMemoryListHelpers) {
  model::Role r;
  r.Name = "editor";
  EXPECT_FALSE(r.HasPermission("user:read"));
  EXPECT_TRUE(r.GetPermissionNames().empty());
  r.RemovePermission("user:read");  // nothing loaded: nothing happens
  EXPECT_FALSE(r.Permissions);

  // AddPermission keeps insertion order and skips a name already present, so the first entry's
  // category survives, as the front() check shows.
  r.AddPermission(permission("user:read"));
  r.AddPermission(permission("user:update"));
  r.AddPermission(permission("user:read", "other"));  // same name: ignored
  r.AddPermission(permission("user:delete"));
  EXPECT_EQ(r.GetPermissionNames(),
            (std::vector<std::string>{"user:read", "user:update", "user:delete"}));
  EXPECT_EQ(r.Permissions->front().Category, "user");
  EXPECT_TRUE(r.HasPermission("user:update"));
  // Name matching is exact and case-sensitive.
  EXPECT_FALSE(r.HasPermission("USER:update"));

  // Removing an absent name does nothing, and removal keeps the order of the remaining entries.
  r.RemovePermission("user:update");
  r.RemovePermission("absent:name");
  EXPECT_EQ(r.GetPermissionNames(), (std::vector<std::string>{"user:read", "user:delete"}));
}

// ToRoleInfo renders an absent Permissions list as an empty array and userCount as 0. dateCreated
// is written to whole seconds with Instant's second field applied, so 14:05:09.700 with 2h becomes
// 16:05:09Z.
TEST(RoleInfo, ViewAndJSON) {
  model::Role r;
  r.ID = "r1";
  r.Name = "editor";
  r.DateCreated = util::Instant{
      std::chrono::sys_days{std::chrono::January / 31 / 2026} + 14h + 5min + 9s + 700ms, 2h};
  EXPECT_EQ(r.ToRoleInfo().ToJSON(),
            R"({"id":"r1","name":"editor","description":"","active":true,"system":false,)"
            R"("permissions":[],"userCount":0,"dateCreated":"2026-01-31T16:05:09Z"})");
  // An added permission appears inside the role view in its own info form with roleCount 0, and a
  // midnight time still prints its full time of day.
  model::Permission p = permission("user:read");
  p.ID = "p1";
  p.DateCreated = util::Instant::FromUTC(std::chrono::sys_days{std::chrono::March / 1 / 2026});
  r.AddPermission(p);
  EXPECT_EQ(r.ToRoleInfo().ToJSON(),
            R"({"id":"r1","name":"editor","description":"","active":true,"system":false,)"
            R"("permissions":[{"id":"p1","name":"user:read","description":"","category":"user",)"
            R"("active":true,"system":false,"roleCount":0,"dateCreated":"2026-03-01T00:00:00Z"}],)"
            R"("userCount":0,"dateCreated":"2026-01-31T16:05:09Z"})");
}

// Rows follow rule order: name required, length 3 to 100, resource:action format, category
// required, category at most 50, description at most 500. The 'usercreate' row with an empty
// category shows the format rule fires before the category rule. A 49+1+50 name passes, while
// 50+1+50 fails on length before format is checked.
TEST(Permission, ValidateRulesInOrder) {
  const struct {
    std::string name, category, description;
    const char* message;
  } cases[] = {
      {"user:create", "user", "", ""},
      {"", "", "", "permission name is required"},
      {"ab", "user", "", "permission name must be between 3 and 100 characters"},
      {"usercreate", "user", "",
       "permission name must follow the format 'resource:action' (e.g., 'user:create')"},
      {"u:create", "user", "",
       "permission name must follow the format 'resource:action' (e.g., 'user:create')"},
      {"user:*", "user", "",
       "permission name must follow the format 'resource:action' (e.g., 'user:create')"},
      {"user:create:all", "user", "",
       "permission name must follow the format 'resource:action' (e.g., 'user:create')"},
      {"user-admin:create", "user", "",
       "permission name must follow the format 'resource:action' (e.g., 'user:create')"},
      {std::string(49, 'r') + ":" + std::string(50, 'a'), "user", "", ""},
      {std::string(50, 'r') + ":" + std::string(50, 'a'), "user", "",
       "permission name must be between 3 and 100 characters"},
      {"user:create", "", "", "permission category is required"},
      {"usercreate", "", "",
       "permission name must follow the format 'resource:action' (e.g., 'user:create')"},
      {"user:create", std::string(50, 'c'), "", ""},
      {"user:create", std::string(51, 'c'), "",
       "permission category must not exceed 50 characters"},
      {"user:create", "user", std::string(500, 'd'), ""},
      {"user:create", "user", std::string(501, 'd'),
       "permission description must not exceed 500 characters"},
  };
  for (const auto& c : cases) {
    model::Permission p = permission(c.name, c.category);
    p.Description = c.description;
    EXPECT_EQ(message(p.Validate()), c.message) << c.name << " / " << c.category;
  }
}

// Permission hooks trim and lower-case Name and Category but only trim Description. BeforeUpdate
// keeps DateCreated and issues no query, as the empty sql log shows.
TEST(PermissionHooks, CreateAndUpdateNormalise) {
  model_test::FakeHookDB db;
  model::Permission p = permission(" User:Create ", " User Management ");
  p.Description = "  Create new users ";
  ASSERT_TRUE(p.BeforeCreate(db));
  EXPECT_EQ(p.Name, "user:create");
  EXPECT_EQ(p.Category, "user management");
  EXPECT_EQ(p.Description, "Create new users");
  EXPECT_TRUE(util::IsCanonicalUUID(p.ID));

  model::Permission noCategory = permission("user:create", "");
  EXPECT_EQ(message(noCategory.BeforeCreate(db)), "permission category is required");

  const util::Instant created = p.DateCreated;
  p.Category = "  ADMIN ";
  ASSERT_TRUE(p.BeforeUpdate(db));
  EXPECT_EQ(p.Category, "admin");
  EXPECT_EQ(p.DateCreated, created);
  EXPECT_TRUE(db.sql.empty());
}

// The guard order matches roles, but the count joins roles through role_permissions. A FakeHookDB
// left at its defaults lets deletion proceed.
TEST(PermissionHooks, DeletionGuard) {
  model::Permission p = permission("user:create");
  p.Init();
  model_test::FakeHookDB systemDB;
  p.System = true;
  EXPECT_EQ(message(p.BeforeDelete(systemDB)), "system permissions cannot be deleted");
  EXPECT_TRUE(systemDB.sql.empty());
  p.System = false;

  model_test::FakeHookDB linked;
  linked.answer = 2;
  EXPECT_EQ(message(p.BeforeDelete(linked)), "cannot delete permission that is assigned to roles");
  ASSERT_EQ(linked.sql.size(), 1u);
  EXPECT_EQ(linked.sql[0],
            "SELECT count(*) FROM roles JOIN role_permissions ON roles.id = "
            "role_permissions.role_id WHERE role_permissions.permission_id = ?");
  EXPECT_EQ(linked.args[0], std::vector<std::string>{p.ID});

  model_test::FakeHookDB free;
  EXPECT_TRUE(p.BeforeDelete(free));

  model_test::FakeHookDB failing;
  failing.answer = std::unexpected(util::Error("disk I/O error", util::ErrorKind::kDatabase));
  EXPECT_EQ(message(p.BeforeDelete(failing)), "disk I/O error");
}

// GetResource and GetAction split at the first colon and do no validation. The text before the
// colon is the resource, and the action runs up to any second colon, so 'user:create:all' gives
// user and create. With no colon, the whole name is the resource and the action is empty.
TEST(Permission, ResourceAndAction) {
  const struct {
    const char* name;
    const char* resource;
    const char* action;
  } cases[] = {
      {"user:create", "user", "create"},
      {"user:create:all", "user", "create"},
      {"usercreate", "usercreate", ""},
      {":x", "", "x"},
      {"x:", "x", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    const model::Permission p = permission(c.name);
    EXPECT_EQ(p.GetResource(), c.resource) << c.name;
    EXPECT_EQ(p.GetAction(), c.action) << c.name;
  }
}

// The record JSON lists the base fields first and escapes quotes in text. It prints a fraction
// only when present, down to nanosecond digits for DateUpdated, and never includes the loaded
// Roles.
TEST(Permission, JSONFormHidesRoles) {
  model::Permission p = permission("user:read");
  p.ID = "p1";
  p.Description = "Read \"users\"";
  p.DateCreated = util::Instant::FromUTC(std::chrono::sys_days{std::chrono::January / 31 / 2026});
  p.DateUpdated = util::Instant::FromUTC(p.DateCreated.time + 1ns);
  model::Role r;
  r.Name = "hidden-role";
  p.Roles = std::vector{r};
  EXPECT_EQ(p.ToJSON(),
            R"({"id":"p1","dateCreated":"2026-01-31T00:00:00Z",)"
            R"("dateUpdated":"2026-01-31T00:00:00.000000001Z","name":"user:read",)"
            R"("description":"Read \"users\"","category":"user","active":true,"system":false})");
}

// Role JSON leaves out the Users relation entirely. An absent Permissions list serialises as null
// here, unlike the empty array of the info view.
TEST(RoleJSON, UsersNeverSerialised) {
  model::Role r;
  r.ID = "r1";
  r.Name = "editor";
  model::User u;
  u.Email = "hidden@example.com";
  r.Users = std::vector{u};
  const std::string json = r.ToJSON();
  EXPECT_EQ(json.find("hidden@example.com"), std::string::npos);
  EXPECT_EQ(json.find("users"), std::string::npos);
  EXPECT_NE(json.find(R"("permissions":null})"), std::string::npos) << json;
}
