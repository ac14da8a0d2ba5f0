#pragma once

// The membership rules: log-in, user administration, role listing, permission
// answers and the start-up setup of the standard permissions, roles and
// administrator. Operations are synchronous and block (database, bcrypt): call
// them from worker threads, never from an I/O thread. bcrypt work runs on a
// HashPool of its own.
//
// Error kinds, for mapping to answers:
//   kValidation  password and entity rules, "role not found", "invalid role ID format"
//   kNotFound    "user not found" (and the lookups passed through unchanged)
//   kForbidden   "cannot delete Super Admin user"
//   kConflict    "username already exists", "email already exists"
//   kUnauthorized "invalid credentials" (Login)
//   kDatabase, kDeadline, kInternal  genuine failures, passed through

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/entities.hpp"
#include "password/password.hpp"
#include "repository/membership_repository.hpp"
#include "service/hash_pool.hpp"
#include "token/jwt.hpp"
#include "util/ctx.hpp"
#include "util/error.hpp"

namespace service {

// The standard role names; compared exactly, letter case included.
inline constexpr std::string_view kSuperAdminRole = "Super Admin";
inline constexpr std::string_view kAdminRole = "Admin";
inline constexpr std::string_view kManagerRole = "Manager";

// Told when cached user information has gone stale. The authentication
// middleware implements it.
class CacheInvalidator {
 public:
  virtual ~CacheInvalidator() = default;
  // `userID` in canonical UUID form.
  virtual void InvalidateUserPermissions(std::string_view userID) = 0;
  virtual void InvalidateAllUserPermissions() = 0;
};

// What the authentication middleware needs of the service.
class MembershipServiceInterface {
 public:
  virtual ~MembershipServiceInterface() = default;
  // The user with its roles and their permissions; the ID text is used unchanged.
  virtual util::Result<model::User> GetUserWithPermissions(const util::Ctx& ctx,
                                                           std::string_view userID) = 0;
  // Not owned: the invalidator must outlive the service, or be replaced (null
  // clears it). Set during start-up, before requests are served.
  virtual void SetCacheInvalidator(CacheInvalidator* invalidator) = 0;
};

// A change of one user. An absent field leaves the value as it is; a present
// one asks for a change and may hold the empty text.
struct UpdateUserRequest {
  std::optional<std::string> Username;  // "username"
  std::optional<std::string> Password;  // "password"; empty changes nothing
  std::optional<std::string> RoleID;    // "roleId": a role's UUID in any standard text form
};

struct MembershipServiceOptions {
  // bcrypt cost of new hashes and of the dummy hash that Login compares against
  // for unknown users; tests lower it.
  int passwordCost = password::kDefaultCost;
  // Where bcrypt work runs; null: a pool of the service's own, one thread per core.
  std::shared_ptr<HashPool> hashPool;
  // Issues log-in tokens; null: the process-wide token manager.
  token::TokenManager* tokens = nullptr;
  // Reads the environment (the default administrator's PASSWORD); null: the
  // process environment. An empty text counts as unset.
  std::function<std::string(std::string_view name)> env;
};

class MembershipService : public MembershipServiceInterface {
 public:
  MembershipService(std::shared_ptr<repository::MembershipRepository> repo,
                    MembershipServiceOptions options = {});
  MembershipService(const MembershipService&) = delete;
  MembershipService& operator=(const MembershipService&) = delete;
  ~MembershipService() override;

  void SetCacheInvalidator(CacheInvalidator* invalidator) override;

  // The signed access token, or "invalid credentials" for an unknown user name
  // (compared exactly) and a wrong password alike; both cases cost one bcrypt
  // comparison. A token error is returned unchanged.
  virtual util::Result<std::string> Login(const util::Ctx& ctx, std::string_view username,
                                          std::string_view password);

  // A user holding exactly the named role; its e-mail address is made up from the
  // user name. The returned user's role carries no permission list.
  virtual util::Result<model::User> CreateUser(const util::Ctx& ctx, std::string_view username,
                                               std::string_view password,
                                               std::string_view roleName);

  // Each user with roles (without their permissions).
  virtual util::Result<std::vector<model::User>> ListUsers(const util::Ctx& ctx);
  // The user with roles (without their permissions).
  virtual util::Result<model::User> GetUser(const util::Ctx& ctx, std::string_view userID);
  util::Result<model::User> GetUserWithPermissions(const util::Ctx& ctx,
                                                   std::string_view userID) override;
  // GetUserWithPermissions when it can answer without reading the database (an
  // unchanged database since the last read of this user); null otherwise. Never
  // blocks.
  virtual std::shared_ptr<const model::User> PeekUserWithPermissions(std::string_view userID) const;

  // Refuses holders of "Super Admin"; drops the user's cached information.
  virtual util::Status DeleteUser(const util::Ctx& ctx, std::string_view userID);
  // Writes the user back even when the request holds no field; a role change
  // replaces all roles and drops the user's cached information.
  virtual util::Result<model::User> UpdateUser(const util::Ctx& ctx, std::string_view userID,
                                               const UpdateUserRequest& req);

  // True for holders of "Super Admin" or "Admin", or of a role linked to the
  // permission; false and the lookup error for an unknown user.
  virtual util::Result<bool> HasPermission(const util::Ctx& ctx, std::string_view userID,
                                           std::string_view permissionName);

  // Makes sure the twenty standard permissions, the roles "Super Admin", "Admin"
  // and "Manager" with their permissions, and the user "admin" exist. Creates
  // only what is missing; the three roles' permission links are re-applied.
  virtual util::Status SetupInitialData(const util::Ctx& ctx);

  virtual util::Result<std::vector<model::Role>> GetAllRoles(const util::Ctx& ctx);

 private:
  util::Result<std::string> hashPassword(const util::Ctx& ctx, std::string_view password);
  util::Result<bool> verifyPassword(const util::Ctx& ctx, std::string passwordHash,
                                    std::string_view password);
  util::Result<model::Role> ensureStandardRole(const util::Ctx& ctx, std::string_view name,
                                               std::string_view description);
  void invalidateUser(std::string_view userID);

  std::shared_ptr<repository::MembershipRepository> repo_;
  MembershipServiceOptions options_;
  std::shared_ptr<HashPool> pool_;
  std::string dummyHash_;  // compared against when the user name is unknown; never logged
  std::atomic<CacheInvalidator*> invalidator_{nullptr};
};

std::shared_ptr<MembershipService> NewMembershipService(
    std::shared_ptr<repository::MembershipRepository> repo, MembershipServiceOptions options = {});

}  // namespace service
