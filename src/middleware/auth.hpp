#pragma once

// Bearer-token authentication, the permission filter, the HTTPS redirect and the
// authentication-attempt rate limit, with a 15-minute cache of each user's roles
// and permissions.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "http/context.hpp"
#include "security/security_middleware.hpp"
#include "service/membership_service.hpp"
#include "util/cache.hpp"
#include "util/ctx.hpp"
#include "util/error.hpp"

namespace middleware {

// What authentication knows of a user. Built once and then shared read-only by the
// cache and every request that received it.
struct CachedUserInfo {
  std::string UserID;
  std::string Username;
  std::vector<std::string> Roles;
  std::vector<std::string> RoleNames;
  std::unordered_set<std::string> Permissions;
  std::chrono::system_clock::time_point CachedAt;
};

using CachedUserInfoPtr = std::shared_ptr<const CachedUserInfo>;

// Request values set by Authenticate: "userID" holds a std::string, "userInfo" a
// CachedUserInfoPtr and "authTime" a std::chrono::system_clock::time_point.
inline constexpr std::string_view kUserIDKey = "userID";
inline constexpr std::string_view kUserInfoKey = "userInfo";
inline constexpr std::string_view kAuthTimeKey = "authTime";

inline constexpr std::string_view kUserInfoKeyPrefix = "userinfo:";
inline constexpr std::chrono::seconds kUserInfoLifetime{900};

class AuthMiddleware : public service::CacheInvalidator {
 public:
  AuthMiddleware(std::shared_ptr<service::MembershipServiceInterface> ms,
                 std::shared_ptr<util::InMemoryCache> cache,
                 std::shared_ptr<security::RateLimiter> limiter);
  // Stops being the service's invalidator.
  ~AuthMiddleware() override;
  AuthMiddleware(const AuthMiddleware&) = delete;
  AuthMiddleware& operator=(const AuthMiddleware&) = delete;

  // The authentication step: 401 {"error": ...} for a missing, malformed or refused
  // token or an unknown user; otherwise sets the request values and passes on.
  // The middleware must outlive every route it guards.
  http::Awaitable<util::Status> Authenticate(http::Context& c);
  // Authenticate as a stage for route groups and routes.
  http::Handler AuthenticateStage();

  // Passes only users holding `requiredPermission` (or the role "Super Admin" or
  // "Admin"); relies on Authenticate having run before it.
  http::Handler HasPermission(std::string requiredPermission) const;
  // 301 to the same URL under https:// for plain requests to hosts other than loopback.
  http::Handler RequireHTTPS() const;
  // Five attempts per client address and user agent in 15 minutes, in the
  // middleware's own limiter.
  http::Handler AuthRateLimit() const;

  // The user's record from the cache, or loaded through the service and cached.
  // Blocks on a cache miss: call it from a worker thread.
  util::Result<CachedUserInfoPtr> GetCachedUserInfo(const util::Ctx& ctx, std::string_view userID);

  void InvalidateUserPermissions(std::string_view userID) override;
  // Drops every user's record: stale permissions must not outlive a role change.
  void InvalidateAllUserPermissions() override;

  const std::shared_ptr<security::RateLimiter>& Limiter() const { return securityMW_.Limiter(); }

 private:
  CachedUserInfoPtr lookupCached(std::string_view userID) const;
  CachedUserInfoPtr storeLoaded(std::string_view userID, const model::User& user);
  // GetCachedUserInfo with the service call on the worker pool.
  http::Awaitable<util::Result<CachedUserInfoPtr>> getCachedUserInfo(http::Context& c,
                                                                     const std::string& userID);

  std::shared_ptr<service::MembershipServiceInterface> membershipService_;
  std::shared_ptr<util::InMemoryCache> cache_;
  security::SecurityMiddleware securityMW_;
};

// Builds the middleware with a limiter of its own and registers it as the service's
// cache invalidator.
std::shared_ptr<AuthMiddleware> NewAuthMiddleware(
    std::shared_ptr<service::MembershipServiceInterface> ms,
    std::shared_ptr<util::InMemoryCache> cache);

// The decision of HasPermission: the bypass roles, then the permission set.
bool hasPermissionFromCache(const CachedUserInfo& info, std::string_view requiredPermission);

}  // namespace middleware
