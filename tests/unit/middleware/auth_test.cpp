// The authentication and permission steps in-process, over a fake membership service.
#include "middleware/auth.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "http/server.hpp"
#include "unit/middleware/test_support.hpp"

using authtest::Bearer;
using authtest::MakeRequest;
using authtest::MakeUser;
using authtest::TokenFor;

namespace {

// Initialised during static initialisation, so the shared environment is registered before gtest
// runs any test here. gtest takes ownership of the object.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new authtest::Environment);

// Requests come from this address unless a test passes another, and the expected log lines name
// it.
constexpr const char* kIP = "10.1.2.3";
// Full-length UUID-shaped IDs, because a nine-character ID is refused before any lookup.
const std::string kAlice = "11111111-2222-4333-8444-555555555555";
const std::string kBob = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";

// Stands in for the membership service. It counts lookups, notes the thread and whether a deadline
// was set, and answers from the users map or with the configured failure.
class FakeMembershipService : public service::MembershipServiceInterface {
 public:
  util::Result<model::User> GetUserWithPermissions(const util::Ctx& ctx,
                                                   std::string_view userID) override {
    // Lookups run on worker threads, so recording happens under the mutex. Tests read the fields
    // only after the request has finished.
    std::lock_guard lock(mu_);
    ++loads;
    loadThread = std::this_thread::get_id();
    sawDeadline = ctx.Deadline().has_value();
    // A configured failure takes precedence over the users map.
    if (failure) return util::Fail(*failure);
    auto it = users.find(std::string(userID));
    // Unknown IDs fail as not-found with the message the tests look for in the logs and in
    // GetCachedUserInfo's error.
    if (it == users.end()) return util::Fail("record not found", util::ErrorKind::kNotFound);
    return it->second;
  }
  // The middleware passes itself in when created, and the first test expects nullptr once it is
  // destroyed.
  void SetCacheInvalidator(service::CacheInvalidator* inv) override { invalidator = inv; }

  std::mutex mu_;
  std::map<std::string, model::User> users;
  std::optional<util::Error> failure;
  int loads = 0;
  std::thread::id loadThread;
  bool sawDeadline = false;
  service::CacheInvalidator* invalidator = nullptr;
};

// What the protected route saw of the request values.
struct Seen {
  // Stays false when an earlier step refuses the request, which is how the tests tell refusal from
  // admission.
  bool reached = false;
  std::string userID;
  middleware::CachedUserInfoPtr info;
  bool hasAuthTime = false;
  std::thread::id thread;
};

class AuthTest : public ::testing::Test {
 protected:
  // The cache's clock is real time plus skew_ nanoseconds, so a test can move cache time forward
  // without sleeping. skew_ is declared before cache_, so it already exists whenever the clock is
  // read.
  AuthTest()
      : service_(std::make_shared<FakeMembershipService>()),
        cache_(std::make_shared<util::InMemoryCache>([this] {
          return std::chrono::duration_cast<std::chrono::nanoseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count() +
                 skew_.load();
        })),
        auth_(middleware::NewAuthMiddleware(service_, cache_)) {
    // Alice holds user:read through both roles, so the merged permission set should have three
    // distinct entries.
    service_->users[kAlice] = MakeUser(
        kAlice, "alice",
        {{"editor", {"user:read", "user:update"}}, {"viewer", {"user:read", "role:read"}}});
    // Bob's only role is Admin with no permissions, so anything he may do comes from the bypass
    // alone.
    service_->users[kBob] = MakeUser(kBob, "bob", {{"Admin", {}}});

    // A deadline like the server-wide chain's, so that its hand-over can be seen.
    server_.Use([](http::Context& c) -> http::Awaitable<util::Status> {
      // A 30-second deadline is set on the user context, and the fake service later reports seeing
      // it, which shows the deadline reaches the worker thread.
      c.SetUserContext(c.UserContext().WithTimeout(std::chrono::seconds(30)));
      co_return co_await c.Next();
    });
    http::Group g = server_.MakeGroup("/g");
    // Authentication covers every route under /g. /unauthenticated, /https and /login sit outside
    // the group and have no authentication step.
    g.Use(auth_->AuthenticateStage());
    g.Get("/r", {record()});
    g.Get("/read", {auth_->HasPermission("user:read"), record()});
    g.Get("/delete", {auth_->HasPermission("user:delete"), record()});
    // An empty permission name is registered here to reach the 500 path.
    g.Get("/empty", {auth_->HasPermission(""), record()});
    server_.Get("/unauthenticated", {auth_->HasPermission("user:read"), record()});
    server_.Get("/https", {auth_->RequireHTTPS(), record()});
    server_.Post("/login", {auth_->AuthRateLimit(), record()});
  }

  // Returns the final handler. It copies into seen_ the locals the auth steps stored, plus whether
  // an auth time exists and which thread it ran on.
  http::Handler record() {
    return [this](http::Context& c) -> http::Awaitable<util::Status> {
      seen_.reached = true;
      seen_.thread = std::this_thread::get_id();
      // A local is copied only when LocalAs finds it; otherwise seen_ keeps its default.
      if (auto* id = c.LocalAs<std::string>(middleware::kUserIDKey)) seen_.userID = *id;
      if (auto* info = c.LocalAs<middleware::CachedUserInfoPtr>(middleware::kUserInfoKey))
        seen_.info = *info;
      seen_.hasAuthTime =
          c.LocalAs<std::chrono::system_clock::time_point>(middleware::kAuthTimeKey) != nullptr;
      co_return c.SendString("ok");
    };
  }

  http::Response Perform(http::Request req, std::string ip = kIP) {
    // seen_ is reset before each request, so a refusal shows as reached staying false.
    seen_ = {};
    return server_.Perform(std::move(req), std::move(ip));
  }
  // A nullopt authorization sends no header at all, which is different from sending an empty one.
  http::Response Get(const std::string& target, std::optional<std::string> authorization) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (authorization) headers.emplace_back("Authorization", *authorization);
    return Perform(MakeRequest("GET", target, headers));
  }

  std::shared_ptr<FakeMembershipService> service_;
  // Atomic because the cache clock may be read from worker threads while a test writes it.
  std::atomic<std::int64_t> skew_{0};
  std::shared_ptr<util::InMemoryCache> cache_;
  std::shared_ptr<middleware::AuthMiddleware> auth_;
  http::Server server_;
  Seen seen_;
};

// Refusal bodies are a JSON object holding only an error field.
std::string errorBody(std::string_view text) {
  return "{\"error\":\"" + std::string(text) + "\"}";
}

TEST_F(AuthTest, RegistersItselfAsTheServicesInvalidatorAndLeavesOnDestruction) {
  // The middleware built in the fixture constructor registered itself with service_.
  EXPECT_EQ(service_->invalidator, auth_.get());
  auto other = std::make_shared<FakeMembershipService>();
  {
    auto mw = middleware::NewAuthMiddleware(other, cache_);
    EXPECT_EQ(other->invalidator, mw.get());
    EXPECT_NE(mw->Limiter(), nullptr);
    EXPECT_NE(mw->Limiter(), auth_->Limiter()) << "each middleware owns its limiter";
  }
  // Leaving the scope destroys mw, which is expected to clear the other service's pointer.
  EXPECT_EQ(other->invalidator, nullptr);
}

TEST_F(AuthTest, AuthorizationHeaderForms) {
  const std::string good = TokenFor(kAlice);
  struct Case {
    const char* name;
    std::optional<std::string> header;
    const char* error;  // empty: admitted
    const char* log;
  };
  const std::string missing =
      "Authentication failed: missing Authorization header from IP 10.1.2.3";
  const std::string malformed =
      "Authentication failed: malformed Authorization header from IP 10.1.2.3";
  const std::string length = "Authentication failed: invalid token length from IP 10.1.2.3";
  const std::string invalid = "Authentication failed: invalid token from IP 10.1.2.3";
  // Only the exact form Bearer, one space, then the token passes the format check. After that,
  // tokens shorter than 10 bytes or longer than 2048 bytes are refused for their length before any
  // parsing, so 10 and 2048 are the inclusive bounds.
  const Case cases[] = {
      {"absent", std::nullopt, "Missing or malformed JWT", missing.c_str()},
      {"empty", "", "Missing or malformed JWT", missing.c_str()},
      {"word alone", "Bearer", "Missing or malformed JWT", malformed.c_str()},
      {"two spaces", "Bearer  " + good, "Missing or malformed JWT", malformed.c_str()},
      {"lower-case scheme", "bearer " + good, "Missing or malformed JWT", malformed.c_str()},
      {"other scheme", "Basic " + good, "Missing or malformed JWT", malformed.c_str()},
      {"three parts", "Bearer " + good + " extra", "Missing or malformed JWT", malformed.c_str()},
      // The HTTP layer drops white space around field values, so these arrive bare.
      {"trailing space", "Bearer " + good + " ", "", ""},
      {"leading space", " Bearer " + good, "", ""},
      {"nothing after the space", "Bearer ", "Missing or malformed JWT", malformed.c_str()},
      {"tab separator", "Bearer\t" + good, "Missing or malformed JWT", malformed.c_str()},
      {"token alone", good, "Missing or malformed JWT", malformed.c_str()},
      {"9 bytes", "Bearer " + std::string(9, 'a'), "Invalid or expired JWT", length.c_str()},
      {"10 bytes", "Bearer " + std::string(10, 'a'), "Invalid or expired JWT", invalid.c_str()},
      {"2048 bytes", "Bearer " + std::string(2048, 'a'), "Invalid or expired JWT", invalid.c_str()},
      {"2049 bytes", "Bearer " + std::string(2049, 'a'), "Invalid or expired JWT", length.c_str()},
      {"4000 bytes", "Bearer " + std::string(4000, 'a'), "Invalid or expired JWT", length.c_str()},
      {"binary bytes", "Bearer " + std::string("\x01\xff\xfe.\x80\x81.\x00zz", 10),
       "Invalid or expired JWT", invalid.c_str()},
      {"valid", "Bearer " + good, "", ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new mark for each case, so Since looks only at what this request logged.
    authtest::LogMark mark;
    const auto res = Get("/g/r", tc.header);
    // An empty error string marks a case that should be admitted.
    if (*tc.error == '\0') {
      EXPECT_EQ(res.result_int(), 200);
      EXPECT_TRUE(seen_.reached);
      continue;
    }
    EXPECT_EQ(res.result_int(), 401);
    EXPECT_EQ(res.body(), errorBody(tc.error));
    EXPECT_EQ(res[http::bhttp::field::content_type], "application/json");
    EXPECT_FALSE(seen_.reached);
    EXPECT_NE(mark.Since("error").find(tc.log), std::string::npos) << mark.Since("error");
  }
}

TEST_F(AuthTest, RefusedTokensNameTheClientAgentAndCauseButNotTheToken) {
  // Claims are built against the current Unix time, so the userId case expires a minute from now
  // and the nbf case starts an hour from now.
  const std::int64_t now = authtest::UnixNow();
  const std::string header = authtest::kHS256Header;
  struct Case {
    const char* name;
    std::string token;
  };
  const std::string good = TokenFor(kAlice);
  // Each token is unsigned, wrongly signed, expired, truncated, badly encoded or carries a claim
  // of the wrong type. Every one should get the same generic 401.
  const Case cases[] = {
      {"alg none", token::Base64UrlEncode(R"({"alg":"none","typ":"JWT"})") + "." +
                       token::Base64UrlEncode(authtest::Payload(kAlice)) + "."},
      {"alg none with signature",
       authtest::SignHS256(R"({"alg":"none","typ":"JWT"})", authtest::Payload(kAlice))},
      {"wrong secret",
       authtest::SignHS256(header, authtest::Payload(kAlice), "another-secret-entirely-0123456")},
      {"expired", authtest::SignHS256(header, authtest::Payload(kAlice, -60))},
      {"truncated", good.substr(0, good.size() - 5)},
      {"signature dropped", good.substr(0, good.rfind('.') + 1)},
      {"broken base64", "eyJhbGciOiJIUzI1NiJ9!.e30.AAAA"},
      {"payload not JSON", authtest::SignHS256(header, "not json at all")},
      {"header not JSON", authtest::SignHS256("{nope", authtest::Payload(kAlice))},
      {"userId a number", authtest::SignHS256(header, "{\"userId\":12345678901,\"exp\":" +
                                                          std::to_string(now + 60) + "}")},
      {"exp a string",
       authtest::SignHS256(header, "{\"userId\":\"" + kAlice + "\",\"exp\":\"soon\"}")},
      {"roles an object",
       authtest::SignHS256(header, "{\"userId\":\"" + kAlice + "\",\"roles\":{\"a\":1}}")},
      {"four segments", good + ".AAAA"},
      {"not yet valid", authtest::SignHS256(header, "{\"userId\":\"" + kAlice + "\",\"nbf\":" +
                                                        std::to_string(now + 3600) + "}")},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    authtest::LogMark mark;
    const auto res = Get("/g/r", Bearer(tc.token));
    EXPECT_EQ(res.result_int(), 401);
    EXPECT_EQ(res.body(), errorBody("Invalid or expired JWT"));
    const std::string log = mark.Since("error");
    // The log names the address, the client agent and the cause, and the body stays generic.
    EXPECT_NE(log.find("Authentication failed: invalid token from IP 10.1.2.3, User-Agent: "
                       "unit-test-agent/1.0, Error: "),
              std::string::npos)
        << log;
    // The raw token must stay out of the log even though the cause is logged.
    EXPECT_EQ(log.find(tc.token), std::string::npos) << "the token is never logged";
  }
  // Every case fails before the user lookup, so the fake service is never called.
  EXPECT_EQ(service_->loads, 0) << "refused tokens never reach the service";
}

TEST_F(AuthTest, ShortUserIDAndUnknownUserAreRefused) {
  {
    authtest::LogMark mark;
    // A nine-character user ID is refused as invalid before any service lookup.
    const auto res = Get("/g/r", Bearer(TokenFor("123456789")));
    EXPECT_EQ(res.result_int(), 401);
    EXPECT_EQ(res.body(), errorBody("Invalid or expired JWT"));
    EXPECT_NE(mark.Since("error").find(
                  "Authentication failed: invalid user ID in token from IP 10.1.2.3"),
              std::string::npos);
    EXPECT_EQ(service_->loads, 0);
  }
  {
    const std::string ghost = "99999999-9999-4999-8999-999999999999";
    authtest::LogMark mark;
    const auto res = Get("/g/r", Bearer(TokenFor(ghost)));
    EXPECT_EQ(res.result_int(), 401);
    EXPECT_EQ(res.body(), errorBody("Invalid or expired JWT"));
    EXPECT_NE(mark.Since("error").find("Authentication failed: unable to load user info for " +
                                       ghost + " from IP 10.1.2.3: record not found"),
              std::string::npos);
    // A failed lookup leaves no userinfo: entry, so a user added later is found on the next
    // request.
    EXPECT_EQ(cache_->Get("userinfo:" + ghost), std::nullopt) << "failures are not cached";
  }
}

TEST_F(AuthTest, ServiceFailureIsARefusalWithTheCause) {
  // A deadline error from the service still ends in 401, with the cause in the log.
  service_->failure = util::Error("context deadline exceeded", util::ErrorKind::kDeadline);
  authtest::LogMark mark;
  const auto res = Get("/g/r", Bearer(TokenFor(kAlice)));
  EXPECT_EQ(res.result_int(), 401);
  EXPECT_NE(mark.Since("error").find("unable to load user info for " + kAlice +
                                     " from IP 10.1.2.3: context deadline exceeded"),
            std::string::npos);
}

TEST_F(AuthTest, AdmittedRequestCarriesTheUsersRecord) {
  authtest::LogMark mark;
  const auto res = Get("/g/r", Bearer(TokenFor(kAlice)));
  ASSERT_EQ(res.result_int(), 200);
  EXPECT_EQ(seen_.userID, kAlice);
  // The authentication step also stores the time it admitted the request.
  EXPECT_TRUE(seen_.hasAuthTime);
  ASSERT_NE(seen_.info, nullptr);
  EXPECT_EQ(seen_.info->UserID, kAlice);
  EXPECT_EQ(seen_.info->Username, "alice");
  // Role names keep the record's order, and Roles holds the same list.
  EXPECT_EQ(seen_.info->RoleNames, (std::vector<std::string>{"editor", "viewer"}));
  EXPECT_EQ(seen_.info->Roles, seen_.info->RoleNames);
  EXPECT_EQ(seen_.info->Permissions,
            (std::unordered_set<std::string>{"user:read", "user:update", "role:read"}));
  EXPECT_NE(mark.Since("info").find("[AUTH] User " + kAlice +
                                    " authenticated successfully from IP 10.1.2.3"),
            std::string::npos);
  EXPECT_NE(mark.Since("debug").find("[AUTH_CACHE] User info for " + kAlice +
                                     " cached with 3 permissions"),
            std::string::npos);
  // The service ran on a worker thread, with the request's deadline.
  EXPECT_NE(service_->loadThread, seen_.thread);
  EXPECT_TRUE(service_->sawDeadline);
}

TEST_F(AuthTest, RecordIsCachedForFifteenMinutes) {
  const std::string token = Bearer(TokenFor(kAlice));
  ASSERT_EQ(Get("/g/r", token).result_int(), 200);
  EXPECT_EQ(service_->loads, 1);
  const auto first = seen_.info;
  // The cached entry under userinfo: plus the user ID is the same shared object the route saw.
  EXPECT_EQ(cache_->GetAs<middleware::CachedUserInfo>("userinfo:" + kAlice), first);

  authtest::LogMark mark;
  ASSERT_EQ(Get("/g/r", token).result_int(), 200);
  EXPECT_EQ(service_->loads, 1) << "a cached record needs no service call";
  EXPECT_EQ(seen_.info, first) << "the record is shared, not copied";
  EXPECT_NE(mark.Since("debug").find("[AUTH_CACHE] User info for " + kAlice + " found in cache"),
            std::string::npos);

  // Moving cache time 899 seconds ahead stays inside the 900-second lifetime; 901 seconds passes
  // it and forces a second load.
  skew_ = std::chrono::nanoseconds(std::chrono::seconds(899)).count();
  ASSERT_EQ(Get("/g/r", token).result_int(), 200);
  EXPECT_EQ(service_->loads, 1);
  skew_ = std::chrono::nanoseconds(std::chrono::seconds(901)).count();
  ASSERT_EQ(Get("/g/r", token).result_int(), 200);
  EXPECT_EQ(service_->loads, 2) << "lapsed after 900 seconds";
}

TEST_F(AuthTest, InvalidationDropsRecordsSoChangesTakeEffectAtOnce) {
  const std::string alice = Bearer(TokenFor(kAlice)), bob = Bearer(TokenFor(kBob));
  // Alice lacks user:delete. These two requests load and cache both users, hence two loads.
  ASSERT_EQ(Get("/g/delete", alice).result_int(), 403);
  ASSERT_EQ(Get("/g/r", bob).result_int(), 200);
  EXPECT_EQ(service_->loads, 2);

  // A role change through the service: the user's record is dropped and reloaded.
  service_->users[kAlice] = MakeUser(kAlice, "alice", {{"remover", {"user:delete"}}});
  {
    authtest::LogMark mark;
    // Calls the invalidator the middleware registered with the service, as the service would after
    // changing a user's roles.
    service_->invalidator->InvalidateUserPermissions(kAlice);
    EXPECT_NE(
        mark.Since("info").find("[AUTH_CACHE] User info cache invalidated for user " + kAlice),
        std::string::npos);
  }
  // Alice is reloaded with the new role and now holds user:delete, making a third load.
  EXPECT_EQ(Get("/g/delete", alice).result_int(), 200);
  EXPECT_EQ(service_->loads, 3);
  EXPECT_EQ(Get("/g/r", bob).result_int(), 200);
  EXPECT_EQ(service_->loads, 3) << "other users keep their records";

  // Role permissions changed for everybody: every record goes.
  cache_->Set("unrelated", std::string("kept"), std::chrono::seconds(0));
  {
    authtest::LogMark mark;
    service_->invalidator->InvalidateAllUserPermissions();
    EXPECT_NE(mark.Since("info").find("[AUTH_CACHE] All user info caches invalidation requested"),
              std::string::npos);
  }
  EXPECT_EQ(cache_->Get("userinfo:" + kAlice), std::nullopt);
  EXPECT_EQ(cache_->Get("userinfo:" + kBob), std::nullopt);
  EXPECT_NE(cache_->Get("unrelated"), std::nullopt);
  EXPECT_EQ(Get("/g/r", alice).result_int(), 200);
  EXPECT_EQ(Get("/g/r", bob).result_int(), 200);
  // Both users were reloaded, taking the count from 3 to 5.
  EXPECT_EQ(service_->loads, 5);

  // A deleted user's token stops working once the record is dropped.
  service_->users.erase(kBob);
  service_->invalidator->InvalidateUserPermissions(kBob);
  // With the record dropped and the user gone from the service, the lookup fails and the token is
  // refused.
  EXPECT_EQ(Get("/g/r", bob).result_int(), 401);
}

TEST_F(AuthTest, PublicLookupUsesTheSameCache) {
  // The lookup fills the same cache the authentication step reads, so the request below needs no
  // second load.
  auto info = auth_->GetCachedUserInfo(util::Ctx::Background(), kAlice);
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)->Username, "alice");
  EXPECT_EQ(service_->loads, 1);
  ASSERT_EQ(Get("/g/r", Bearer(TokenFor(kAlice))).result_int(), 200);
  EXPECT_EQ(service_->loads, 1);
  auto missing = auth_->GetCachedUserInfo(util::Ctx::Background(), "no-such-user-id");
  ASSERT_FALSE(missing);
  // The service's error message comes back unchanged.
  EXPECT_EQ(missing.error().message, "record not found");
}

TEST_F(AuthTest, PermissionDecisions) {
  // Six distinct IDs, one per case, so no case reuses another case's cached record.
  const std::string ids[] = {
      "00000000-0000-4000-8000-000000000001", "00000000-0000-4000-8000-000000000002",
      "00000000-0000-4000-8000-000000000003", "00000000-0000-4000-8000-000000000004",
      "00000000-0000-4000-8000-000000000005", "00000000-0000-4000-8000-000000000006"};
  struct Case {
    const char* name;
    std::vector<authtest::RoleSpec> roles;
    bool mayRead;
    bool mayDelete;
  };
  // Only the exact names Admin and Super Admin bypass checks, from any position in the role list.
  // Other spellings fall back to their permission list, so lower-case admin may read through
  // user:read but cannot delete, and ADMIN with no permissions can do neither.
  const Case cases[] = {
      {"Admin bypasses every check", {{"Admin", {}}}, true, true},
      {"Super Admin bypasses every check", {{"viewer", {}}, {"Super Admin", {}}}, true, true},
      {"lower-case admin gets no bypass", {{"admin", {"user:read"}}}, true, false},
      {"ADMIN gets no bypass", {{"ADMIN", {}}}, false, false},
      {"holder of the permission", {{"cleaner", {"user:delete"}}}, false, true},
      {"no roles", {}, false, false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& tc = cases[i];
    SCOPED_TRACE(tc.name);
    service_->users[ids[i]] = MakeUser(ids[i], "user" + std::to_string(i), tc.roles);
    const std::string token = Bearer(TokenFor(ids[i]));
    authtest::LogMark mark;
    const auto read = Get("/g/read", token);
    EXPECT_EQ(read.result_int(), tc.mayRead ? 200 : 403);
    if (tc.mayRead) {
      EXPECT_NE(mark.Since("debug").find("[AUTH] Permission granted: user " + ids[i] +
                                         " has permission user:read"),
                std::string::npos);
    } else {
      EXPECT_EQ(read.body(), errorBody("Forbidden"));
      EXPECT_NE(mark.Since("warn").find("[AUTH] Permission denied: user " + ids[i] +
                                        " lacks permission user:read, IP 10.1.2.3"),
                std::string::npos);
    }
    EXPECT_EQ(Get("/g/delete", token).result_int(), tc.mayDelete ? 200 : 403);
  }
}

TEST_F(AuthTest, PermissionStepWithoutAuthenticationOrRequirement) {
  {
    authtest::LogMark mark;
    // /unauthenticated has no authentication step, so even a valid token leaves no user ID and the
    // permission step refuses with 401.
    const auto res = Get("/unauthenticated", Bearer(TokenFor(kBob)));
    EXPECT_EQ(res.result_int(), 401);
    EXPECT_EQ(res.body(), errorBody("Unauthorized"));
    EXPECT_FALSE(seen_.reached);
    EXPECT_NE(
        mark.Since("error").find("Permission check failed: no user ID in context from IP 10.1.2.3"),
        std::string::npos);
  }
  {
    authtest::LogMark mark;
    const auto res = Get("/g/empty", Bearer(TokenFor(kBob)));
    // An empty requirement is treated as a server-side fault and gets 500 rather than a refusal.
    EXPECT_EQ(res.result_int(), 500);
    EXPECT_EQ(res.body(), errorBody("Internal server error"));
    EXPECT_NE(mark.Since("error").find("Permission check failed: empty permission requirement"),
              std::string::npos);
  }
  // A user ID without a record among the request values.
  http::Server s;
  // Sets a user ID but puts a string where the user record would go, so the permission step finds
  // no usable record and refuses.
  s.Use([](http::Context& c) -> http::Awaitable<util::Status> {
    c.Locals("userID", std::string(kAlice));
    c.Locals("userInfo", std::string("not a record"));
    co_return co_await c.Next();
  });
  s.Get("/p",
        {auth_->HasPermission("user:read"),
         [](http::Context& c) -> http::Awaitable<util::Status> { co_return c.SendString("ok"); }});
  authtest::LogMark mark;
  const auto res = s.Perform(MakeRequest("GET", "/p"), kIP);
  EXPECT_EQ(res.result_int(), 401);
  EXPECT_EQ(res.body(), errorBody("Unauthorized"));
  EXPECT_NE(mark.Since("error").find(
                "Permission check failed: no cached user info in context from IP 10.1.2.3"),
            std::string::npos);
}

TEST_F(AuthTest, HttpsRedirect) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    const char* location;  // empty: passed on
  };
  // Any of three forwarding headers can show HTTPS. Loopback hosts without a port pass on plain
  // HTTP, but localhost:3000 is redirected. The first X-Forwarded-Host entry, with its port,
  // becomes the redirect host, and the path and raw query are kept as sent.
  const Case cases[] = {
      {"forwarded https", {{"X-Forwarded-Proto", "https"}}, ""},
      {"forwarded protocol https", {{"X-Forwarded-Protocol", "https"}}, ""},
      {"forwarded ssl", {{"X-Forwarded-Ssl", "on"}}, ""},
      {"plain public host", {}, "https://example.com/https?a=1&b=%20"},
      {"forwarded http", {{"X-Forwarded-Proto", "http"}}, "https://example.com/https?a=1&b=%20"},
      {"loopback name", {{"Host", "localhost"}}, ""},
      {"loopback address", {{"Host", "127.0.0.1"}}, ""},
      {"loopback with port",
       {{"Host", "localhost:3000"}},
       "https://localhost:3000/https?a=1&b=%20"},
      {"forwarded host first entry",
       {{"X-Forwarded-Host", "public.example:8443, inner.local"}},
       "https://public.example:8443/https?a=1&b=%20"},
      {"forwarded loopback host", {{"X-Forwarded-Host", "localhost"}}, ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const auto res = Perform(MakeRequest("GET", "/https?a=1&b=%20", tc.headers));
    if (*tc.location == '\0') {
      EXPECT_EQ(res.result_int(), 200);
      EXPECT_TRUE(seen_.reached);
    } else {
      // A permanent redirect ends the chain before the route runs.
      EXPECT_EQ(res.result_int(), 301);
      EXPECT_EQ(res[http::bhttp::field::location], tc.location);
      EXPECT_FALSE(seen_.reached);
    }
  }
}

TEST_F(AuthTest, AuthRateLimitAdmitsFiveAttemptsPerAddressAndAgent) {
  // Five POSTs from one address and agent are admitted; the sixth is refused with 429.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Perform(MakeRequest("POST", "/login")).result_int(), 200);
  const auto refused = Perform(MakeRequest("POST", "/login"));
  EXPECT_EQ(refused.result_int(), 429);
  EXPECT_EQ(Perform(MakeRequest("POST", "/login"), "10.9.9.9").result_int(), 200)
      << "another address has its own count";
  // One key per address used, since both requests carried the same agent.
  EXPECT_EQ(auth_->Limiter()->KeyCount(), 2u);
}

// Checks the cache-based decision on its own. Permissions must match exactly, including case and
// length. A bypass role added anywhere in RoleNames then grants every permission.
TEST(HasPermissionFromCache, BypassRolesThenPermissionSet) {
  middleware::CachedUserInfo info;
  info.RoleNames = {"editor"};
  info.Permissions = {"user:read"};
  EXPECT_TRUE(middleware::hasPermissionFromCache(info, "user:read"));
  EXPECT_FALSE(middleware::hasPermissionFromCache(info, "user:rea"));
  EXPECT_FALSE(middleware::hasPermissionFromCache(info, "USER:READ"));
  info.RoleNames.push_back("Super Admin");
  EXPECT_TRUE(middleware::hasPermissionFromCache(info, "anything:at-all"));
}

}  // namespace
