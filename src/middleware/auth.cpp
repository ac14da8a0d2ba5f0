/*
 * Authenticates requests that carry a Bearer JWT and checks permissions, keeping each user's role
 * names and permissions in a shared in-memory cache under a per-user key. Authenticate checks the
 * header and token, then loads the user's info from the cache or, on a miss, from the membership
 * service on the blocking pool. It stores the user ID, that info and the auth time in the
 * Context's locals. HasPermission stages read those locals, so they must come after
 * AuthenticateStage in the chain. The middleware registers itself as the service's cache
 * invalidator when built and unregisters when destroyed, and the service calls it through the
 * Invalidate methods.
 */
#include "middleware/auth.hpp"

#include <utility>

#include "http/stages.hpp"
#include "token/jwt.hpp"
#include "util/json_writer.hpp"
#include "util/logging.hpp"

namespace middleware {
namespace {

using http::Awaitable;
using http::Context;

constexpr std::string_view kMissingOrMalformed = "Missing or malformed JWT";
constexpr std::string_view kInvalidOrExpired = "Invalid or expired JWT";
constexpr std::size_t kMinTokenLength = 10;
constexpr std::size_t kMaxTokenLength = 2048;
constexpr std::size_t kMinUserIDLength = 10;

// Sets the status and a {"error": ...} body and returns the result of JSON; stages co_return it
// without calling Next, so the chain stops there.
util::Status refuse(Context& c, int status, std::string_view error) {
  c.Status(status);
  util::JsonWriter w(error.size() + 16);
  w.BeginObject().Field("error", error).EndObject();
  return c.JSON(w.Take());
}

// Every cached entry starts with kUserInfoKeyPrefix, which is what lets
// InvalidateAllUserPermissions drop them all with one DeletePrefix.
std::string cacheKey(std::string_view userID) {
  std::string key(kUserInfoKeyPrefix);
  key += userID;
  return key;
}

// The token when the header is exactly "Bearer" and the token, split at one space.
std::optional<std::string_view> bearerToken(std::string_view header) {
  // E.g. "Bearer abc" gives "abc", while "bearer abc", "Bearer a b" and a header with no space
  // give nothing; "Bearer " gives an empty token, which the length check refuses.
  const std::size_t space = header.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  if (header.substr(0, space) != "Bearer") return std::nullopt;
  std::string_view token = header.substr(space + 1);
  if (token.find(' ') != std::string_view::npos) return std::nullopt;
  return token;
}

// Stages take their parameters by value: the handler object that made them may be
// copied or dropped while a request is suspended.
Awaitable<util::Status> hasPermission(Context& c, std::string requiredPermission) {
  const auto* userID = c.LocalAs<std::string>(kUserIDKey);
  // No user ID means no successful Authenticate ran before this stage: 401.
  if (userID == nullptr) {
    logging::Error("Permission check failed: no user ID in context from IP {}", c.IP());
    co_return refuse(c, 401, "Unauthorized");
  }
  // An empty requirement is treated as a setup error and answered 500.
  if (requiredPermission.empty()) {
    logging::Error("Permission check failed: empty permission requirement");
    co_return refuse(c, 500, "Internal server error");
  }
  const auto* info = c.LocalAs<CachedUserInfoPtr>(kUserInfoKey);
  if (info == nullptr || *info == nullptr) {
    logging::Error("Permission check failed: no cached user info in context from IP {}", c.IP());
    co_return refuse(c, 401, "Unauthorized");
  }
  if (!hasPermissionFromCache(**info, requiredPermission)) {
    logging::WarnWithContext("AUTH", "Permission denied: user {} lacks permission {}, IP {}",
                             *userID, requiredPermission, c.IP());
    co_return refuse(c, 403, "Forbidden");
  }
  logging::DebugWithContext("AUTH", "Permission granted: user {} has permission {}", *userID,
                            requiredPermission);
  co_return co_await c.Next();
}

std::string_view trimSpaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

Awaitable<util::Status> requireHTTPS(Context& c) {
  // IsHttps already reads the first value of X-Forwarded-Proto; the second test also accepts the
  // whole header being exactly "https".
  if (http::IsHttps(c) || c.Get("X-Forwarded-Proto") == "https") co_return co_await c.Next();
  std::string_view host = c.Get("Host");
  if (c.HasHeader("X-Forwarded-Host")) {
    const std::string_view forwarded = c.Get("X-Forwarded-Host");
    // When X-Forwarded-Host is present, its first comma-separated value replaces Host.
    host = trimSpaces(forwarded.substr(0, forwarded.find(',')));
  }
  // Hosts are compared exactly, so "localhost:8080" is still redirected.
  if (host == "localhost" || host == "127.0.0.1") co_return co_await c.Next();
  std::string location = "https://";
  location += host;
  location += c.OriginalURL();
  c.Set("Location", location);
  c.Status(301);
  // The 301 is sent without a body and without calling Next.
  co_return util::Ok();
}

}  // namespace

bool hasPermissionFromCache(const CachedUserInfo& info, std::string_view requiredPermission) {
  // Any role equal to the super-admin or admin role name grants every permission; otherwise the
  // permission name must be in the set exactly.
  for (const std::string& role : info.RoleNames)
    if (role == service::kSuperAdminRole || role == service::kAdminRole) return true;
  return info.Permissions.contains(std::string(requiredPermission));
}

AuthMiddleware::AuthMiddleware(std::shared_ptr<service::MembershipServiceInterface> ms,
                               std::shared_ptr<util::InMemoryCache> cache,
                               std::shared_ptr<security::RateLimiter> limiter)
    : membershipService_(std::move(ms)), cache_(std::move(cache)), securityMW_(std::move(limiter)) {
  // The service keeps this raw pointer until the destructor clears it.
  membershipService_->SetCacheInvalidator(this);
}

AuthMiddleware::~AuthMiddleware() {
  membershipService_->SetCacheInvalidator(nullptr);
}

std::shared_ptr<AuthMiddleware> NewAuthMiddleware(
    std::shared_ptr<service::MembershipServiceInterface> ms,
    std::shared_ptr<util::InMemoryCache> cache) {
  // Each call makes a new rate limiter, so two middlewares share no limits.
  return std::make_shared<AuthMiddleware>(std::move(ms), std::move(cache),
                                          security::NewRateLimiter());
}

Awaitable<util::Status> AuthMiddleware::Authenticate(Context& c) {
  const std::string& ip = c.IP();
  const std::string_view header = c.Get("Authorization");
  // Checks run from cheapest to costliest; each failure answers 401, either "Missing or malformed
  // JWT" for header problems or "Invalid or expired JWT" after that.
  if (header.empty()) {
    logging::Error("Authentication failed: missing Authorization header from IP {}", ip);
    co_return refuse(c, 401, kMissingOrMalformed);
  }
  const std::optional<std::string_view> token = bearerToken(header);
  if (!token) {
    logging::Error("Authentication failed: malformed Authorization header from IP {}", ip);
    co_return refuse(c, 401, kMissingOrMalformed);
  }
  // Tokens must be 10 to 2048 bytes long before any validation work is done.
  if (token->size() < kMinTokenLength || token->size() > kMaxTokenLength) {
    logging::Error("Authentication failed: invalid token length from IP {}", ip);
    co_return refuse(c, 401, kInvalidOrExpired);
  }
  auto claims = token::ValidateToken(*token);
  if (!claims) {
    logging::Error("Authentication failed: invalid token from IP {}, User-Agent: {}, Error: {}", ip,
                   c.Get("User-Agent"), claims.error().message);
    co_return refuse(c, 401, kInvalidOrExpired);
  }
  std::string userID = std::move(claims->UserID);
  // A user ID shorter than 10 characters is refused even inside a valid token.
  if (userID.size() < kMinUserIDLength) {
    logging::Error("Authentication failed: invalid user ID in token from IP {}", ip);
    co_return refuse(c, 401, kInvalidOrExpired);
  }
  auto info = co_await getCachedUserInfo(c, userID);
  if (!info) {
    logging::Error("Authentication failed: unable to load user info for {} from IP {}: {}", userID,
                   ip, info.error().message);
    co_return refuse(c, 401, kInvalidOrExpired);
  }
  // Locals are stored only after every check has passed, so later stages never see a partial
  // identity.
  c.Locals(std::string(kUserIDKey), userID);
  c.Locals(std::string(kUserInfoKey), std::move(*info));
  c.Locals(std::string(kAuthTimeKey), std::chrono::system_clock::now());
  logging::InfoWithContext("AUTH", "User {} authenticated successfully from IP {}", userID, ip);
  co_return co_await c.Next();
}

http::Handler AuthMiddleware::AuthenticateStage() {
  // Captures this, so the middleware must outlive every router that holds the stage.
  return [this](Context& c) { return Authenticate(c); };
}

http::Handler AuthMiddleware::HasPermission(std::string requiredPermission) const {
  // The permission is copied into the handler and copied again into each request's coroutine.
  return [requiredPermission = std::move(requiredPermission)](Context& c) {
    return hasPermission(c, requiredPermission);
  };
}

http::Handler AuthMiddleware::RequireHTTPS() const {
  // The plain function converts to a Handler.
  return requireHTTPS;
}

http::Handler AuthMiddleware::AuthRateLimit() const {
  return securityMW_.AuthRateLimit();
}

CachedUserInfoPtr AuthMiddleware::lookupCached(std::string_view userID) const {
  // A miss returns a null pointer.
  auto info = cache_->GetAs<CachedUserInfo>(cacheKey(userID));
  if (info) logging::DebugWithContext("AUTH_CACHE", "User info for {} found in cache", userID);
  return info;
}

CachedUserInfoPtr AuthMiddleware::storeLoaded(std::string_view userID, const model::User& user) {
  auto info = std::make_shared<CachedUserInfo>();
  info->UserID = std::string(userID);
  info->Username = user.Username;
  // Missing role or permission lists are skipped; a permission granted by several roles appears
  // once in the set.
  if (user.Roles) {
    for (const model::Role& role : *user.Roles) {
      info->RoleNames.push_back(role.Name);
      if (!role.Permissions) continue;
      for (const model::Permission& p : *role.Permissions) info->Permissions.insert(p.Name);
    }
  }
  info->Roles = info->RoleNames;
  info->CachedAt = std::chrono::system_clock::now();
  CachedUserInfoPtr shared = std::move(info);
  // The stored pointer is also returned, so the request that loaded it uses it without a second
  // cache lookup.
  cache_->Set(cacheKey(userID), shared, kUserInfoLifetime);
  logging::DebugWithContext("AUTH_CACHE", "User info for {} cached with {} permissions", userID,
                            shared->Permissions.size());
  return shared;
}

// The synchronous form calls the service on the calling thread.
util::Result<CachedUserInfoPtr> AuthMiddleware::GetCachedUserInfo(const util::Ctx& ctx,
                                                                  std::string_view userID) {
  if (auto cached = lookupCached(userID)) return cached;
  auto user = membershipService_->GetUserWithPermissions(ctx, userID);
  if (!user) return util::Fail(std::move(user.error()));
  return storeLoaded(userID, *user);
}

Awaitable<util::Result<CachedUserInfoPtr>> AuthMiddleware::getCachedUserInfo(
    Context& c, const std::string& userID) {
  if (auto cached = lookupCached(userID)) co_return cached;
  // The service reaches the database: off the I/O thread. Captures are references
  // only: g++ 12 destroys copies made inside a co_await expression twice.
  const util::Ctx& ctx = c.UserContext();
  // The service call runs on the blocking pool and the coroutine resumes with its result; two
  // requests that miss at once for the same user both load, and the later store replaces the
  // earlier one.
  auto user = co_await c.Blocking(
      [this, &ctx, &userID] { return membershipService_->GetUserWithPermissions(ctx, userID); });
  if (!user) co_return util::Fail(std::move(user.error()));
  co_return storeLoaded(userID, *user);
}

void AuthMiddleware::InvalidateUserPermissions(std::string_view userID) {
  // The next Authenticate for this user reloads from the service.
  cache_->Delete(cacheKey(userID));
  logging::InfoWithContext("AUTH_CACHE", "User info cache invalidated for user {}", userID);
}

void AuthMiddleware::InvalidateAllUserPermissions() {
  logging::InfoWithContext("AUTH_CACHE", "All user info caches invalidation requested");
  cache_->DeletePrefix(kUserInfoKeyPrefix);
}

}  // namespace middleware
