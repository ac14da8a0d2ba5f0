// The membership rules over a small migrated database. bcrypt runs at cost 4
// here; the rules do not depend on the cost.
#include "service/membership_service.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "db/seed.hpp"
#include "unit/db/test_support.hpp"
#include "util/uuid.hpp"

namespace {

using testsupport::QueryCount;
using testsupport::QueryTexts;
using util::ErrorKind;

// Passed as passwordCost to the service and to SetPasswordWithCost, so both write hashes of the
// same cost.
constexpr int kTestCost = 4;
// Supplied through the fake PASSWORD variable; SetupInitialData gives it to the admin user it
// creates.
constexpr const char* kAdminPassword = "Admin#Pass123";
// Meets every password rule the tests exercise: length, an upper-case letter, a digit and a
// special character.
constexpr const char* kUserPassword = "Str0ng!Pass";

// The logging module writes its files under the working directory: keep them
// out of the build tree.
class LogDirEnvironment : public testing::Environment {
 public:
  // Runs once before all tests. It moves the working directory into a temporary directory;
  // TearDown moves back and then removes that directory.
  void SetUp() override {
    old_ = std::filesystem::current_path();
    dir_ = std::make_unique<testsupport::TempDir>();
    std::filesystem::current_path(dir_->Path());
  }
  void TearDown() override {
    std::filesystem::current_path(old_);
    dir_.reset();
  }

 private:
  std::filesystem::path old_;
  std::unique_ptr<testsupport::TempDir> dir_;
};
// Registered from a static initializer; gtest takes ownership of the environment object.
[[maybe_unused]] testing::Environment* const kLogDir =
    testing::AddGlobalTestEnvironment(new LogDirEnvironment);

// Records per-user invalidations in call order and counts full invalidations, so tests can tell
// which users were invalidated and how often.
class FakeInvalidator : public service::CacheInvalidator {
 public:
  void InvalidateUserPermissions(std::string_view userID) override { users.emplace_back(userID); }
  void InvalidateAllUserPermissions() override { ++all; }

  std::vector<std::string> users;
  int all = 0;
};

// What a run of `fn` wrote to standard output (every log line goes there too).
template <class F>
std::string logOf(F&& fn) {
  // gtest allows only one capture at a time, so calls to logOf must not be nested.
  testing::internal::CaptureStdout();
  fn();
  return testing::internal::GetCapturedStdout();
}

class MembershipServiceTest : public testing::Test {
 protected:
  // Member order matters here. dir_ comes before db_ because the database file lives inside it.
  // env_ is filled in the body before makeService. The env lambda and tokens_ both read env_ at
  // each lookup, so later changes to env_ reach them.
  MembershipServiceTest()
      : db_(testsupport::OpenMigrated(dir_.File("app.db"))),
        repo_(repository::NewMembershipRepository(db_)),
        pool_(service::NewHashPool(2)),
        tokens_([this](std::string_view name) { return envValue(name); }) {
    env_["JWT_SECRET"] = "unit-test-secret-0123456789";
    env_["PASSWORD"] = kAdminPassword;
    service_ = makeService();
    // The invalidator is a fixture member declared before service_, so it outlives the service
    // that points at it.
    service_->SetCacheInvalidator(&invalidator_);
  }

  // Builds a service over the same repository, pool and token manager. A second service made this
  // way behaves like a fresh start on the same database.
  std::shared_ptr<service::MembershipService> makeService() {
    return service::NewMembershipService(
        repo_, {.passwordCost = kTestCost,
                .hashPool = pool_,
                .tokens = &tokens_,
                .env = [this](std::string_view name) { return envValue(name); }});
  }

  // A missing name reads as an empty string, which is how a test removes a variable.
  std::string envValue(std::string_view name) const {
    auto it = env_.find(std::string(name));
    return it != env_.end() ? it->second : std::string();
  }

  // Inside this void helper, ASSERT_TRUE returns only from setup, not from the calling test.
  void setup() {
    auto st = service_->SetupInitialData(ctx_);
    ASSERT_TRUE(st) << st.error().message;
  }

  // Reports a failure and returns a default Role when the name is unknown, so the test carries on
  // with an empty ID.
  model::Role role(std::string_view name) {
    auto r = repo_->FindRoleByName(ctx_, name);
    if (!r) ADD_FAILURE() << "no role " << name;
    return r.value_or(model::Role{});
  }

  // Reports a failure and returns a default User when creation fails.
  model::User create(std::string_view username, std::string_view roleName,
                     std::string_view password = kUserPassword) {
    auto u = service_->CreateUser(ctx_, username, password, roleName);
    if (!u) ADD_FAILURE() << "create " << username << ": " << u.error().message;
    return u.value_or(model::User{});
  }

  // A user without roles, written through the repository.
  model::User createWithoutRoles(std::string_view username) {
    model::User u;
    u.Username = std::string(username);
    u.Name = std::string(username);
    u.Email = std::string(username) + "@example.org";
    EXPECT_TRUE(u.SetPasswordWithCost(kUserPassword, kTestCost));
    // An engaged but empty role list means the user has no roles, as opposed to roles that were
    // never loaded.
    u.Roles.emplace();
    EXPECT_TRUE(repo_->CreateUser(ctx_, u));
    return u;
  }

  // table is appended after FROM as it stands, so it may carry a WHERE clause.
  std::int64_t count(const std::string& table) {
    return QueryCount(*db_, "SELECT count(*) FROM " + table);
  }

  // Every row that SetupInitialData may touch, as text.
  std::vector<std::string> snapshot() {
    // Each table is read as concatenated text that includes date_updated, so any write that
    // touches a timestamp changes the snapshot. "--" separates the tables.
    std::vector<std::string> all;
    for (const char* sql :
         {"SELECT id||'|'||name||'|'||category||'|'||date_updated FROM permissions ORDER BY id",
          "SELECT id||'|'||name||'|'||system||'|'||date_updated FROM roles ORDER BY id",
          "SELECT id||'|'||username||'|'||password_hash||'|'||date_updated FROM users ORDER BY id",
          "SELECT role_id||'|'||permission_id FROM role_permissions ORDER BY 1",
          "SELECT user_id||'|'||role_id FROM user_roles ORDER BY 1"}) {
      auto rows = QueryTexts(*db_, sql);
      all.insert(all.end(), rows.begin(), rows.end());
      all.push_back("--");
    }
    return all;
  }

  // Matches the role name exactly through a bound parameter and sorts the results by name so they
  // compare with sorted lists.
  std::vector<std::string> permissionsOf(std::string_view roleName) {
    return QueryTexts(*db_,
                      "SELECT p.name FROM permissions p JOIN role_permissions rp ON "
                      "rp.permission_id = p.id JOIN roles r ON r.id = rp.role_id WHERE r.name = ? "
                      "ORDER BY p.name",
                      {db::Value::Text(std::string(roleName))});
  }

  testsupport::TempDir dir_;
  util::Ctx ctx_;
  db::DatabasePtr db_;
  std::shared_ptr<repository::MembershipRepository> repo_;
  std::shared_ptr<service::HashPool> pool_;
  std::map<std::string, std::string> env_;
  token::TokenManager tokens_;
  FakeInvalidator invalidator_;
  std::shared_ptr<service::MembershipService> service_;
};

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Every name in model::AllPermissions, sorted to match query results.
std::vector<std::string> standardNames() {
  return sorted({model::AllPermissions.begin(), model::AllPermissions.end()});
}

// ---------------------------------------------------------------------------
// Initial data

TEST_F(MembershipServiceTest, SetupOnAnEmptyDatabaseCreatesTheStandardData) {
  // On an empty database, setup creates every standard permission with a category and three system
  // roles. It also creates the admin user with the Super Admin role and the PASSWORD value, and it
  // invalidates all cached permissions once.
  setup();

  EXPECT_EQ(sorted(QueryTexts(*db_, "SELECT name FROM permissions")), standardNames());
  EXPECT_EQ(count("permissions WHERE category IS NULL OR category = ''"), 0);
  EXPECT_EQ(QueryTexts(*db_, "SELECT category FROM permissions WHERE name = 'config:update'"),
            std::vector<std::string>{"config"});

  // Stored exactly as the bypass and the delete guard compare them.
  for (const char* name : {"Super Admin", "Admin", "Manager"}) {
    SCOPED_TRACE(name);
    auto r = repo_->FindRoleByName(ctx_, name);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Name, name);
    EXPECT_TRUE(r->System);
    EXPECT_TRUE(r->Active);
  }
  // Super Admin and Admin get every standard permission; Manager gets six server and config ones.
  EXPECT_EQ(permissionsOf("Super Admin"), standardNames());
  EXPECT_EQ(permissionsOf("Admin"), standardNames());
  EXPECT_EQ(permissionsOf("Manager"), sorted({"server:view", "server:update", "server:start",
                                              "server:stop", "config:view", "config:update"}));
  EXPECT_EQ(invalidator_.all, 1);

  auto admin = repo_->FindUserByUsername(ctx_, "admin");
  ASSERT_TRUE(admin);
  EXPECT_EQ(admin->Email, "admin@example.com");
  ASSERT_EQ(admin->Roles->size(), 1u);
  EXPECT_EQ(admin->Roles->front().Name, "Super Admin");
  EXPECT_TRUE(admin->VerifyPassword(kAdminPassword));
}

// The database seed has already written its own roles and permissions. Setup adds its three roles
// next to the seed's three, reuses permissions already stored by name, and leaves the seeded
// administrator's role and password unchanged.
TEST_F(MembershipServiceTest, SetupAfterTheDatabaseSeedKeepsBothSetsAndASecondStartChangesNothing) {
  ASSERT_TRUE(db::Seed(*db_, {.adminPassword = "Seed#Admin99", .passwordCost = kTestCost}));
  const auto seededPermissions = count("permissions");
  setup();

  EXPECT_EQ(sorted(QueryTexts(*db_, "SELECT name FROM roles")),
            sorted({"admin", "user", "viewer", "Super Admin", "Admin", "Manager"}));
  // The seed's permissions that are standard ones were found, not made again.
  std::set<std::string> all(model::AllPermissions.begin(), model::AllPermissions.end());
  // The union of the standard names and the stored ones. An equal count means no name was stored
  // twice.
  for (const auto& n : QueryTexts(*db_, "SELECT name FROM permissions")) all.insert(n);
  EXPECT_EQ(count("permissions"), static_cast<std::int64_t>(all.size()));
  // Greater, because setup added standard names that the seed lacked.
  EXPECT_GT(count("permissions"), seededPermissions);
  // The seeded administrator is left as it is.
  auto admin = repo_->FindUserByUsername(ctx_, "admin");
  ASSERT_TRUE(admin);
  ASSERT_EQ(admin->Roles->size(), 1u);
  EXPECT_EQ(admin->Roles->front().Name, "admin");
  EXPECT_TRUE(admin->VerifyPassword("Seed#Admin99"));

  // The seed's "admin" role holds every permission already after the first start,
  // so a later start (the seed, then the setup of a fresh service) changes nothing.
  EXPECT_EQ(permissionsOf("admin").size(), all.size());
  // Taken after one seed and one setup. Running the seed again and then setup from a new service
  // must leave every row and timestamp unchanged.
  const auto before = snapshot();
  ASSERT_TRUE(db::Seed(*db_, {.adminPassword = "Seed#Admin99", .passwordCost = kTestCost}));
  auto again = makeService();
  ASSERT_TRUE(again->SetupInitialData(ctx_));
  EXPECT_EQ(snapshot(), before);
}

// A second run keeps all rows and timestamps but still invalidates everything again. A link added
// by hand is then removed, bringing back the earlier snapshot, so setup resets each standard role
// to exactly its standard permissions.
TEST_F(MembershipServiceTest, SetupTwiceCreatesNothingAndResetsTheStandardLinks) {
  setup();
  const auto before = snapshot();
  ASSERT_TRUE(service_->SetupInitialData(ctx_));
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(invalidator_.all, 2);

  // A link added by other means is undone at the next run.
  auto manager = role("Manager");
  auto extra = repo_->FindPermissionByName(ctx_, "user:delete");
  ASSERT_TRUE(extra);
  // Written directly in SQL so that no service rule applies to it.
  testsupport::ExecSql(*db_, "INSERT INTO role_permissions (role_id, permission_id) VALUES (?, ?)",
                       {db::Value::Text(manager.ID), db::Value::Text(extra->ID)});
  ASSERT_TRUE(service_->SetupInitialData(ctx_));
  EXPECT_EQ(snapshot(), before);
}

TEST_F(MembershipServiceTest, SetupWithoutAdministratorPasswordFailsWithThePasswordRule) {
  // With PASSWORD unset, the empty password fails the length rule after the log has announced the
  // admin creation. The 20 permissions stay and no user is written.
  env_.erase("PASSWORD");
  std::string log;
  util::Status st;
  log = logOf([&] { st = service_->SetupInitialData(ctx_); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "password must be at least 8 characters long");
  EXPECT_EQ(st.error().kind, ErrorKind::kValidation);
  EXPECT_NE(log.find("Creating default admin user"), std::string::npos);
  // What came before the administrator stays.
  EXPECT_EQ(count("permissions"), 20);
  EXPECT_EQ(count("users"), 0);

  // The same service succeeds once the variable exists again.
  env_["PASSWORD"] = kAdminPassword;
  ASSERT_TRUE(service_->SetupInitialData(ctx_));
  EXPECT_EQ(count("users"), 1);
}

TEST_F(MembershipServiceTest, SetupUnderAnEndedContextFailsWithTheDeadline) {
  // A context already one second past its deadline fails before any role is written.
  auto ended = util::Ctx::Background().WithTimeout(-std::chrono::seconds(1));
  auto st = service_->SetupInitialData(ended);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrorKind::kDeadline));
  EXPECT_EQ(count("roles"), 0);
}

// ---------------------------------------------------------------------------
// Log-in

TEST_F(MembershipServiceTest, LoginIssuesATokenWithTheUsersRoles) {
  // The token's claims carry the user's ID, username, derived address and role names. A user with
  // an empty role list gets an empty Roles claim rather than a failure.
  setup();
  const auto bob = create("bob", "Manager");
  auto token = service_->Login(ctx_, "bob", kUserPassword);
  ASSERT_TRUE(token) << token.error().message;
  // Validated with the same TokenManager, so it uses the same secret from env_.
  auto claims = tokens_.ValidateToken(*token);
  ASSERT_TRUE(claims) << claims.error().message;
  EXPECT_EQ(claims->UserID, bob.ID);
  EXPECT_EQ(claims->Username, "bob");
  EXPECT_EQ(claims->Email, "bob@example.com");
  EXPECT_EQ(claims->Roles, std::vector<std::string>{"Manager"});

  createWithoutRoles("loner");
  auto lonely = service_->Login(ctx_, "loner", kUserPassword);
  ASSERT_TRUE(lonely);
  auto lonelyClaims = tokens_.ValidateToken(*lonely);
  ASSERT_TRUE(lonelyClaims);
  EXPECT_EQ(lonelyClaims->Roles, std::vector<std::string>{});
}

// Each case reads the same unauthorized message, whether the password is wrong, the name is
// unknown or wrongly cased, or the input is empty. Each adds exactly one completed job to the hash
// pool.
TEST_F(MembershipServiceTest, LoginFailuresAllReadInvalidCredentialsAfterOneComparison) {
  setup();
  create("carol", "Admin");
  struct Case {
    const char* name;
    const char* username;
    const char* password;
  };
  const Case cases[] = {
      {"wrong password", "carol", "Wrong#Pass1"},
      {"unknown user", "nobody", kUserPassword},
      {"user name in capitals", "CAROL", kUserPassword},
      {"empty password", "carol", ""},
      {"empty user name", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Completed counts finished pool jobs; reading it before each Login isolates that call's work.
    const auto before = pool_->Completed();
    auto r = service_->Login(ctx_, c.username, c.password);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "invalid credentials");
    EXPECT_EQ(r.error().kind, ErrorKind::kUnauthorized);
    // Known and unknown names cost the same bcrypt comparison.
    EXPECT_EQ(pool_->Completed(), before + 1);
  }
}

TEST_F(MembershipServiceTest, LoginPassesTheTokenErrorOn) {
  setup();
  create("dave", "Manager");
  // JWT_SECRET is removed after setup, so Login fails with the token manager's missing-secret
  // message passed on unchanged.
  env_.erase("JWT_SECRET");
  auto r = service_->Login(ctx_, "dave", kUserPassword);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, token::kMissingSecretText);
}

// ---------------------------------------------------------------------------
// Creating users

TEST_F(MembershipServiceTest, CreateUserStoresTheNormalisedUserWithTheOneRole) {
  // The username is lower-cased and the display name kept as typed. The address is derived from
  // the lower-cased name, the ID is a canonical UUID, and the single role comes back without its
  // permission list. The log line names the user, the ID and the role.
  setup();
  util::Result<model::User> u;
  const auto log =
      logOf([&] { u = service_->CreateUser(ctx_, "New_User", kUserPassword, "Manager"); });
  ASSERT_TRUE(u) << u.error().message;
  EXPECT_EQ(u->Username, "new_user");
  EXPECT_EQ(u->Name, "New_User");
  EXPECT_EQ(u->Email, "new_user@example.com");
  EXPECT_TRUE(util::IsCanonicalUUID(u->ID));
  ASSERT_TRUE(u->Roles);
  ASSERT_EQ(u->Roles->size(), 1u);
  EXPECT_EQ(u->Roles->front().Name, "Manager");
  EXPECT_FALSE(u->Roles->front().Permissions) << "the role comes without its permissions";
  EXPECT_NE(log.find("OPERATION [USER_CREATE]: Created user: new_user (ID: " + u->ID +
                     ", Role: Manager)"),
            std::string::npos)
      << log;

  // Read back through the service to show that the stored row and its role link match what
  // CreateUser returned.
  auto stored = service_->GetUser(ctx_, u->ID);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Username, "new_user");
  ASSERT_EQ(stored->Roles->size(), 1u);
  EXPECT_EQ(stored->Roles->front().Name, "Manager");
  EXPECT_TRUE(service_->Login(ctx_, "new_user", kUserPassword));
}

TEST_F(MembershipServiceTest, CreateUserRefusalsWriteNothing) {
  // Each refusal leaves the users table unchanged and keeps the submitted password out of the log.
  // The cases cover a role lookup that is case-sensitive, the password rules, the bcrypt length
  // limit, the username length of 3 to 50, and a username that yields no valid address.
  setup();
  const auto users = count("users");
  // 4 + 96 = 100 bytes: past bcrypt's 72-byte input limit while meeting every other password rule.
  const std::string tooLongForBcrypt = "Aa1!" + std::string(96, 'x');
  struct Case {
    const char* name;
    std::string username;
    std::string password;
    std::string role;
    std::string message;
    ErrorKind kind;
  };
  const Case cases[] = {
      {"unknown role", "erin", kUserPassword, "Nobody", "role not found", ErrorKind::kValidation},
      {"role name in other case", "erin", kUserPassword, "manager", "role not found",
       ErrorKind::kValidation},
      {"short password", "erin", "Aa1!", "Manager", "password must be at least 8 characters long",
       ErrorKind::kValidation},
      {"no special of the model's set", "erin", "Password1_", "Manager",
       "password must contain at least one special character", ErrorKind::kValidation},
      {"no upper-case letter", "erin", "password1!", "Manager",
       "password must contain at least one uppercase letter", ErrorKind::kValidation},
      {"beyond bcrypt's 72 bytes", "erin", tooLongForBcrypt, "Manager",
       "bcrypt: password length exceeds 72 bytes", ErrorKind::kValidation},
      {"user name too short", "ab", kUserPassword, "Manager",
       "username must be between 3 and 50 characters", ErrorKind::kValidation},
      {"user name that makes no address", "er in", kUserPassword, "Manager", "invalid email format",
       ErrorKind::kValidation},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    util::Result<model::User> r;
    const auto log = logOf([&] { r = service_->CreateUser(ctx_, c.username, c.password, c.role); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(r.error().kind, c.kind);
    // Even a rejected password must not appear in the captured output.
    EXPECT_EQ(log.find(c.password), std::string::npos) << "no password in the log";
    // A missing role is also logged with the repository's not-found text.
    if (c.message == "role not found") {
      EXPECT_NE(log.find("Failed to find role by name: record not found"), std::string::npos);
    }
  }
  EXPECT_EQ(count("users"), users);
}

// Usernames are compared after lower-casing, so FRANK conflicts with frank. A free username whose
// derived address belongs to another user gives the address conflict instead. Both are kConflict
// and are logged as failed creations.
TEST_F(MembershipServiceTest, DuplicateUserNameOrAddressIsAConflictThatSaysWhich) {
  setup();
  create("frank", "Manager");
  // Someone else already uses the address that "grace" would get.
  model::User other;
  // Inserted through the repository with a placeholder hash, so no password rule applies.
  other.Username = "other";
  other.Name = "Other";
  other.Email = "grace@example.com";
  other.PasswordHash = "x";
  other.Roles.emplace();
  ASSERT_TRUE(repo_->CreateUser(ctx_, other));

  struct Case {
    const char* username;
    const char* message;
  };
  for (const Case& c :
       {Case{"frank", "username already exists"}, Case{"FRANK", "username already exists"},
        Case{"grace", "email already exists"}}) {
    SCOPED_TRACE(c.username);
    util::Result<model::User> r;
    const auto log =
        logOf([&] { r = service_->CreateUser(ctx_, c.username, kUserPassword, "Admin"); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(r.error().kind, ErrorKind::kConflict);
    EXPECT_NE(log.find("Failed to create user: "), std::string::npos);
  }
  EXPECT_EQ(count("users WHERE username = 'frank'"), 1);
}

// ---------------------------------------------------------------------------
// Updating users

TEST_F(MembershipServiceTest, UpdateUserChangesNameAndPasswordWithoutInvalidating) {
  // The new username is trimmed and lower-cased, the address is not derived again and the role
  // stays. No per-user invalidation happens because the role did not change, and afterwards only
  // the new name with the new password logs in.
  setup();
  const auto henry = create("henry", "Manager");
  // Clears whatever creation recorded, so only calls made by UpdateUser remain.
  invalidator_.users.clear();

  util::Result<model::User> r;
  const std::string newPassword = "N3w!Password";
  const auto log = logOf([&] {
    r = service_->UpdateUser(ctx_, henry.ID,
                             {.Username = " Henry_II ", .Password = newPassword, .RoleID = {}});
  });
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->Username, "henry_ii");
  EXPECT_EQ(r->Email, "henry@example.com") << "the address stays";
  ASSERT_EQ(r->Roles->size(), 1u);
  EXPECT_EQ(r->Roles->front().Name, "Manager");
  EXPECT_TRUE(invalidator_.users.empty());
  EXPECT_NE(log.find("OPERATION [USER_UPDATE]: Updated user: henry_ii (ID: " + henry.ID + ")"),
            std::string::npos);
  EXPECT_EQ(log.find(newPassword), std::string::npos);
  // $2a$ is the bcrypt hash prefix; no hash may appear in the log.
  EXPECT_EQ(log.find("$2a$"), std::string::npos);

  EXPECT_TRUE(service_->Login(ctx_, "henry_ii", newPassword));
  EXPECT_FALSE(service_->Login(ctx_, "henry_ii", kUserPassword));
  EXPECT_FALSE(service_->Login(ctx_, "henry", newPassword));

  // An empty password changes nothing.
  const auto hashBefore = repo_->FindUserByID(ctx_, henry.ID)->PasswordHash;
  ASSERT_TRUE(service_->UpdateUser(ctx_, henry.ID, {.Username = {}, .Password = "", .RoleID = {}}));
  EXPECT_EQ(repo_->FindUserByID(ctx_, henry.ID)->PasswordHash, hashBefore);
}

// The role ID is given in upper case and the user ID in braces. Admin replaces Manager as the only
// role, and the user is invalidated once, under the canonical lower-case ID.
TEST_F(MembershipServiceTest, UpdateUserRoleReplacesAllRolesAndInvalidatesOnce) {
  setup();
  const auto ivy = create("ivy", "Manager");
  invalidator_.users.clear();
  const auto admin = role("Admin");

  // Any standard text form of the role's UUID, and of the user's.
  std::string upper = admin.ID;
  std::ranges::transform(upper, upper.begin(), ::toupper);
  std::string userForm = "{" + ivy.ID + "}";
  auto r = service_->UpdateUser(ctx_, userForm, {.Username = {}, .Password = {}, .RoleID = upper});
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->Roles->size(), 1u);
  EXPECT_EQ(r->Roles->front().Name, "Admin");
  EXPECT_EQ(invalidator_.users, std::vector<std::string>{ivy.ID});

  auto stored = service_->GetUserWithPermissions(ctx_, ivy.ID);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->Roles->size(), 1u);
  EXPECT_EQ(stored->Roles->front().Name, "Admin");
  // Admin carries all 20 standard permissions.
  EXPECT_EQ(stored->Roles->front().Permissions->size(), 20u);
  // Exactly one user_roles row remains, so the old link was replaced rather than added to.
  EXPECT_EQ(count("user_roles WHERE user_id = '" + ivy.ID + "'"), 1);
}

// An empty request still writes the row back, which moves date_updated, but invalidates no one.
TEST_F(MembershipServiceTest, UpdateUserWithNoFieldStillWritesTheUserBack) {
  setup();
  const auto jack = create("jack", "Manager");
  const auto before =
      QueryTexts(*db_, "SELECT date_updated FROM users WHERE id = ?", {db::Value::Text(jack.ID)});
  auto r = service_->UpdateUser(ctx_, jack.ID, {});
  ASSERT_TRUE(r);
  EXPECT_NE(
      QueryTexts(*db_, "SELECT date_updated FROM users WHERE id = ?", {db::Value::Text(jack.ID)}),
      before);
  EXPECT_TRUE(invalidator_.users.empty());
}

TEST_F(MembershipServiceTest, UpdateUserRefusalsWriteNothing) {
  // Each refusal leaves every row untouched and invalidates nobody. A user ID that is no UUID
  // reads as not found, while a role ID that is no UUID, or an empty one, is a validation error.
  setup();
  const auto kate = create("kate", "Manager");
  create("liam", "Manager");
  invalidator_.users.clear();
  const auto before = snapshot();
  // A well-formed UUID that belongs to no role.
  const std::string unknownRole = util::NewUUID();

  struct Case {
    const char* name;
    std::string userID;
    service::UpdateUserRequest req;
    std::string message;
    ErrorKind kind;
  };
  const Case cases[] = {
      {"unknown user", util::NewUUID(), {}, "user not found", ErrorKind::kNotFound},
      {"user ID that is no UUID", "kate", {}, "user not found", ErrorKind::kNotFound},
      {"role ID that is no UUID",
       kate.ID,
       {.Username = {}, .Password = {}, .RoleID = "admin"},
       "invalid role ID format",
       ErrorKind::kValidation},
      {"empty role ID",
       kate.ID,
       {.Username = {}, .Password = {}, .RoleID = ""},
       "invalid role ID format",
       ErrorKind::kValidation},
      {"unknown role",
       kate.ID,
       {.Username = {}, .Password = {}, .RoleID = unknownRole},
       "role not found",
       ErrorKind::kValidation},
      {"empty user name",
       kate.ID,
       {.Username = "", .Password = {}, .RoleID = {}},
       "username is required",
       ErrorKind::kValidation},
      {"user name of another user",
       kate.ID,
       {.Username = "LIAM", .Password = {}, .RoleID = {}},
       "username already exists",
       ErrorKind::kConflict},
      {"weak password",
       kate.ID,
       {.Username = {}, .Password = "weakpass", .RoleID = {}},
       "password must contain at least one uppercase letter",
       ErrorKind::kValidation},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = service_->UpdateUser(ctx_, c.userID, c.req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(r.error().kind, c.kind);
  }
  // Compared once after all cases: no refusal wrote anything, timestamps included.
  EXPECT_EQ(snapshot(), before);
  EXPECT_TRUE(invalidator_.users.empty());
}

// ---------------------------------------------------------------------------
// Deleting users

TEST_F(MembershipServiceTest, DeleteUserGuardsSuperAdminHolders) {
  // A Super Admin holder cannot be deleted, and the refusal invalidates nothing. An Admin holder,
  // given in upper case, is deleted, invalidated under the canonical ID and loses its role links.
  // Deleting again, or passing an ID that is no UUID, gives not found.
  setup();
  const auto boss = create("boss", "Super Admin");
  const auto mia = create("mia", "Admin");
  invalidator_.users.clear();

  auto refused = service_->DeleteUser(ctx_, boss.ID);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "cannot delete Super Admin user");
  EXPECT_EQ(refused.error().kind, ErrorKind::kForbidden);
  EXPECT_TRUE(service_->GetUser(ctx_, boss.ID));
  EXPECT_TRUE(invalidator_.users.empty());

  std::string upper = mia.ID;
  std::ranges::transform(upper, upper.begin(), ::toupper);
  util::Status st;
  const auto log = logOf([&] { st = service_->DeleteUser(ctx_, upper); });
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(invalidator_.users, std::vector<std::string>{mia.ID});
  EXPECT_NE(log.find("OPERATION [USER_DELETE]: Deleted user: " + mia.ID), std::string::npos);
  auto gone = service_->GetUser(ctx_, mia.ID);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, ErrorKind::kNotFound);
  EXPECT_EQ(count("user_roles WHERE user_id = '" + mia.ID + "'"), 0);

  for (const std::string& id : {mia.ID, std::string("not-a-uuid")}) {
    auto again = service_->DeleteUser(ctx_, id);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "user not found");
    EXPECT_EQ(again.error().kind, ErrorKind::kNotFound);
  }
}

// ---------------------------------------------------------------------------
// Permissions and reads

TEST_F(MembershipServiceTest, HasPermissionFollowsRolesAndTheTwoBypassNames) {
  // The seed runs first so its lower-case roles exist beside the standard ones.
  ASSERT_TRUE(db::Seed(*db_, {.adminPassword = "Seed#Admin99", .passwordCost = kTestCost}));
  setup();
  const auto admin = create("nina", "Admin");
  const auto boss = create("oscar", "Super Admin");
  const auto manager = create("paul", "Manager");
  const auto viewer = create("quinn", "viewer");
  const auto loner = createWithoutRoles("rita");

  struct Case {
    std::string who;
    std::string userID;
    std::string permission;
    bool held;
  };
  // Admin and Super Admin hold any name, even an empty or unknown one. Other roles hold only names
  // linked to them, compared case-sensitively, and a user without roles holds none.
  const Case cases[] = {
      {"Admin, any name", admin.ID, "nothing:here", true},
      {"Super Admin, any name", boss.ID, "", true},
      {"Manager, linked", manager.ID, "server:view", true},
      {"Manager, not linked", manager.ID, "user:delete", false},
      {"Manager, other case", manager.ID, "SERVER:VIEW", false},
      {"seeded viewer, linked", viewer.ID, "role:read", true},
      {"seeded viewer, not linked", viewer.ID, "user:create", false},
      {"no roles", loner.ID, "user:read", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who);
    auto r = service_->HasPermission(ctx_, c.userID, c.permission);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, c.held);
  }

  // The lower-case seeded "admin" role grants only what is linked to it.
  auto seededAdmin = repo_->FindUserByUsername(ctx_, "admin");
  ASSERT_TRUE(seededAdmin);
  // "nothing:here" is linked to no role, so the answer is false.
  EXPECT_FALSE(*service_->HasPermission(ctx_, seededAdmin->ID, "nothing:here"));

  // An unknown user gives an error of kind kNotFound, not a false result.
  auto unknown = service_->HasPermission(ctx_, util::NewUUID(), "user:read");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, ErrorKind::kNotFound);
}

// ListUsers and GetUser return roles without permission lists. GetUserWithPermissions loads them
// and fails for an unknown ID. GetAllRoles returns just the three standard roles.
TEST_F(MembershipServiceTest, ReadsPassTheRepositoryResultsOn) {
  setup();
  const auto sam = create("sam", "Manager");

  auto users = service_->ListUsers(ctx_);
  ASSERT_TRUE(users);
  std::vector<std::string> names;
  for (const auto& u : *users) {
    names.push_back(u.Username);
    ASSERT_TRUE(u.Roles);
    for (const auto& r : *u.Roles) EXPECT_FALSE(r.Permissions);
  }
  EXPECT_EQ(sorted(names), sorted({"admin", "sam"}));

  auto plain = service_->GetUser(ctx_, sam.ID);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->Roles->front().Permissions);
  auto full = service_->GetUserWithPermissions(ctx_, sam.ID);
  ASSERT_TRUE(full);
  ASSERT_TRUE(full->Roles->front().Permissions);
  // Manager's six: server view, update, start and stop, plus config view and update.
  EXPECT_EQ(full->Roles->front().Permissions->size(), 6u);
  EXPECT_FALSE(service_->GetUserWithPermissions(ctx_, "no-such-id"));

  auto roles = service_->GetAllRoles(ctx_);
  ASSERT_TRUE(roles);
  std::vector<std::string> roleNames;
  for (const auto& r : *roles) roleNames.push_back(r.Name);
  EXPECT_EQ(sorted(roleNames), sorted({"Super Admin", "Admin", "Manager"}));
}

// Under a context already past its deadline, every operation fails with the deadline kind and
// message rather than a rule's message such as invalid credentials. None of them writes anything
// or invalidates anyone.
TEST_F(MembershipServiceTest, GenuineFailuresKeepTheirKindInsteadOfARuleMessage) {
  setup();
  const auto uma = create("uma", "Manager");
  const auto ended = util::Ctx::Background().WithTimeout(-std::chrono::seconds(1));
  const auto before = snapshot();
  const auto manager = role("Manager");

  std::vector<std::pair<const char*, util::Error>> failures;
  // A generic lambda, so one recorder accepts both Result and Status returns.
  auto note = [&](const char* what, const auto& r) {
    if (r) {
      ADD_FAILURE() << what << " succeeded";
    } else {
      failures.emplace_back(what, r.error());
    }
  };
  note("Login", service_->Login(ended, "uma", kUserPassword));
  note("CreateUser", service_->CreateUser(ended, "vera", kUserPassword, "Manager"));
  note("UpdateUser",
       service_->UpdateUser(ended, uma.ID, {.Username = {}, .Password = {}, .RoleID = manager.ID}));
  note("DeleteUser", service_->DeleteUser(ended, uma.ID));
  note("HasPermission", service_->HasPermission(ended, uma.ID, "server:view"));
  for (const auto& [what, err] : failures) {
    SCOPED_TRACE(what);
    EXPECT_EQ(err.kind, ErrorKind::kDeadline) << err.message;
    EXPECT_EQ(err.message, "context deadline exceeded");
  }
  EXPECT_EQ(snapshot(), before);
  EXPECT_TRUE(invalidator_.users.empty());
}

// Across setup, user creation, one successful login and two failed ones, no password, bcrypt hash
// prefix or issued token appears in the captured output.
TEST_F(MembershipServiceTest, NoPasswordHashOrTokenReachesTheLog) {
  std::string token;
  const auto log = logOf([&] {
    setup();
    create("tina", "Manager");
    auto t = service_->Login(ctx_, "tina", kUserPassword);
    // ASSERT here leaves only the lambda, not the test.
    ASSERT_TRUE(t);
    token = *t;
    EXPECT_FALSE(service_->Login(ctx_, "tina", "Wrong#Pass1"));
    EXPECT_FALSE(service_->Login(ctx_, "nobody", "Wrong#Pass2"));
  });
  for (const std::string& secret :
       {std::string(kAdminPassword), std::string(kUserPassword), std::string("Wrong#Pass1"),
        std::string("Wrong#Pass2"), std::string("$2a$"), token}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
