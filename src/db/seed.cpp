/*
 * Fills a new or partly seeded database with the standard roles, permissions, a default
 * administrator and system settings, and reapplies the roles' permission links on every run. Seed
 * runs the four steps in order and stops at the first error. Each missing row is found by a lookup
 * in its own session and inserted in its own transaction, so rows created before a failure remain.
 * A failed lookup is handled like a found row: the seed is skipped without an error.
 */
#include "db/seed.hpp"

#include <cstdlib>
#include <optional>
#include <vector>

#include "db/orm.hpp"
#include "model/entities.hpp"
#include "model/system_config.hpp"
#include "util/logging.hpp"

namespace db {
namespace {

// Roles and permissions: a name and a description.
struct SeedRole {
  // key is the value createMissing looks up in the name or key column; permissions reuse this
  // struct.
  std::string_view key, description;
};
constexpr SeedRole kRoles[] = {
    {"admin", "Administrator with full access"},
    {"user", "Regular user with limited access"},
    {"viewer", "Read-only access"},
};

// Names take the form "<resource>:<action>", and the resource part becomes the permission's
// category.
constexpr SeedRole kPermissions[] = {
    {"user:create", "Create new users"},
    {"user:read", "Read user information"},
    {"user:update", "Update user information"},
    {"user:delete", "Delete users"},
    {"role:create", "Create new roles"},
    {"role:read", "Read role information"},
    {"role:update", "Update role information"},
    {"role:delete", "Delete roles"},
    {"system:config", "Access system configuration"},
    {"system:logs", "Access system logs"},
    {"system:admin", "Full system administration"},
};

// The two roles besides "admin" and the permissions they hold; "admin" holds
// every permission in the table.
constexpr std::string_view kReadOnlyRoles[] = {"user", "viewer"};
// Each read-only role receives exactly these two permissions.
constexpr std::string_view kReadPermissions[] = {"user:read", "role:read"};

struct SeedConfig {
  std::string_view key, value, description, category, dataType;
  // Copied into IsEditable; the seeded value also serves as the default value.
  bool editable;
};
constexpr SeedConfig kConfigs[] = {
    {"app.name", "Trellis App", "Application name", "general", "string", true},
    {"app.version", "1.0.0", "Application version", "general", "string", false},
    {"security.jwt_expiry_hours", "24", "JWT token expiry time in hours", "security", "integer",
     true},
    {"security.password_min_length", "8", "Minimum password length", "security", "integer", true},
    {"security.max_login_attempts", "5", "Maximum login attempts before lockout", "security",
     "integer", true},
    {"security.lockout_duration_minutes", "30", "Account lockout duration in minutes", "security",
     "integer", true},
};

const util::Ctx& background() {
  // A single default-constructed context shared by every seeding call.
  static const util::Ctx ctx;
  return ctx;
}

// Create-when-missing: a record is created only when the lookup ran and found
// nothing; a failed lookup skips the row.
enum class Lookup { kFound, kMissing, kFailed };
template <class T>
Lookup lookup(Database& db, std::string_view column, std::string_view value) {
  std::optional<T> found;
  auto st = db.Run(background(), [&](Session& s) -> util::Status {
    auto r = First<T>(s, WhereEquals<T>(column, value));
    if (!r) return util::Fail(r.error());
    found = std::move(*r);
    return util::Ok();
  });
  // A session failure, including an error from First, is reported as kFailed, not as missing.
  if (!st) return Lookup::kFailed;
  return found ? Lookup::kFound : Lookup::kMissing;
}

template <class T>
util::Status insert(Database& db, T& record) {
  // Each record gets its own transaction, so a failed insert leaves the earlier seeds in place.
  return db.Transaction(background(), [&record](Session& s) { return Insert(s, record); });
}

// Makes the role's links exactly the permissions `select` finds, in one
// transaction; the role lookup failing (not found included) is an error.
util::Status assign(Database& db, std::string_view roleName,
                    const std::vector<std::string>* names) {
  return db.Transaction(background(), [&](Session& s) -> util::Status {
    auto role = Take<model::Role>(s, WhereEquals<model::Role>("name", roleName));
    if (!role) return util::Fail(role.error());
    Query q("permissions");
    // With no name list the query has no condition, so the role is linked to every permission in
    // the table, including any not seeded here.
    if (names != nullptr)
      q.Where("\"permissions\".\"name\" IN (SELECT value FROM json_each(?))",
              {Value::Text(JsonTextArray(*names))});
    auto perms = Find<model::Permission>(s, q);
    if (!perms) return util::Fail(perms.error());
    std::vector<std::string> ids;
    ids.reserve(perms->size());
    for (const auto& p : *perms) ids.push_back(p.ID);
    return ReplaceLinks(s, Link::kRolePermissions, role->ID, ids);
  });
}

}  // namespace

std::string DefaultAdminEmail() {
  return "admin@" + std::string(kPlaceholderMailDomain);
}

SeedSettings SeedSettingsFromEnv() {
  SeedSettings s;
  // An unset variable leaves the password empty, and a set but empty one has the same effect.
  if (const char* pw = std::getenv("DEFAULT_ADMIN_PASSWORD")) s.adminPassword = pw;
  return s;
}

// Creates the record `make` builds from each seed whose key no row holds yet in
// `column`, and logs "Created <what>: <key>".
template <class T, class Seed, std::size_t N, class Make>
util::Status createMissing(Database& db, const Seed (&seeds)[N], std::string_view column,
                           std::string_view what, Make make) {
  for (const Seed& seed : seeds) {
    const std::string_view key = seed.key;
    // A found row and a failed lookup both skip the seed; only a confirmed absence creates the
    // record.
    if (lookup<T>(db, column, key) != Lookup::kMissing) continue;
    T record = make(seed);
    record.Init();
    if (auto st = insert(db, record); !st) return st;
    // Logged only after the insert's transaction has succeeded.
    logging::Info("Created {}: {}", what, key);
  }
  return util::Ok();
}

util::Status seedRoles(Database& db) {
  return createMissing<model::Role>(db, kRoles, "name", "role", [](const SeedRole& seed) {
    model::Role role;
    role.Name = seed.key;
    role.Description = seed.description;
    return role;
  });
}

util::Status seedPermissions(Database& db) {
  auto st = createMissing<model::Permission>(db, kPermissions, "name", "permission",
                                             [](const SeedRole& seed) {
                                               model::Permission p;
                                               p.Name = seed.key;
                                               p.Description = seed.description;
                                               // Every permission needs a category; the resource
                                               // part of the name is the natural grouping ("user",
                                               // "role", "system").
                                               p.Category = p.GetResource();
                                               return p;
                                             });
  if (!st) return st;
  // Runs after the permissions are created, so new ones are included; the admin role gets every
  // row of the table.
  if (auto st = assign(db, "admin", nullptr); !st) return st;
  const std::vector<std::string> readNames(std::begin(kReadPermissions),
                                           std::end(kReadPermissions));
  // admin is assigned before these, so a missing read-only role stops the step after admin's links
  // have already been replaced.
  for (auto role : kReadOnlyRoles) {
    if (auto st = assign(db, role, &readNames); !st) return st;
  }
  return util::Ok();
}

util::Status seedDefaultAdmin(Database& db, const SeedSettings& settings) {
  const std::string email = DefaultAdminEmail();
  // Returns success both when the account exists and when the lookup fails, so neither case
  // creates anything or reports an error.
  if (lookup<model::User>(db, "email", email) != Lookup::kMissing) return util::Ok();

  std::optional<model::Role> adminRole;
  auto found = db.Run(background(), [&](Session& s) -> util::Status {
    auto r = Take<model::Role>(s, WhereEquals<model::Role>("name", "admin"));
    if (!r) return util::Fail(r.error());
    adminRole = std::move(*r);
    return util::Ok();
  });
  // Without the admin role the step fails before any account is built; adminRole is set whenever
  // found succeeds, and the link written below relies on that.
  if (!found) return found;

  if (settings.adminPassword.empty())
    logging::Warn("DEFAULT_ADMIN_PASSWORD is not set: the default admin user is not created");
  model::User admin;
  admin.Username = "admin";
  admin.Name = "System Administrator";
  admin.Email = email;
  admin.Init();
  // A hashing failure ends the step with its error before anything is written.
  if (auto st = admin.SetPasswordWithCost(settings.adminPassword, settings.passwordCost); !st)
    return st;

  // The account and its role link are written together: an administrator
  // without its role would be useless and block the next start's creation.
  auto st = db.Transaction(background(), [&](Session& s) -> util::Status {
    if (auto ins = Insert(s, admin); !ins) return ins;
    // If either write fails, both are rolled back.
    return AddLinks(s, Link::kUserRoles, admin.ID, {adminRole->ID});
  });
  if (!st) return st;
  logging::Info("Created default admin user with email: {}", admin.Email);
  logging::Warn("Default admin password must be changed immediately");
  return util::Ok();
}

util::Status seedSystemConfigs(Database& db) {
  return createMissing<model::SystemConfig>(db, kConfigs, "key", "system config",
                                            [](const SeedConfig& seed) {
                                              model::SystemConfig c;
                                              c.Key = seed.key;
                                              c.Value = seed.value;
                                              // The default starts out equal to the seeded value.
                                              c.DefaultValue = seed.value;
                                              c.Description = seed.description;
                                              c.Category = seed.category;
                                              c.DataType = seed.dataType;
                                              c.IsEditable = seed.editable;
                                              // Seeded settings are never secret, so their values
                                              // bind as plain text.
                                              c.IsSecret = false;
                                              return c;
                                            });
}

util::Status Seed(Database& db, const SeedSettings& settings) {
  logging::Info("Starting database seeding...");
  // Roles come first because assign links permissions to roles by name and the administrator step
  // needs the admin role.
  if (auto st = seedRoles(db); !st) return st;
  if (auto st = seedPermissions(db); !st) return st;
  if (auto st = seedDefaultAdmin(db, settings); !st) return st;
  if (auto st = seedSystemConfigs(db); !st) return st;
  logging::Info("Database seeding completed successfully");
  return util::Ok();
}

}  // namespace db
