/*
 * Implements log-in and the administration of users, roles and permissions on top of the
 * membership repository. Password hashing and comparison run on the HashPool under the caller's
 * context, so the caller can stop waiting. A hash of a random password, made at construction, is
 * compared instead when a user name is unknown. Deleting a user or changing their role notifies
 * the optional cache invalidator, which is held in an atomic pointer. Repository lookups that find
 * nothing are rewritten by missing, and unique-key violations by describeConflict, into the errors
 * callers see, with the original kept as cause.
 */
#include "service/membership_service.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <utility>

#include "db/seed.hpp"
#include "password/password.hpp"
#include "util/logging.hpp"
#include "util/uuid.hpp"

namespace service {
namespace {

// The name and description of a role that ensureStandardRole creates when no role of that name
// exists.
struct StandardRoleSpec {
  std::string_view name;
  std::string_view description;
};

constexpr StandardRoleSpec kSuperAdminSpec{kSuperAdminRole,
                                           "Every permission; holders cannot be deleted"};
constexpr StandardRoleSpec kAdminSpec{kAdminRole, "Every permission"};
constexpr StandardRoleSpec kManagerSpec{kManagerRole, "Server and configuration management"};

// The part of the standard permissions given to the Manager role. A name not found among the
// standard permissions is skipped.
constexpr std::array<std::string_view, 6> kManagerPermissions = {
    "server:view", "server:update", "server:start", "server:stop", "config:view", "config:update",
};

constexpr std::string_view kDefaultAdminUsername = "admin";
// The administrator role of the database seed (lower-case, unlike "Admin").
constexpr std::string_view kSeededAdminRole = "admin";

// A wrong user name and a wrong password get this same error, so the answer does not tell them
// apart.
util::Error invalidCredentials() {
  return util::Error("invalid credentials", util::ErrorKind::kUnauthorized);
}

// The lookup's own error when it is a genuine failure; `text` with `kind` when
// it only found nothing.
util::Error missing(util::Error lookup, std::string_view text, util::ErrorKind kind) {
  // Example: a NotFound error from FindRoleByName in CreateUser becomes "role not found" of kind
  // kValidation. Any error of another kind is returned unchanged.
  if (!lookup.Is(util::ErrorKind::kNotFound)) return lookup;
  util::Error e{std::string(text), kind};
  e.cause = std::make_shared<const util::Error>(std::move(lookup));
  return e;
}

// The user an administration request names, with its roles. A text that is no
// UUID names no user.
util::Result<model::User> existingUser(repository::MembershipRepository& repo, const util::Ctx& ctx,
                                       std::string_view userID) {
  auto id = util::ParseUUID(userID);
  // A text that is not a UUID gets the same "user not found" error as an ID with no user behind
  // it.
  if (!id) return util::Fail("user not found", util::ErrorKind::kNotFound);
  auto user = repo.FindUserByID(ctx, *id);
  if (!user)
    return util::Fail(
        missing(std::move(user.error()), "user not found", util::ErrorKind::kNotFound));
  return user;
}

// A unique-constraint violation on a user's row, told apart by its column. The
// made-up address follows the user name, so both may collide at once: the user
// name is then the one to report.
util::Error describeConflict(repository::MembershipRepository& repo, const util::Ctx& ctx,
                             const model::User& user, util::Error err) {
  if (!err.Is(util::ErrorKind::kConflict)) return err;
  std::string_view text;
  // The column is found by searching the error message for the constraint name, so this depends on
  // how the repository words the message.
  if (err.message.find("users.username") != std::string::npos) {
    text = "username already exists";
  } else if (err.message.find("users.email") != std::string::npos) {
    // If a different user already holds this user name, the address clash follows from it, and the
    // user name is reported instead.
    auto holder = repo.FindUserByUsername(ctx, user.Username);
    text = holder && holder->ID != user.ID ? "username already exists" : "email already exists";
  } else {
    return err;
  }
  util::Error e{std::string(text), util::ErrorKind::kConflict};
  e.cause = std::make_shared<const util::Error>(std::move(err));
  return e;
}

std::string processEnv(std::string_view name) {
  // An unset variable gives an empty string, the same result as a variable set to nothing.
  const char* v = std::getenv(std::string(name).c_str());
  return v != nullptr ? std::string(v) : std::string();
}

// A password nobody knows, which still passes every password rule, so that the
// hash made from it has the normal form and cost.
std::string randomPassword() {
  std::array<unsigned char, 24> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
    logging::Panic("failed to generate random bytes for the membership service");
  // The fixed prefix has an upper-case letter, a lower-case letter, a digit and a symbol. The 24
  // random bytes add 48 hex digits, making 52 characters in all.
  std::string pw = "Qz7!";
  for (unsigned char b : bytes) pw += fmt::format("{:02x}", b);
  return pw;
}

std::vector<std::string> roleNames(const model::User& user) {
  std::vector<std::string> names;
  if (user.Roles) {
    names.reserve(user.Roles->size());
    // Roles is optional; a user whose roles were not loaded gives an empty list.
    for (const auto& r : *user.Roles) names.push_back(r.Name);
  }
  return names;
}

}  // namespace

MembershipService::MembershipService(std::shared_ptr<repository::MembershipRepository> repo,
                                     MembershipServiceOptions options)
    : repo_(std::move(repo)), options_(std::move(options)), pool_(options_.hashPool) {
  // A pool is made here only when the options supply none.
  if (!pool_) pool_ = NewHashPool();
  // The constructor waits for this hash before returning. Panic is reached if either the pool run
  // or the hashing itself fails.
  auto dummy = pool_->Run<util::Result<std::string>>(
      util::Ctx::Background(), [pw = randomPassword(), cost = options_.passwordCost] {
        return password::HashPasswordWithCost(pw, cost);
      });
  // `dummy` nests two results: the outer one from the pool run, the inner one from hashing.
  if (!dummy || !*dummy)
    logging::Panic("failed to prepare the membership service's password comparison");
  dummyHash_ = std::move(**dummy);
}

MembershipService::~MembershipService() = default;

std::shared_ptr<MembershipService> NewMembershipService(
    std::shared_ptr<repository::MembershipRepository> repo, MembershipServiceOptions options) {
  return std::make_shared<MembershipService>(std::move(repo), std::move(options));
}

void MembershipService::SetCacheInvalidator(CacheInvalidator* invalidator) {
  // This release store pairs with the acquire loads in invalidateUser and SetupInitialData. The
  // service only stores and calls the pointer; it never deletes it.
  invalidator_.store(invalidator, std::memory_order_release);
}

void MembershipService::invalidateUser(std::string_view userID) {
  if (auto* inv = invalidator_.load(std::memory_order_acquire))
    inv->InvalidateUserPermissions(userID);
}

util::Result<std::string> MembershipService::hashPassword(const util::Ctx& ctx,
                                                          std::string_view password) {
  // The rules are cheap: a refused password never waits behind other hashes.
  if (auto st = model::validatePassword(password); !st) return util::Fail(std::move(st.error()));
  if (auto st = password::ValidatePasswordStrength(password); !st)
    return util::Fail(std::move(st.error()));
  auto hashed = pool_->Run<util::Result<std::string>>(
      ctx,
      [pw = std::string(password), cost = options_.passwordCost]() -> util::Result<std::string> {
        // The hash is made through a scratch User's SetPasswordWithCost and then taken out of its
        // PasswordHash field.
        model::User scratch;
        if (auto st = scratch.SetPasswordWithCost(pw, cost); !st)
          return util::Fail(std::move(st.error()));
        return std::move(scratch.PasswordHash);
      });
  if (!hashed) return util::Fail(std::move(hashed.error()));
  return std::move(*hashed);
}

util::Result<bool> MembershipService::verifyPassword(const util::Ctx& ctx, std::string passwordHash,
                                                     std::string_view password) {
  // The hash and the password are copied into the job because, per Run's contract, the job may
  // still run after the caller has stopped waiting.
  return pool_->Run<bool>(ctx, [hash = std::move(passwordHash), pw = std::string(password)] {
    model::User holder;
    holder.PasswordHash = hash;
    return holder.VerifyPassword(pw);
  });
}

util::Result<std::string> MembershipService::Login(const util::Ctx& ctx, std::string_view username,
                                                   std::string_view password) {
  auto user = repo_->FindUserByUsername(ctx, username);
  // An unknown name costs the same comparison as a known one, so the answer
  // time does not tell which names exist.
  auto match = verifyPassword(ctx, user ? user->PasswordHash : dummyHash_, password);
  // A pool or context failure, such as a deadline or a cancellation, is returned as it is rather
  // than as invalid credentials.
  if (!match) return util::Fail(std::move(match.error()));
  // An unknown user fails here even if the password happens to match the dummy hash.
  if (!user || !*match) return util::Fail(invalidCredentials());

  const auto roles = roleNames(*user);
  // An injected token generator is used when one is set; otherwise the token package's own
  // GenerateToken is used.
  if (options_.tokens != nullptr)
    return options_.tokens->GenerateToken(user->ID, user->Email, user->Username, roles);
  return token::GenerateToken(user->ID, user->Email, user->Username, roles);
}

util::Result<model::User> MembershipService::CreateUser(const util::Ctx& ctx,
                                                        std::string_view username,
                                                        std::string_view password,
                                                        std::string_view roleName) {
  // The role is looked up first, so an unknown role fails before any time is spent on hashing.
  auto role = repo_->FindRoleByName(ctx, roleName);
  if (!role) {
    logging::Error("Failed to find role by name: {}", role.error().message);
    return util::Fail(
        missing(std::move(role.error()), "role not found", util::ErrorKind::kValidation));
  }

  model::User user;
  user.Username = std::string(username);
  user.Name = std::string(username);
  // The address is made from the user name, for example "alice" becomes alice@ followed by
  // kPlaceholderMailDomain. This is why describeConflict must handle email clashes.
  user.Email = fmt::format("{}@{}", username, db::kPlaceholderMailDomain);
  auto hash = hashPassword(ctx, password);
  if (!hash) return util::Fail(std::move(hash.error()));
  user.PasswordHash = std::move(*hash);
  // The new user's roles are exactly this one role.
  user.Roles.emplace().push_back(std::move(*role));

  if (auto st = repo_->CreateUser(ctx, user); !st) {
    logging::Error("Failed to create user: {}", st.error().message);
    return util::Fail(describeConflict(*repo_, ctx, user, std::move(st.error())));
  }
  logging::InfoOperation("USER_CREATE", fmt::format("Created user: {} (ID: {}, Role: {})",
                                                    user.Username, user.ID, roleName));
  return user;
}

util::Result<std::vector<model::User>> MembershipService::ListUsers(const util::Ctx& ctx) {
  return repo_->ListUsers(ctx);
}

util::Result<model::User> MembershipService::GetUser(const util::Ctx& ctx,
                                                     std::string_view userID) {
  auto id = util::ParseUUID(userID);
  // A valid UUID is passed in the form ParseUUID returns. Any other text goes to the repository
  // unchanged, whereas DeleteUser and UpdateUser refuse it outright.
  return repo_->FindUserByID(ctx, id ? std::string_view(*id) : userID);
}

util::Result<model::User> MembershipService::GetUserWithPermissions(const util::Ctx& ctx,
                                                                    std::string_view userID) {
  return repo_->FindUserByIDWithPermissions(ctx, userID);
}

std::shared_ptr<const model::User> MembershipService::PeekUserWithPermissions(
    std::string_view userID) const {
  return repo_->PeekUserByIDWithPermissions(userID);
}

util::Result<std::vector<model::Role>> MembershipService::GetAllRoles(const util::Ctx& ctx) {
  return repo_->ListRoles(ctx);
}

util::Status MembershipService::DeleteUser(const util::Ctx& ctx, std::string_view userID) {
  auto user = existingUser(*repo_, ctx, userID);
  if (!user) return util::Fail(std::move(user.error()));
  // Holders of the Super Admin role are refused with kForbidden before any delete is attempted.
  if (user->HasRole(kSuperAdminRole))
    return util::Fail("cannot delete Super Admin user", util::ErrorKind::kForbidden);

  if (auto st = repo_->DeleteUser(ctx, user->ID); !st) return st;
  // The cache is invalidated only after the repository delete has succeeded.
  invalidateUser(user->ID);
  logging::InfoOperation("USER_DELETE", fmt::format("Deleted user: {}", user->ID));
  return util::Ok();
}

util::Result<model::User> MembershipService::UpdateUser(const util::Ctx& ctx,
                                                        std::string_view userID,
                                                        const UpdateUserRequest& req) {
  auto user = existingUser(*repo_, ctx, userID);
  if (!user) return util::Fail(std::move(user.error()));

  if (req.Username) user->Username = *req.Username;
  // An empty password leaves the stored hash as it is; a non-empty one must first pass the
  // password rules in hashPassword.
  if (req.Password && !req.Password->empty()) {
    auto hash = hashPassword(ctx, *req.Password);
    if (!hash) return util::Fail(std::move(hash.error()));
    user->PasswordHash = std::move(*hash);
  }
  if (req.RoleID) {
    auto roleID = util::ParseUUID(*req.RoleID);
    if (!roleID) return util::Fail("invalid role ID format", util::ErrorKind::kValidation);
    auto role = repo_->FindRoleByID(ctx, *roleID);
    if (!role)
      return util::Fail(
          missing(std::move(role.error()), "role not found", util::ErrorKind::kValidation));
    // All of the user's roles are replaced by exactly this one.
    user->Roles.emplace().assign(1, std::move(*role));
  }

  if (auto st = repo_->UpdateUser(ctx, *user); !st)
    return util::Fail(describeConflict(*repo_, ctx, *user, std::move(st.error())));
  // Only a role change clears the cached permissions; a new user name or password leaves them as
  // they are.
  if (req.RoleID) invalidateUser(user->ID);
  logging::InfoOperation("USER_UPDATE",
                         fmt::format("Updated user: {} (ID: {})", user->Username, user->ID));
  return std::move(*user);
}

util::Result<bool> MembershipService::HasPermission(const util::Ctx& ctx, std::string_view userID,
                                                    std::string_view permissionName) {
  auto user = repo_->FindUserByIDWithPermissions(ctx, userID);
  if (!user) return util::Fail(std::move(user.error()));
  // A user with no roles loaded holds no permission.
  if (!user->Roles) return false;
  for (const auto& role : *user->Roles) {
    // Super Admin and Admin grant every permission by their name alone, whatever permissions are
    // actually assigned to them.
    if (role.Name == kSuperAdminRole || role.Name == kAdminRole) return true;
    if (role.HasPermission(permissionName)) return true;
  }
  return false;
}

util::Result<model::Role> MembershipService::ensureStandardRole(const util::Ctx& ctx,
                                                                std::string_view name,
                                                                std::string_view description) {
  // An existing role is returned as found; its description is not updated.
  if (auto found = repo_->FindRoleByName(ctx, name)) return std::move(*found);
  model::Role created;
  created.Name = std::string(name);
  created.Description = std::string(description);
  // The bypass and the delete guard hang on these names: they must stay.
  if (auto st = repo_->CreateSystemRole(ctx, created); !st)
    return util::Fail(std::move(st.error()));
  return created;
}

util::Status MembershipService::SetupInitialData(const util::Ctx& ctx) {
  std::vector<model::Permission> standard;
  standard.reserve(model::AllPermissions.size());
  for (std::string_view name : model::AllPermissions) {
    // Permissions that already exist are reused, so only the missing names are created and each
    // run can be repeated safely.
    if (auto found = repo_->FindPermissionByName(ctx, name)) {
      standard.push_back(std::move(*found));
      continue;
    }
    model::Permission p;
    p.Name = std::string(name);
    // Every permission needs a category: its resource part.
    p.Category = p.GetResource();
    if (auto st = repo_->CreatePermission(ctx, p); !st) return st;
    standard.push_back(std::move(p));
  }

  // Super Admin and Admin are given every standard permission on each run.
  for (const StandardRoleSpec& spec : {kSuperAdminSpec, kAdminSpec}) {
    auto role = ensureStandardRole(ctx, spec.name, spec.description);
    if (!role) return util::Fail(std::move(role.error()));
    if (auto st = repo_->AssignPermissionsToRole(ctx, *role, standard); !st) return st;
  }

  auto manager = ensureStandardRole(ctx, kManagerSpec.name, kManagerSpec.description);
  if (!manager) return util::Fail(std::move(manager.error()));
  std::vector<model::Permission> managerPermissions;
  for (std::string_view name : kManagerPermissions) {
    // Manager permissions are taken from the standard list, so they are the rows stored or found
    // above.
    auto it = std::ranges::find_if(standard, [&](const auto& p) { return p.Name == name; });
    if (it != standard.end()) managerPermissions.push_back(*it);
  }
  if (auto st = repo_->AssignPermissionsToRole(ctx, *manager, managerPermissions); !st) return st;

  // The database seed's "admin" role holds every permission; giving it the ones made
  // here now, rather than at the next start's seeding, makes the first start final.
  if (auto seededAdmin = repo_->FindRoleByName(ctx, kSeededAdminRole)) {
    auto every = repo_->ListPermissions(ctx);
    if (!every) return util::Fail(std::move(every.error()));
    if (auto st = repo_->AssignPermissionsToRole(ctx, *seededAdmin, *every); !st) return st;
  } else if (!db::IsNotFound(seededAdmin.error())) {
    return util::Fail(std::move(seededAdmin.error()));
  }

  // The role permissions have just changed, so every user's cached permissions are cleared.
  if (auto* inv = invalidator_.load(std::memory_order_acquire)) inv->InvalidateAllUserPermissions();

  // The default admin is created whenever this lookup fails, for whatever reason.
  if (!repo_->FindUserByUsername(ctx, kDefaultAdminUsername)) {
    logging::Debug("Creating default admin user");
    const std::string adminPassword =
        options_.env ? options_.env("PASSWORD") : processEnv("PASSWORD");
    auto admin = CreateUser(ctx, kDefaultAdminUsername, adminPassword, kSuperAdminRole);
    if (!admin) return util::Fail(std::move(admin.error()));
  }
  return util::Ok();
}

}  // namespace service
