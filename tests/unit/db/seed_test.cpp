/*
 * Checks db::Seed against a freshly migrated file in each test. A first run creates three roles,
 * eleven permissions, their links, an admin user and six system configs, and reports each creation
 * on standard output. Later runs create nothing that already exists, bring back deleted rows, keep
 * edited ones and rebuild the role-permission links. A refused admin password stops the run after
 * roles and permissions. Output is captured so the tests can check the messages and that the
 * password never appears in them.
 */
#include "db/seed.hpp"

#include <gtest/gtest.h>

#include "db/orm.hpp"
#include "unit/db/test_support.hpp"

using testsupport::ExecSql;
using testsupport::QueryCount;
using testsupport::QueryTexts;
using testsupport::TempDir;

namespace {

// Passes the checks seen in the refused-password test: at least 8 characters and at least one
// uppercase letter.
constexpr const char* kPassword = "Adm1n!Passw0rd";

// Every test uses the same passwordCost. Only the password varies, through the default argument.
db::SeedSettings settings(std::string password = kPassword) {
  db::SeedSettings s;
  s.adminPassword = std::move(password);
  s.passwordCost = 4;
  return s;
}

// Names of the permissions linked to a role, sorted by name so comparisons do not depend on the
// order of insertion. The role name is a bound parameter.
std::vector<std::string> linkedPermissions(db::Database& db, const std::string& role) {
  return QueryTexts(db,
                    "SELECT p.name FROM role_permissions rp JOIN roles r ON r.id = rp.role_id "
                    "JOIN permissions p ON p.id = rp.permission_id WHERE r.name = ? "
                    "ORDER BY p.name",
                    {db::Value::Text(role)});
}

// Seeds with standard output captured; returns the status and the output.
std::pair<util::Status, std::string> seed(db::Database& db, const db::SeedSettings& s) {
  // Capture starts before Seed and ends after it, so each call captures exactly one run's output.
  testing::internal::CaptureStdout();
  auto st = db::Seed(db, s);
  return {st, testing::internal::GetCapturedStdout()};
}

// dir_ is declared before db_, so it is initialized first and can be used in db_'s initializer.
// Members are destroyed in reverse order, so the database is closed before the directory goes
// away.
class SeedTest : public testing::Test {
 protected:
  TempDir dir_;
  db::DatabasePtr db_ = testsupport::OpenMigrated(dir_.File("app.db"));
};

TEST_F(SeedTest, FirstRunCreatesEverything) {
  auto [st, out] = seed(*db_, settings());
  ASSERT_TRUE(st) << st.error().message;

  // "active || system" prints the flags side by side: active true and system false give "10".
  // Ordering by rowid follows insertion order.
  EXPECT_EQ(QueryTexts(*db_,
                       "SELECT name || '|' || description || '|' || active || system "
                       "FROM roles ORDER BY rowid"),
            (std::vector<std::string>{"admin|Administrator with full access|10",
                                      "user|Regular user with limited access|10",
                                      "viewer|Read-only access|10"}));
  EXPECT_EQ(
      QueryTexts(*db_,
                 "SELECT name || '|' || category || '|' || active || system "
                 "FROM permissions ORDER BY rowid"),
      (std::vector<std::string>{
          "user:create|user|10", "user:read|user|10", "user:update|user|10", "user:delete|user|10",
          "role:create|role|10", "role:read|role|10", "role:update|role|10", "role:delete|role|10",
          "system:config|system|10", "system:logs|system|10", "system:admin|system|10"}));
  // admin is linked to all 11 permissions, while user and viewer each get only the two read
  // permissions.
  EXPECT_EQ(linkedPermissions(*db_, "admin").size(), 11u);
  const std::vector<std::string> readOnly = {"role:read", "user:read"};
  EXPECT_EQ(linkedPermissions(*db_, "user"), readOnly);
  EXPECT_EQ(linkedPermissions(*db_, "viewer"), readOnly);

  // The administrator, linked to "admin", with a hash that checks out.
  auto admin = testsupport::QueryTexts(
      *db_,
      "SELECT username || '|' || name || '|' || email || '|' || active || email_verified "
      "FROM users");
  EXPECT_EQ(admin, std::vector<std::string>{"admin|System Administrator|admin@example.com|10"});
  EXPECT_EQ(QueryCount(*db_,
                       "SELECT count(*) FROM user_roles ur JOIN users u ON u.id = "
                       "ur.user_id JOIN roles r ON r.id = ur.role_id WHERE r.name = 'admin'"),
            1);
  // Loads the user through the ORM model, so VerifyPassword checks the stored hash against the
  // plain password.
  std::optional<model::User> stored;
  ASSERT_TRUE(db_->Run(util::Ctx(), [&](db::Session& s) -> util::Status {
    auto u = db::Take<model::User>(s, db::Query("users"));
    if (!u) return util::Fail(u.error());
    stored = std::move(*u);
    return util::Ok();
  }));
  EXPECT_TRUE(stored->VerifyPassword(kPassword));
  EXPECT_FALSE(stored->VerifyPassword("wrong"));

  // app.version is the only config that is not editable, so its flags read "00".
  EXPECT_EQ(
      QueryTexts(*db_,
                 "SELECT key || '|' || value || '|' || default_value || '|' || "
                 "category || '|' || data_type || '|' || is_editable || is_secret "
                 "FROM system_configs ORDER BY rowid"),
      (std::vector<std::string>{"app.name|Trellis App|Trellis App|general|string|10",
                                "app.version|1.0.0|1.0.0|general|string|00",
                                "security.jwt_expiry_hours|24|24|security|integer|10",
                                "security.password_min_length|8|8|security|integer|10",
                                "security.max_login_attempts|5|5|security|integer|10",
                                "security.lockout_duration_minutes|30|30|security|integer|10"}));
  EXPECT_EQ(QueryCount(*db_, "SELECT count(*) FROM system_configs WHERE date_modified = ''"), 0);

  EXPECT_NE(out.find("Created role: admin"), std::string::npos);
  EXPECT_NE(out.find("Created permission: system:admin"), std::string::npos);
  EXPECT_NE(out.find("Created default admin user with email: admin@example.com"),
            std::string::npos);
  EXPECT_NE(out.find("Created system config: app.name"), std::string::npos);
  EXPECT_NE(out.find("Database seeding completed successfully"), std::string::npos);
  // The printed output must never contain the admin password.
  EXPECT_EQ(out.find(kPassword), std::string::npos);
}

// The fingerprint joins the id and creation time of every seeded row, plus the password hash for
// users. A recreated row or a re-hashed password would change it. "ORDER BY 1" sorts the combined
// rows.
TEST_F(SeedTest, SecondRunCreatesNothing) {
  ASSERT_TRUE(seed(*db_, settings()).first);
  const std::string everything =
      "SELECT id || date_created FROM roles UNION ALL SELECT id || date_created FROM permissions "
      "UNION ALL SELECT id || date_created || password_hash FROM users "
      "UNION ALL SELECT id || date_created FROM system_configs ORDER BY 1";
  const auto before = QueryTexts(*db_, everything);
  auto [st, out] = seed(*db_, settings());
  ASSERT_TRUE(st);
  EXPECT_EQ(QueryTexts(*db_, everything), before);
  EXPECT_EQ(out.find("Created"), std::string::npos) << out;
  EXPECT_NE(out.find("Database seeding completed successfully"), std::string::npos);
}

// Removes one link each from viewer and admin and adds an extra one to user. A single run must put
// every role back to its expected set.
TEST_F(SeedTest, RoleLinksAreResetAtEveryRun) {
  ASSERT_TRUE(seed(*db_, settings()).first);
  ExecSql(*db_,
          "DELETE FROM role_permissions WHERE role_id = (SELECT id FROM roles WHERE name = "
          "'viewer') AND permission_id = (SELECT id FROM permissions WHERE name = 'role:read')");
  ExecSql(*db_,
          "INSERT INTO role_permissions SELECT r.id, p.id FROM roles r, permissions p "
          "WHERE r.name = 'user' AND p.name = 'user:delete'");
  ExecSql(*db_,
          "DELETE FROM role_permissions WHERE role_id = (SELECT id FROM roles WHERE name = "
          "'admin') AND permission_id = (SELECT id FROM permissions WHERE name = 'user:read')");
  // A permission made elsewhere joins "admin" at the next run.
  ASSERT_TRUE(db_->Transaction(util::Ctx(), [](db::Session& s) {
    model::Permission p;
    p.Name = "audit:read";
    p.Category = "audit";
    return db::Insert(s, p);
  }));

  ASSERT_TRUE(seed(*db_, settings()).first);
  const std::vector<std::string> readOnly = {"role:read", "user:read"};
  EXPECT_EQ(linkedPermissions(*db_, "viewer"), readOnly);
  EXPECT_EQ(linkedPermissions(*db_, "user"), readOnly);
  const auto admin = linkedPermissions(*db_, "admin");
  EXPECT_EQ(admin.size(), 12u);
  EXPECT_NE(std::find(admin.begin(), admin.end(), "audit:read"), admin.end());
  EXPECT_NE(std::find(admin.begin(), admin.end(), "user:read"), admin.end());
}

// Both cases run on the same database, so the second run finds the roles and permissions made by
// the first. The counts staying at 3 and 11 also show they are not duplicated.
TEST_F(SeedTest, RefusedAdminPasswordStopsBeforeAdminAndSettings) {
  const struct {
    const char* password;
    const char* message;
  } cases[] = {
      {"", "password must be at least 8 characters long"},
      {"nouppercase1!", "password must contain at least one uppercase letter"},
  };
  for (const auto& c : cases) {
    auto [st, out] = seed(*db_, settings(c.password));
    ASSERT_FALSE(st) << c.password;
    EXPECT_EQ(st.error().message, c.message);
    EXPECT_EQ(QueryCount(*db_, "SELECT count(*) FROM roles"), 3);
    EXPECT_EQ(QueryCount(*db_, "SELECT count(*) FROM permissions"), 11);
    EXPECT_EQ(QueryCount(*db_, "SELECT count(*) FROM users"), 0);
    EXPECT_EQ(QueryCount(*db_, "SELECT count(*) FROM user_roles"), 0);
    EXPECT_EQ(QueryCount(*db_, "SELECT count(*) FROM system_configs"), 0);
    EXPECT_EQ(out.find("Database seeding completed successfully"), std::string::npos);
    // An empty password prints a notice that it is not set. A non-empty one must not be echoed
    // back.
    if (*c.password == '\0') {
      EXPECT_NE(out.find("DEFAULT_ADMIN_PASSWORD is not set"), std::string::npos);
    } else {
      EXPECT_EQ(out.find(c.password), std::string::npos);
    }
  }
  // A later run with a valid password completes the seed.
  ASSERT_TRUE(seed(*db_, settings()).first);
  EXPECT_EQ(QueryCount(*db_, "SELECT count(*) FROM users"), 1);
  EXPECT_EQ(QueryCount(*db_, "SELECT count(*) FROM system_configs"), 6);
}

// Rows that were deleted are created again. Edited values and descriptions are kept. The recreated
// 'user' role is linked to its two read permissions again.
TEST_F(SeedTest, DeletedRowsComeBackChangedRowsStay) {
  ASSERT_TRUE(seed(*db_, settings()).first);
  ExecSql(*db_, "DELETE FROM system_configs WHERE key = 'app.name'");
  ExecSql(*db_, "UPDATE system_configs SET value = '12' WHERE key = 'security.jwt_expiry_hours'");
  ExecSql(*db_, "UPDATE roles SET description = 'changed' WHERE name = 'viewer'");
  ExecSql(*db_, "DELETE FROM roles WHERE name = 'user'");
  ASSERT_TRUE(seed(*db_, settings()).first);
  EXPECT_EQ(QueryTexts(*db_, "SELECT value FROM system_configs WHERE key = 'app.name'"),
            std::vector<std::string>{"Trellis App"});
  EXPECT_EQ(
      QueryTexts(*db_, "SELECT value FROM system_configs WHERE key = 'security.jwt_expiry_hours'"),
      std::vector<std::string>{"12"});
  EXPECT_EQ(QueryTexts(*db_, "SELECT description FROM roles WHERE name = 'viewer'"),
            std::vector<std::string>{"changed"});
  EXPECT_EQ(linkedPermissions(*db_, "user"), (std::vector<std::string>{"role:read", "user:read"}));
}

// seedRoles and seedPermissions can also be called on their own. seedPermissions needs the admin
// role and fails with the lookup error when that role is gone.
TEST_F(SeedTest, MissingAdminRoleIsAnError) {
  ASSERT_TRUE(db::seedRoles(*db_));
  ExecSql(*db_, "DELETE FROM roles WHERE name = 'admin'");
  auto st = db::seedPermissions(*db_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "record not found");
}

}  // namespace
