#pragma once

#include <string>
#include <string_view>

#include "db/database.hpp"
#include "password/password.hpp"
#include "util/error.hpp"

namespace db {

// The mail domain of made-up addresses (the default administrator's, and the
// ones the membership service makes from a user name). A domain reserved for
// examples, so no real mailbox is ever addressed.
inline constexpr std::string_view kPlaceholderMailDomain = "example.com";

// The default administrator's address: "admin@" and the placeholder domain.
std::string DefaultAdminEmail();

struct SeedSettings {
  // The default administrator's password; empty when unset (then no
  // administrator is created and seeding stops there).
  std::string adminPassword;
  // bcrypt cost of the administrator's hash (tests lower it).
  int passwordCost = password::kDefaultCost;
};

// DEFAULT_ADMIN_PASSWORD from the environment.
SeedSettings SeedSettingsFromEnv();

// Creates what is missing of the standard roles, permissions, default
// administrator and system settings, and re-applies the three roles' permission
// links. Stops at the first failing step and returns its error.
util::Status Seed(Database& db, const SeedSettings& settings);

// The four steps, in Seed's order.
util::Status seedRoles(Database& db);
util::Status seedPermissions(Database& db);
util::Status seedDefaultAdmin(Database& db, const SeedSettings& settings);
util::Status seedSystemConfigs(Database& db);

}  // namespace db
