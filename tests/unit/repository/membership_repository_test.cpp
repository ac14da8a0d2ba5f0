/*
 * Checks the membership repository against the fixture's seeded data: how deep each lookup loads
 * roles and permissions, the normalising and validating hooks on create and update, replacement of
 * role and permission links, deletes, the cached lookup with permissions, and expired deadlines.
 * Besides reading results back through the repository, many tests count rows with direct SQL
 * before and after a call. A refused call that still wrote a user, role or link row therefore
 * shows up as a changed count. Each test gets its own fixture and database.
 */
#include "repository/membership_repository.hpp"

#include <gtest/gtest.h>

#include "unit/repository/fixture.hpp"

using namespace std::chrono_literals;
using testsupport::QueryCount;
using testsupport::QueryTexts;

namespace {

class MembershipRepositoryTest : public testsupport::MembershipFixture {};

// A loaded list is an engaged optional; this lookup fills the roles and, inside each role, its
// permissions, so HasPermission finds role:read, which alice holds only through alpha.
TEST_F(MembershipRepositoryTest, FindUserByUsernameLoadsRolesAndPermissions) {
  auto u = repo_->FindUserByUsername(ctx_, "alice");
  ASSERT_TRUE(u) << u.error().message;
  EXPECT_EQ(u->ID, users_["alice"].ID);
  EXPECT_EQ(u->Email, "alice@wonder.land");
  EXPECT_EQ(u->DateCreated, testsupport::At("2025-01-10 09:00:00+00:00"));
  EXPECT_EQ(u->PasswordHash, users_["alice"].PasswordHash);
  ASSERT_TRUE(u->Roles);
  EXPECT_EQ(names(*u->Roles), (std::vector<std::string>{"alpha", "beta"}));
  for (const auto& r : *u->Roles) {
    ASSERT_TRUE(r.Permissions) << r.Name;
    if (r.Name == "alpha")
      EXPECT_EQ(names(*r.Permissions), (std::vector<std::string>{"role:read", "user:read"}));
    else
      EXPECT_EQ(names(*r.Permissions), (std::vector<std::string>{"user:read"}));
  }
  EXPECT_TRUE(u->HasPermission("role:read"));

  // A role without permissions carries an empty, loaded list.
  auto dave = repo_->FindUserByUsername(ctx_, "dave");
  ASSERT_TRUE(dave);
  ASSERT_EQ(dave->Roles->size(), 1u);
  ASSERT_TRUE(dave->Roles->front().Permissions);
  EXPECT_TRUE(dave->Roles->front().Permissions->empty());
  // No roles: an empty list, not an unloaded one.
  auto carol = repo_->FindUserByUsername(ctx_, "carol");
  ASSERT_TRUE(carol && carol->Roles);
  EXPECT_TRUE(carol->Roles->empty());
}

// Every name must miss with the same kind and message: a case change, a trailing space, an
// embedded NUL, invalid UTF-8 bytes, a 10485760-byte name and a quoted condition, which must be
// matched as a literal value.
TEST_F(MembershipRepositoryTest, LookupsMissReturnNotFound) {
  const std::string huge(10 * 1024 * 1024, 'a');
  // The length argument keeps the NUL and the x; built from the literal alone, the string would
  // end at the NUL and equal alice.
  const std::string odd[] = {"Alice",    "alice ", std::string("alice\0x", 7),
                             "\xff\xfe", huge,     "' OR '1'='1"};
  for (const auto& name : odd) {
    auto u = repo_->FindUserByUsername(ctx_, name);
    // Only the first 20 characters go into the failure message, so the huge name does not flood
    // the output.
    ASSERT_FALSE(u) << name.substr(0, 20);
    EXPECT_EQ(u.error().kind, util::ErrorKind::kNotFound);
    EXPECT_EQ(u.error().message, "record not found");
  }
  // An ID differing only in letter case must not match, so ID lookups compare exactly.
  std::string upper = users_["alice"].ID;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  EXPECT_FALSE(repo_->FindUserByIDWithPermissions(ctx_, upper));
  EXPECT_FALSE(repo_->FindUserByID(ctx_, "00000000-0000-4000-8000-000000000000"));
  EXPECT_FALSE(repo_->FindRoleByName(ctx_, "Alpha"));
  EXPECT_FALSE(repo_->FindRoleByID(ctx_, "nope"));
  EXPECT_FALSE(repo_->FindPermissionByName(ctx_, "user:create"));
  EXPECT_FALSE(repo_->GetUserPermissions(ctx_, "nope"));
}

// FindUserByID loads the role list but leaves every role's Permissions unloaded; the
// WithPermissions variant loads both levels.
TEST_F(MembershipRepositoryTest, FindUserByIDLoadsRolesOnly) {
  auto u = repo_->FindUserByID(ctx_, users_["alice"].ID);
  ASSERT_TRUE(u);
  ASSERT_TRUE(u->Roles);
  EXPECT_EQ(u->Roles->size(), 2u);
  for (const auto& r : *u->Roles) EXPECT_FALSE(r.Permissions) << r.Name;

  auto full = repo_->FindUserByIDWithPermissions(ctx_, users_["alice"].ID);
  ASSERT_TRUE(full);
  for (const auto& r : *full->Roles) EXPECT_TRUE(r.Permissions) << r.Name;
}

// Role lookups leave Permissions unloaded; a permission made by the fixture reads back as active
// and not a system one.
TEST_F(MembershipRepositoryTest, RoleAndPermissionLookups) {
  auto r = repo_->FindRoleByName(ctx_, "beta");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ID, roles_["beta"].ID);
  EXPECT_EQ(r->Description, "role beta");
  EXPECT_FALSE(r->Permissions);
  auto byID = repo_->FindRoleByID(ctx_, roles_["gamma"].ID);
  ASSERT_TRUE(byID);
  EXPECT_EQ(byID->Name, "gamma");
  auto p = repo_->FindPermissionByName(ctx_, "user:delete");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Category, "user");
  EXPECT_TRUE(p->Active);
  EXPECT_FALSE(p->System);
}

// The hook trims and lower-cases username and email, only trims the display name, assigns a
// 36-character ID and writes the results back into the caller's object. Roles are linked in
// whatever order they are given; names() sorts, so gamma, alpha reads back as alpha, gamma.
TEST_F(MembershipRepositoryTest, CreateUserNormalisesAndLinksRoles) {
  model::User u;
  u.Username = "  NewUser ";
  u.Email = " New.User@Example.COM ";
  u.Name = "  New User  ";
  u.PasswordHash = "hash";
  u.Roles = std::vector<model::Role>{roles_["gamma"], roles_["alpha"]};
  ASSERT_TRUE(repo_->CreateUser(ctx_, u));
  // The caller sees what the hook made of the record.
  EXPECT_EQ(u.Username, "newuser");
  EXPECT_EQ(u.ID.size(), 36u);
  auto back = repo_->FindUserByUsername(ctx_, "newuser");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Email, "new.user@example.com");
  EXPECT_EQ(back->Name, "New User");
  EXPECT_EQ(names(*back->Roles), (std::vector<std::string>{"alpha", "gamma"}));
  // The role rows were not touched.
  auto gamma = repo_->FindRoleByName(ctx_, "gamma");
  // Linking roles must not save the role rows, so their DateUpdated is unchanged.
  EXPECT_EQ(gamma->DateUpdated, roles_["gamma"].DateUpdated);
}

// Two validation refusals come first, then two conflicts reported with the database's constraint
// text: a taken username, and an email that clashes only after the hook lower-cases it. The row
// counts afterwards show that neither the user row nor its alpha link was written in any case.
TEST_F(MembershipRepositoryTest, CreateUserRefusalsWriteNothing) {
  const auto usersBefore = QueryCount(*db_, "SELECT count(*) FROM users");
  const auto linksBefore = links("user_roles");
  const struct {
    const char* username;
    const char* email;
    const char* message;
    util::ErrorKind kind;
  } cases[] = {
      {"valid", "", "email is required", util::ErrorKind::kValidation},
      {"a.b", "ab@example.com",
       "username can only contain letters, numbers, underscores, and hyphens",
       util::ErrorKind::kValidation},
      {"alice", "other@example.com", "UNIQUE constraint failed: users.username",
       util::ErrorKind::kConflict},
      {"someone", "ALICE@wonder.land", "UNIQUE constraint failed: users.email",
       util::ErrorKind::kConflict},
  };
  for (const auto& c : cases) {
    model::User u;
    u.Username = c.username;
    u.Email = c.email;
    u.Name = "Some Name";
    u.PasswordHash = "hash";
    u.Roles = std::vector<model::Role>{roles_["alpha"]};
    auto st = repo_->CreateUser(ctx_, u);
    ASSERT_FALSE(st) << c.username;
    EXPECT_EQ(st.error().message, c.message);
    EXPECT_EQ(st.error().kind, c.kind) << c.message;
  }
  EXPECT_EQ(QueryCount(*db_, "SELECT count(*) FROM users"), usersBefore);
  EXPECT_EQ(links("user_roles"), linksBefore);
}

// Role names are trimmed and lower-cased and may hold letters, digits, underscores and hyphens, so
// an inner space is refused and ALPHA conflicts with alpha. Permission names and categories are
// lower-cased, and the category is trimmed too. A permission without a category is refused and not
// stored.
TEST_F(MembershipRepositoryTest, CreateRoleAndPermissionRunTheirHooks) {
  model::Role r;
  r.Name = " Ops_Team-1 ";
  ASSERT_TRUE(repo_->CreateRole(ctx_, r));
  EXPECT_TRUE(repo_->FindRoleByName(ctx_, "ops_team-1"));
  model::Role bad;
  bad.Name = "Super Admin";
  auto st = repo_->CreateRole(ctx_, bad);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message,
            "role name can only contain letters, numbers, underscores, and hyphens");
  model::Role dup;
  dup.Name = "ALPHA";
  EXPECT_EQ(repo_->CreateRole(ctx_, dup).error().kind, util::ErrorKind::kConflict);

  model::Permission p;
  p.Name = "Report:View";
  p.Category = " Reports ";
  ASSERT_TRUE(repo_->CreatePermission(ctx_, p));
  auto back = repo_->FindPermissionByName(ctx_, "report:view");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Category, "reports");
  model::Permission noCategory;
  noCategory.Name = "report:edit";
  EXPECT_EQ(repo_->CreatePermission(ctx_, noCategory).error().message,
            "permission category is required");
  EXPECT_FALSE(repo_->FindPermissionByName(ctx_, "report:edit"));
}

// Unlike CreateRole, the system variant trims the name but keeps its case, accepts a single inner
// space and trims the description, newline included. It sets ID and DateCreated on the caller's
// object, and name lookups are case-sensitive, so super admin is not found.
TEST_F(MembershipRepositoryTest, CreateSystemRoleKeepsTheNameAsWritten) {
  model::Role r;
  r.Name = "  Super Admin ";
  r.Description = "  Every permission \n";
  ASSERT_TRUE(repo_->CreateSystemRole(ctx_, r));
  EXPECT_EQ(r.Name, "Super Admin");
  EXPECT_EQ(r.ID.size(), 36u);
  EXPECT_NE(r.DateCreated, util::Instant{});

  auto back = repo_->FindRoleByName(ctx_, "Super Admin");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->ID, r.ID);
  EXPECT_EQ(back->Description, "Every permission");
  EXPECT_TRUE(back->System);
  EXPECT_TRUE(back->Active);
  EXPECT_EQ(back->DateCreated, r.DateCreated);
  EXPECT_EQ(repo_->FindRoleByName(ctx_, "super admin").error().kind, util::ErrorKind::kNotFound);

  // A caller's ID is kept, the system flag is set whatever the caller said, and
  // the longest allowed name fits.
  model::Role longest;
  longest.ID = "0b3c1b52-3a4e-4c8f-9d3e-6f1a2b3c4d5e";
  // 50 + 1 + 49 gives 100 characters, the upper bound; the refusal test uses 101.
  longest.Name = std::string(50, 'A') + " " + std::string(49, 'b');
  longest.System = false;
  ASSERT_TRUE(repo_->CreateSystemRole(ctx_, longest));
  auto byID = repo_->FindRoleByID(ctx_, "0b3c1b52-3a4e-4c8f-9d3e-6f1a2b3c4d5e");
  ASSERT_TRUE(byID);
  EXPECT_EQ(byID->Name, longest.Name);
  EXPECT_TRUE(byID->System);
}

// Names are trimmed before they are checked, so blank and whitespace-only names count as missing,
// and Ab padded with spaces trims to 2 characters, under the minimum of 3. Two spaces in a row, a
// tab or a punctuation mark are refused, and 501 description characters exceed the limit of 500.
// All of these are validation errors and the roles count stays the same. A passed deadline then
// fails with kDeadline and writes nothing either.
TEST_F(MembershipRepositoryTest, CreateSystemRoleRefusalsWriteNothing) {
  const std::string lengthMessage = "role name must be between 3 and 100 characters";
  const std::string charsMessage =
      "role name can only contain letters, numbers, underscores, and hyphens";
  struct Case {
    std::string name;
    std::string description;
    std::string message;
  };
  const Case cases[] = {
      {"", "", "role name is required"},
      {" \t ", "", "role name is required"},
      {" Ab ", "", lengthMessage},
      {std::string(51, 'A') + " " + std::string(49, 'b'), "", lengthMessage},
      {"Super  Admin", "", charsMessage},
      {"Super\tAdmin", "", charsMessage},
      {"Super_Admin!", "", charsMessage},
      {"Manager", std::string(501, 'd'), "role description must not exceed 500 characters"},
  };
  const auto before = QueryCount(*db_, "SELECT count(*) FROM roles");
  for (const auto& c : cases) {
    model::Role r;
    r.Name = c.name;
    r.Description = c.description;
    auto st = repo_->CreateSystemRole(ctx_, r);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message, c.message) << c.name;
    EXPECT_EQ(st.error().kind, util::ErrorKind::kValidation) << c.name;
  }
  EXPECT_EQ(QueryCount(*db_, "SELECT count(*) FROM roles"), before);

  const util::Ctx past = util::Ctx().WithDeadline(util::Ctx::Clock::now() - 1ms);
  model::Role late;
  late.Name = "Manager";
  EXPECT_EQ(repo_->CreateSystemRole(past, late).error().kind, util::ErrorKind::kDeadline);
  EXPECT_EQ(QueryCount(*db_, "SELECT count(*) FROM roles"), before);
}

// Manager, its padded form and a regular role's name all conflict, so system and regular roles
// share one set of names; the first Manager row keeps its ID.
TEST_F(MembershipRepositoryTest, CreateSystemRoleRefusesATakenName) {
  model::Role first;
  first.Name = "Manager";
  ASSERT_TRUE(repo_->CreateSystemRole(ctx_, first));
  const auto before = QueryCount(*db_, "SELECT count(*) FROM roles");
  for (const char* name : {"Manager", " Manager ", "alpha"}) {
    model::Role again;
    again.Name = name;
    auto st = repo_->CreateSystemRole(ctx_, again);
    ASSERT_FALSE(st) << name;
    EXPECT_EQ(st.error().kind, util::ErrorKind::kConflict) << name;
  }
  EXPECT_EQ(QueryCount(*db_, "SELECT count(*) FROM roles"), before);
  EXPECT_EQ(repo_->FindRoleByName(ctx_, "Manager")->ID, first.ID);
}

// Assigning replaces gamma's whole set: repeating the same pair adds no rows, a new pair swaps the
// links, and an empty list removes them. At the end only alpha's two links and beta's one remain,
// three in all.
TEST_F(MembershipRepositoryTest, AssignPermissionsToRoleReplacesTheLinks) {
  const auto& gamma = roles_["gamma"];
  // Reads gamma's permissions through dave, the only user holding gamma, with the lookup that
  // loads permissions.
  auto linked = [&] {
    auto r = repo_->FindUserByUsername(ctx_, "dave");
    return names(*r->Roles->front().Permissions);
  };
  ASSERT_TRUE(
      repo_->AssignPermissionsToRole(ctx_, gamma, {perms_["user:read"], perms_["user:delete"]}));
  EXPECT_EQ(linked(), (std::vector<std::string>{"user:delete", "user:read"}));
  const auto total = links("role_permissions");
  ASSERT_TRUE(
      repo_->AssignPermissionsToRole(ctx_, gamma, {perms_["user:read"], perms_["user:delete"]}));
  EXPECT_EQ(links("role_permissions"), total);
  ASSERT_TRUE(
      repo_->AssignPermissionsToRole(ctx_, gamma, {perms_["role:read"], perms_["user:read"]}));
  EXPECT_EQ(linked(), (std::vector<std::string>{"role:read", "user:read"}));
  ASSERT_TRUE(repo_->AssignPermissionsToRole(ctx_, gamma, {}));
  EXPECT_TRUE(linked().empty());
  // Other roles kept theirs, and the permission rows are unchanged.
  EXPECT_EQ(links("role_permissions"), 3);
  EXPECT_EQ(repo_->FindPermissionByName(ctx_, "role:read")->DateUpdated,
            perms_["role:read"].DateUpdated);
}

// Alice reaches user:read through both alpha and beta but gets it once, two names rather than
// three; the order is not fixed, hence sorted.
TEST_F(MembershipRepositoryTest, GetUserPermissionsListsEachNameOnce) {
  auto names = repo_->GetUserPermissions(ctx_, users_["alice"].ID);
  ASSERT_TRUE(names);
  EXPECT_EQ(sorted(*names), (std::vector<std::string>{"role:read", "user:read"}));
  auto none = repo_->GetUserPermissions(ctx_, users_["carol"].ID);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// Both lists load one level only: users carry roles without permissions, and roles carry no
// permissions.
TEST_F(MembershipRepositoryTest, ListUsersAndRoles) {
  auto users = repo_->ListUsers(ctx_);
  ASSERT_TRUE(users);
  EXPECT_EQ(sorted(usernames(*users)), (std::vector<std::string>{"alice", "bob", "carol", "dave"}));
  for (const auto& u : *users) {
    ASSERT_TRUE(u.Roles) << u.Username;
    for (const auto& r : *u.Roles) EXPECT_FALSE(r.Permissions);
  }
  auto roles = repo_->ListRoles(ctx_);
  ASSERT_TRUE(roles);
  EXPECT_EQ(names(*roles), (std::vector<std::string>{"alpha", "beta", "gamma"}));
  for (const auto& r : *roles) EXPECT_FALSE(r.Permissions);
}

// On update bob's name is trimmed, login attempts and last login are written, DateUpdated moves
// while DateCreated stays, and the loaded role list replaces beta with gamma, leaving one link.
TEST_F(MembershipRepositoryTest, UpdateUserWritesColumnsAndReplacesRoles) {
  auto u = *repo_->FindUserByID(ctx_, users_["bob"].ID);
  const auto before = u.DateUpdated;
  u.Name = " Robert ";
  u.LoginAttempts = 3;
  u.LastLogin = testsupport::At("2026-01-31 14:05:09.5+00:00");
  u.Roles = std::vector<model::Role>{roles_["gamma"]};
  ASSERT_TRUE(repo_->UpdateUser(ctx_, u));
  auto back = *repo_->FindUserByID(ctx_, u.ID);
  EXPECT_EQ(back.Name, "Robert");
  EXPECT_EQ(back.LoginAttempts, 3);
  EXPECT_EQ(back.LastLogin, u.LastLogin);
  EXPECT_NE(back.DateUpdated, before);
  EXPECT_EQ(back.DateCreated, users_["bob"].DateCreated);
  EXPECT_EQ(names(*back.Roles), std::vector<std::string>{"gamma"});
  EXPECT_EQ(QueryCount(*db_, "SELECT count(*) FROM user_roles WHERE user_id = ?",
                       {db::Value::Text(u.ID)}),
            1);
  // The stored text keeps the half-second fraction and the offset exactly as parsed.
  EXPECT_EQ(QueryTexts(*db_, "SELECT last_login FROM users WHERE id = ?", {db::Value::Text(u.ID)}),
            std::vector<std::string>{"2026-01-31 14:05:09.5+00:00"});

  // A role list that was never loaded leaves the links alone.
  back.Roles.reset();
  ASSERT_TRUE(repo_->UpdateUser(ctx_, back));
  EXPECT_EQ(names(*repo_->FindUserByID(ctx_, u.ID)->Roles), std::vector<std::string>{"gamma"});
}

// Peek returns only an answer that an earlier FindUserByIDWithPermissions left behind for that ID.
// A write through UpdateUser drops it, and so does a link inserted by ExecElsewhere, after which
// the lookup also lists beta/user:delete.
TEST_F(MembershipRepositoryTest, LookupWithPermissionsIsReusedOnlyWhileTheDatabaseIsUnchanged) {
  const std::string id = users_["alice"].ID;
  auto permissionsOf = [](const model::User& u) {
    std::vector<std::string> out;
    for (const auto& r : *u.Roles)
      for (const auto& p : *r.Permissions) out.push_back(r.Name + "/" + p.Name);
    return sorted(out);
  };
  EXPECT_FALSE(repo_->PeekUserByIDWithPermissions(id)) << "never read";
  auto first = repo_->FindUserByIDWithPermissions(ctx_, id);
  ASSERT_TRUE(first);
  auto seen = repo_->PeekUserByIDWithPermissions(id);
  ASSERT_TRUE(seen);
  // Compared as JSON, so the whole record, roles and permissions included, must match.
  EXPECT_EQ(seen->ToJSON(), first->ToJSON());
  EXPECT_FALSE(repo_->PeekUserByIDWithPermissions(users_["bob"].ID));

  // A write through the repository.
  auto u = *first;
  u.Name = "Alice in Wonderland";
  ASSERT_TRUE(repo_->UpdateUser(ctx_, u));
  EXPECT_FALSE(repo_->PeekUserByIDWithPermissions(id));
  EXPECT_EQ(repo_->FindUserByIDWithPermissions(ctx_, id)->Name, "Alice in Wonderland");

  // A write by another process, to a table the user's row does not live in.
  testsupport::ExecElsewhere(dir_.File("app.db"),
                "INSERT INTO role_permissions VALUES ('" + roles_["beta"].ID + "', '" +
                    perms_["user:delete"].ID + "')");
  EXPECT_FALSE(repo_->PeekUserByIDWithPermissions(id));
  EXPECT_EQ(permissionsOf(*repo_->FindUserByIDWithPermissions(ctx_, id)),
            (std::vector<std::string>{"alpha/role:read", "alpha/user:read", "beta/user:delete",
                                      "beta/user:read"}));

  // A deadline that has passed still fails, answer kept or not.
  const util::Ctx expired = ctx_.WithDeadline(util::Ctx::Clock::now() - std::chrono::seconds(1));
  EXPECT_FALSE(repo_->FindUserByIDWithPermissions(expired, id));
}

// A refused update must not apply its empty role list either, so bob keeps beta. Updating an
// unknown ID fails with kNotFound and creates no links for it.
TEST_F(MembershipRepositoryTest, UpdateUserRefusalsAndMissingUsersChangeNothing) {
  auto u = *repo_->FindUserByID(ctx_, users_["bob"].ID);
  u.Email = "";
  u.Roles = std::vector<model::Role>{};
  auto st = repo_->UpdateUser(ctx_, u);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "email is required");
  EXPECT_EQ(names(*repo_->FindUserByID(ctx_, u.ID)->Roles), std::vector<std::string>{"beta"});

  model::User ghost = users_["carol"];
  ghost.ID = "00000000-0000-4000-8000-000000000000";
  ghost.Roles = std::vector<model::Role>{roles_["alpha"]};
  st = repo_->UpdateUser(ctx_, ghost);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind, util::ErrorKind::kNotFound);
  EXPECT_EQ(QueryCount(*db_, "SELECT count(*) FROM user_roles WHERE user_id = ?",
                       {db::Value::Text(ghost.ID)}),
            0);
}

// Deleting alice removes her row and both of her links, leaving 4 - 2 = 2 user_roles rows.
TEST_F(MembershipRepositoryTest, DeleteUserRemovesRowAndLinks) {
  ASSERT_TRUE(repo_->DeleteUser(ctx_, users_["alice"].ID));
  EXPECT_FALSE(repo_->FindUserByID(ctx_, users_["alice"].ID));
  EXPECT_EQ(QueryCount(*db_, "SELECT count(*) FROM user_roles WHERE user_id = ?",
                       {db::Value::Text(users_["alice"].ID)}),
            0);
  EXPECT_EQ(links("user_roles"), 2);  // bob's and dave's
  // The roles are unused by alice now; deleting an unknown user is no error.
  EXPECT_TRUE(repo_->DeleteUser(ctx_, "unknown"));
}

// Reads and writes alike fail with kDeadline. GetAll adds a prefix to the message, but Is still
// finds the deadline kind. The closing reads with a live context show carol's name unchanged and
// bob still present.
TEST_F(MembershipRepositoryTest, ExpiredDeadlineFailsEveryOperation) {
  const util::Ctx past = util::Ctx().WithDeadline(util::Ctx::Clock::now() - 1ms);
  auto u = users_["carol"];
  u.Name = "Changed";
  EXPECT_EQ(repo_->FindUserByUsername(past, "alice").error().kind, util::ErrorKind::kDeadline);
  EXPECT_EQ(repo_->ListUsers(past).error().kind, util::ErrorKind::kDeadline);
  EXPECT_EQ(repo_->UpdateUser(past, u).error().kind, util::ErrorKind::kDeadline);
  EXPECT_EQ(repo_->DeleteUser(past, users_["bob"].ID).error().kind, util::ErrorKind::kDeadline);
  model::MembershipFilter f;
  auto all = repo_->GetAll(past, f);
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().message, "error getting records: context deadline exceeded");
  EXPECT_TRUE(all.error().Is(util::ErrorKind::kDeadline));
  EXPECT_EQ(repo_->FindUserByID(ctx_, u.ID)->Name, "Carol King");
  EXPECT_TRUE(repo_->FindUserByID(ctx_, users_["bob"].ID));
}

}  // namespace
