// The membership endpoints in-process, over a fake service: routes, decoding, answers
// and the mapping of service failures to statuses.
#include "controller/membership_controller.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "http/server.hpp"
#include "unit/middleware/test_support.hpp"
#include "util/logging.hpp"

using authtest::Bearer;
using authtest::MakeRequest;
using authtest::MakeUser;
using authtest::TokenFor;

namespace {

// Because the pointer is initialised at namespace scope, the environment is registered with gtest
// during static initialisation, before any test in this file runs.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new authtest::Environment);

// kAdmin holds the "Admin" role, kPlain a "viewer" role with only "server:view", and kTarget is
// the user that the endpoints act on.
const std::string kAdmin = "aaaaaaaa-0000-4000-8000-000000000001";
const std::string kPlain = "aaaaaaaa-0000-4000-8000-000000000002";
const std::string kTarget = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

// Records each call and answers from what the test set. The base class is built
// without a repository: every operation used here is overridden.
class FakeService : public service::MembershipService {
 public:
  // Seeds the three users, with each role given as a name and its permission list; the base class
  // gets a null repository.
  FakeService() : MembershipService(nullptr, options()) {
    users[kAdmin] = MakeUser(kAdmin, "boss", {{"Admin", {}}});
    users[kPlain] = MakeUser(kPlain, "plain", {{"viewer", {"server:view"}}});
    users[kTarget] = MakeUser(kTarget, "target", {{"viewer", {}}});
  }

  // Options handed to the base constructor: a password cost of 4 and a hash pool of one thread.
  static service::MembershipServiceOptions options() {
    service::MembershipServiceOptions o;
    o.passwordCost = 4;
    o.hashPool = service::NewHashPool(1);
    return o;
  }

  // The next administration call fails with this error.
  std::optional<util::Error> failure;
  // Read only by SetupInitialData and never cleared, unlike failure, which take() empties after
  // one use.
  std::optional<util::Error> setupFailure;
  std::map<std::string, model::User> users;
  std::vector<std::string> calls;  // "Op arg arg ..."
  // A copy of the last request UpdateUser received; it is stored before any armed failure is
  // taken, so it is set even when the call fails.
  std::optional<service::UpdateUserRequest> lastUpdate;
  // Starts true, so a test sees false only after SetupInitialData has run with a context that has
  // no deadline.
  bool setupHadDeadline = true;

  // Records itself before checking setupFailure, so it is always the first entry in calls, even
  // when setup fails.
  util::Status SetupInitialData(const util::Ctx& ctx) override {
    setupHadDeadline = ctx.Deadline().has_value();
    record("SetupInitialData");
    if (setupFailure) return util::Fail(*setupFailure);
    return util::Ok();
  }
  util::Result<std::string> Login(const util::Ctx&, std::string_view u,
                                  std::string_view p) override {
    record("Login", {u, p});
    if (auto f = take()) return util::Fail(*f);
    return std::string("signed.token.text");
  }
  // The created user always gets kTarget's ID. Resetting its one role's Permissions is what makes
  // the response show "permissions":null.
  util::Result<model::User> CreateUser(const util::Ctx&, std::string_view u, std::string_view p,
                                       std::string_view role) override {
    record("CreateUser", {u, p, role});
    if (auto f = take()) return util::Fail(*f);
    model::User user = MakeUser(kTarget, std::string(u), {{std::string(role), {}}});
    (*user.Roles)[0].Permissions.reset();
    return user;
  }
  // Copies every seeded user in the map's key order.
  util::Result<std::vector<model::User>> ListUsers(const util::Ctx&) override {
    record("ListUsers");
    if (auto f = take()) return util::Fail(*f);
    std::vector<model::User> out;
    for (auto& [id, u] : users) out.push_back(u);
    return out;
  }
  util::Result<std::vector<model::Role>> GetAllRoles(const util::Ctx&) override {
    record("GetAllRoles");
    if (auto f = take()) return util::Fail(*f);
    model::Role a, b;
    a.Name = "Admin";
    b.Name = "Manager";
    return std::vector<model::Role>{a, b};
  }
  // Goes through find, so the returned roles carry no permissions.
  util::Result<model::User> GetUser(const util::Ctx&, std::string_view id) override {
    record("GetUser", {id});
    if (auto f = take()) return util::Fail(*f);
    return find(id);
  }
  // Every lookup goes through GetUserWithPermissions.
  std::shared_ptr<const model::User> PeekUserWithPermissions(std::string_view) const override {
    return nullptr;
  }
  // Neither records a call nor takes the armed failure, so a failure meant for the controller's
  // operation is not spent on this lookup. Roles keep their permissions here, unlike in find.
  util::Result<model::User> GetUserWithPermissions(const util::Ctx&, std::string_view id) override {
    std::lock_guard lock(mu_);
    auto it = users.find(std::string(id));
    if (it == users.end()) return util::Fail("record not found", util::ErrorKind::kNotFound);
    return it->second;
  }
  util::Status DeleteUser(const util::Ctx&, std::string_view id) override {
    record("DeleteUser", {id});
    if (auto f = take()) return util::Fail(*f);
    return util::Ok();
  }
  // The request is saved before the failure check, so a test can inspect what was sent even when
  // the update is refused.
  util::Result<model::User> UpdateUser(const util::Ctx&, std::string_view id,
                                       const service::UpdateUserRequest& req) override {
    record("UpdateUser", {id});
    lastUpdate = req;
    if (auto f = take()) return util::Fail(*f);
    return find(id);
  }

  // Returns a copy taken under the lock, so the caller never reads the vector while a handler
  // appends to it.
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls;
  }

 private:
  // Appends a space before each argument. For example, "Login" with "a" and "b" becomes "Login a
  // b", and an empty username and password still add their spaces and give "Login  ".
  void record(std::string op, std::initializer_list<std::string_view> args = {}) {
    std::lock_guard lock(mu_);
    for (auto a : args) (op += ' ') += a;
    calls.push_back(std::move(op));
  }
  // Reads and clears the armed failure in one locked step, so exactly one service call fails per
  // arming.
  std::optional<util::Error> take() {
    std::lock_guard lock(mu_);
    return std::exchange(failure, std::nullopt);
  }
  // Copies the stored user and drops every role's permissions; an unknown ID gives kNotFound with
  // "user not found".
  util::Result<model::User> find(std::string_view id) {
    std::lock_guard lock(mu_);
    auto it = users.find(std::string(id));
    if (it == users.end()) return util::Fail("user not found", util::ErrorKind::kNotFound);
    model::User u = it->second;
    for (auto& r : *u.Roles) r.Permissions.reset();
    return u;
  }
  // Locked by record, take, find, Calls and GetUserWithPermissions; tests set the public fields
  // directly between requests.
  std::mutex mu_;
};

class MembershipControllerTest : public ::testing::Test {
 protected:
  // The auth and membership groups must exist before NewMembershipController, which runs
  // SetupInitialData and then registers its routes on them. If construction fails, controller_
  // stays null.
  MembershipControllerTest()
      : service_(std::make_shared<FakeService>()),
        cache_(std::make_shared<util::InMemoryCache>()),
        auth_(middleware::NewAuthMiddleware(service_, cache_)) {
    http::Group v1 = server_.MakeGroup("/api/v1");
    groups_.Auth = v1.MakeGroup("/auth");
    groups_.Users = v1.MakeGroup("/membership");
    auto made = controller::NewMembershipController(service_, auth_, groups_);
    EXPECT_TRUE(made);
    if (made) controller_ = *made;
    // Mounts GetMe outside the authenticated groups, so the handler can be called with no user in
    // the request context.
    server_.Get("/bare/me", {[this](http::Context& c) { return controller_->GetMe(c); }});
  }

  http::Response Call(const std::string& method, const std::string& target,
                      const std::string& caller = kAdmin, std::string body = {}) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!caller.empty()) headers.emplace_back("Authorization", Bearer(TokenFor(caller)));
    return server_.Perform(MakeRequest(method, target, headers, std::move(body)), "10.1.2.3");
  }
  // The service operations called after the constructor's setup.
  std::vector<std::string> Calls() {
    // The first recorded entry is always SetupInitialData from the fixture's construction, and it
    // is dropped here.
    auto calls = service_->Calls();
    calls.erase(calls.begin());
    return calls;
  }

  std::shared_ptr<FakeService> service_;
  std::shared_ptr<util::InMemoryCache> cache_;
  std::shared_ptr<middleware::AuthMiddleware> auth_;
  http::Server server_;
  controller::RouteGroups groups_;
  std::shared_ptr<controller::MembershipController> controller_;
};

std::string errorBody(const std::string& message, int code, const std::string& method,
                      const std::string& path) {
  return "{\"error\":\"" + message + "\",\"code\":" + std::to_string(code) +
         ",\"details\":{\"ip\":\"10.1.2.3\",\"method\":\"" + method + "\",\"path\":\"" + path +
         "\"}}";
}

// The login route comes first. The USE entry, which is the middleware on the membership group,
// precedes every membership route, and /auth/me is registered after them.
TEST_F(MembershipControllerTest, SetsUpInitialDataWithoutDeadlineThenRegistersRoutesInOrder) {
  EXPECT_EQ(service_->Calls().front(), "SetupInitialData");
  EXPECT_FALSE(service_->setupHadDeadline);
  std::vector<std::string> routes;
  for (const auto& r : server_.Routes()) routes.push_back(r.method + " " + r.path);
  const std::vector<std::string> expected = {
      "POST /api/v1/auth/login",      "USE /api/v1/membership",
      "POST /api/v1/membership/",     "GET /api/v1/membership/",
      "GET /api/v1/membership/roles", "GET /api/v1/membership/:id",
      "PUT /api/v1/membership/:id",   "DELETE /api/v1/membership/:id",
      "GET /api/v1/auth/me",          "GET /bare/me"};
  EXPECT_EQ(routes, expected);
}

// When setup fails, NewMembershipController throws PanicError with the prefix "failed to setup
// initial data: ", writes a [FATAL] line to the error log, and leaves the server with no routes.
TEST(MembershipControllerSetup, FailedSetupPanicsAndRegistersNothing) {
  auto service = std::make_shared<FakeService>();
  service->setupFailure = util::Error("permission seed refused", util::ErrorKind::kValidation);
  auto auth = middleware::NewAuthMiddleware(service, std::make_shared<util::InMemoryCache>());
  http::Server server;
  http::Group v1 = server.MakeGroup("/api/v1");
  controller::RouteGroups groups;
  groups.Auth = v1.MakeGroup("/auth");
  groups.Users = v1.MakeGroup("/membership");
  try {
    (void)controller::NewMembershipController(service, auth, groups);
    ADD_FAILURE() << "no panic";
  } catch (const logging::PanicError& e) {
    EXPECT_STREQ(e.what(), "failed to setup initial data: permission seed refused");
  }
  EXPECT_TRUE(server.Routes().empty());
  EXPECT_NE(authtest::ReadLog("error").find(
                "[FATAL] failed to setup initial data: permission seed refused"),
            std::string::npos);

  // setupFailure is still armed here, yet empty groups give a failed result without a panic, so
  // the groups are checked before setup runs.
  controller::RouteGroups none;
  EXPECT_FALSE(controller::NewMembershipController(service, auth, none));
}

TEST_F(MembershipControllerTest, SuccessfulAnswers) {
  // No caller token, because log-in is open. "Username" folds to username and the unknown
  // "ignored" array is skipped.
  const auto login = Call("POST", "/api/v1/auth/login", "",
                          R"({"Username":"boss","password":"pw","ignored":[1]})");
  EXPECT_EQ(login.result_int(), 200);
  EXPECT_EQ(login.body(), R"({"token":"signed.token.text"})");
  EXPECT_EQ(login[http::bhttp::field::content_type], "application/json");

  const auto created = Call("POST", "/api/v1/membership", kAdmin,
                            R"({"username":"newbie","password":"Pw1!xxxxxx","ROLE":"Manager"})");
  EXPECT_EQ(created.result_int(), 200);
  EXPECT_NE(created.body().find("\"username\":\"newbie\""), std::string::npos);
  // Null, because CreateUser reset the role's permissions.
  EXPECT_NE(created.body().find("\"permissions\":null"), std::string::npos);

  const auto list = Call("GET", "/api/v1/membership", kAdmin);
  EXPECT_EQ(list.result_int(), 200);
  EXPECT_EQ(list.body().front(), '[');
  const auto roles = Call("GET", "/api/v1/membership/roles", kAdmin);
  EXPECT_EQ(roles.result_int(), 200);
  EXPECT_NE(roles.body().find("\"name\":\"Manager\""), std::string::npos);

  // An upper-case ID in braces is accepted, and the body carries the lower-case kTarget.
  const auto one = Call("GET", "/api/v1/membership/{0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D}", kAdmin);
  EXPECT_EQ(one.result_int(), 200);
  EXPECT_NE(one.body().find("\"id\":\"" + kTarget + "\""), std::string::npos);

  // The urn:uuid form is accepted, "roleid" folds to the roleId field, and a null password reaches
  // the service as absent.
  const auto updated = Call("PUT", "/api/v1/membership/urn:uuid:" + kTarget, kAdmin,
                            R"({"username":"renamed","password":null,"roleid":"r-1"})");
  EXPECT_EQ(updated.result_int(), 200);
  ASSERT_TRUE(service_->lastUpdate);
  EXPECT_EQ(service_->lastUpdate->Username, "renamed");
  EXPECT_EQ(service_->lastUpdate->Password, std::nullopt) << "null counts as absent";
  EXPECT_EQ(service_->lastUpdate->RoleID, "r-1");

  const auto deleted = Call("DELETE", "/api/v1/membership/" + kTarget, kAdmin);
  EXPECT_EQ(deleted.result_int(), 204);
  EXPECT_EQ(deleted.body(), "");

  const auto me = Call("GET", "/api/v1/auth/me", kPlain);
  EXPECT_EQ(me.result_int(), 200);
  // The profile shows roles with permissions, which only GetUserWithPermissions supplies, and must
  // not contain the text "secret-hash".
  EXPECT_NE(me.body().find("\"permissions\":[{"), std::string::npos) << "roles with permissions";
  EXPECT_EQ(me.body().find("secret-hash"), std::string::npos);

  // GetMe does not appear because it reads through GetUserWithPermissions, which records nothing.
  EXPECT_EQ(Calls(),
            (std::vector<std::string>{"Login boss pw", "CreateUser newbie Pw1!xxxxxx Manager",
                                      "ListUsers", "GetAllRoles", "GetUser " + kTarget,
                                      "UpdateUser " + kTarget, "DeleteUser " + kTarget}));
}

// lateValidation is a validation error caused by a deadline; its expected 500 shows that the
// cause, not only the outer kind, decides the status.
TEST_F(MembershipControllerTest, ServiceFailuresMapToStatuses) {
  util::Error lateValidation("password too short", util::ErrorKind::kValidation);
  lateValidation.cause =
      std::make_shared<const util::Error>("context deadline exceeded", util::ErrorKind::kDeadline);
  struct Failure {
    util::Error err;
    int status;
    std::string message;
  };
  // Validation maps to 400, not found to 404 with the fixed text "User not found", forbidden to
  // 403 and conflict to 409. Database, deadline and kindless errors map to 500.
  const Failure failures[] = {
      {util::Error("password must be at least 8 characters long", util::ErrorKind::kValidation),
       400, "password must be at least 8 characters long"},
      {util::Error("role not found", util::ErrorKind::kValidation), 400, "role not found"},
      {util::Error("invalid role ID format", util::ErrorKind::kValidation), 400,
       "invalid role ID format"},
      {util::Error("user not found", util::ErrorKind::kNotFound), 404, "User not found"},
      {util::Error("cannot delete Super Admin user", util::ErrorKind::kForbidden), 403,
       "cannot delete Super Admin user"},
      {util::Error("username already exists", util::ErrorKind::kConflict), 409,
       "username already exists"},
      {util::Error("disk I/O error", util::ErrorKind::kDatabase), 500, "Internal server error"},
      {util::Error("context deadline exceeded", util::ErrorKind::kDeadline), 500,
       "Internal server error"},
      {lateValidation, 500, "Internal server error"},
      {util::Error("something broke"), 500, "Internal server error"},
  };
  struct Route {
    std::string method, path, body;
  };
  const Route routes[] = {
      {"POST", "/api/v1/membership", R"({"username":"x","password":"y","role":"z"})"},
      {"GET", "/api/v1/membership", ""},
      {"GET", "/api/v1/membership/roles", ""},
      {"PUT", "/api/v1/membership/" + kTarget, R"({"username":"x"})"},
      {"DELETE", "/api/v1/membership/" + kTarget, ""},
  };
  for (const Route& route : routes) {
    for (const Failure& f : failures) {
      SCOPED_TRACE(route.method + " " + route.path + ": " + f.err.message);
      // The armed error is consumed by the request's first service call, so every route × failure
      // pair starts fresh.
      service_->failure = f.err;
      authtest::LogMark mark;
      const auto res = Call(route.method, route.path, kAdmin, route.body);
      EXPECT_EQ(res.result_int(), f.status);
      // A 500 answer has no details and hides the real text, which appears only in the error log
      // under [SERVICE]. Client errors instead log a CONTROLLER_ERROR entry that names a source
      // path.
      if (f.status == 500) {
        EXPECT_EQ(res.body(), R"({"error":"Internal server error","code":500})");
        EXPECT_NE(mark.Since("error").find("[SERVICE] " + f.err.message), std::string::npos)
            << "the real message is logged";
      } else {
        EXPECT_EQ(res.body(), errorBody(f.message, f.status, route.method, route.path));
        EXPECT_NE(mark.Since("error").find("] [CONTROLLER_ERROR [src/controller/"),
                  std::string::npos);
      }
    }
  }
}

// For a lookup by ID, not found and any other non-database kind (here validation) give 404, a
// database error gives 500, and an unknown ID reaches find's not-found result and gives 404.
TEST_F(MembershipControllerTest, LookupFailuresAreNotFoundUnlessTheLookupBroke) {
  const std::string path = "/api/v1/membership/" + kTarget;
  service_->failure = util::Error("record not found", util::ErrorKind::kNotFound);
  EXPECT_EQ(Call("GET", path).body(), errorBody("User not found", 404, "GET", path));
  service_->failure = util::Error("strange", util::ErrorKind::kValidation);
  EXPECT_EQ(Call("GET", path).result_int(), 404);
  service_->failure = util::Error("database is locked", util::ErrorKind::kDatabase);
  EXPECT_EQ(Call("GET", path).body(), R"({"error":"Internal server error","code":500})");
  const auto unknown = Call("GET", "/api/v1/membership/99999999-9999-4999-8999-999999999999");
  EXPECT_EQ(unknown.result_int(), 404);
}

TEST_F(MembershipControllerTest, LoginFailuresAre401WithTheMessage) {
  service_->failure = util::Error("invalid credentials", util::ErrorKind::kUnauthorized);
  const auto res = Call("POST", "/api/v1/auth/login", "", R"({"username":"a","password":"b"})");
  EXPECT_EQ(res.body(), errorBody("invalid credentials", 401, "POST", "/api/v1/auth/login"));
  // A kindless error whose text is token::kMissingSecretText still answers 401.
  service_->failure = util::Error(std::string(token::kMissingSecretText));
  EXPECT_EQ(Call("POST", "/api/v1/auth/login", "", "{}").result_int(), 401);
}

TEST_F(MembershipControllerTest, BadInputIsRefusedBeforeTheService) {
  struct Case {
    std::string method, path, body;
    int status;
    std::string message;  // empty: any
  };
  const std::string base = "/api/v1/membership/";
  // "roles" is refused as an ID for PUT and DELETE, since only GET has a roles route. An opening
  // encoded brace without its closing one is refused.
  const Case cases[] = {
      {"POST", "/api/v1/auth/login", "not json", 400, ""},
      {"POST", "/api/v1/auth/login", "[]", 400, "request body must be a JSON object"},
      {"POST", "/api/v1/membership", R"({"username":5})", 400,
       R"(cannot decode field \"username\": expected a string, got number)"},
      {"POST", "/api/v1/membership", "{\"role\":\"\xff\"}", 400, ""},
      {"GET", base + "not-a-uuid", "", 400, "invalid user ID format"},
      {"GET", base + kTarget + "0", "", 400, "invalid user ID format"},
      {"PUT", base + "roles", "not json", 400, "invalid user ID format"},
      {"PUT", base + kTarget, "not json", 400, ""},
      {"PUT", base + kTarget, R"({"roleId":["x"]})", 400, ""},
      {"DELETE", base + "roles", "", 400, "invalid user ID format"},
      {"DELETE", base + "%7B" + kTarget, "", 400, "invalid user ID format"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.path + " " + tc.body);
    authtest::LogMark mark;
    const auto res = Call(tc.method, tc.path, kAdmin, tc.body);
    EXPECT_EQ(res.result_int(), tc.status);
    if (!tc.message.empty()) {
      EXPECT_EQ(res.body(), errorBody(tc.message, tc.status, tc.method, tc.path));
    }
    const std::string log = mark.Since("error");
    // A bad ID is logged under the UUID validation tag; every other refusal is logged under
    // [PARSING].
    const bool uuid = tc.message == "invalid user ID format";
    EXPECT_NE(log.find(uuid ? "[UUID_VALIDATION|user ID] invalid user ID format" : "[PARSING] "),
              std::string::npos)
        << log;
  }
  // An empty list proves that every refusal happened before any service call.
  EXPECT_TRUE(Calls().empty());
}

TEST_F(MembershipControllerTest, PermissionStepsGuardEachRoute) {
  // The DELETE on "roles" shows that the ID route still demands its permission before the ID is
  // parsed.
  const std::pair<std::string, std::string> routes[] = {
      {"POST", "/api/v1/membership"},           {"GET", "/api/v1/membership"},
      {"GET", "/api/v1/membership/roles"},      {"GET", "/api/v1/membership/" + kTarget},
      {"PUT", "/api/v1/membership/" + kTarget}, {"DELETE", "/api/v1/membership/" + kTarget},
      {"DELETE", "/api/v1/membership/roles"},
  };
  for (const auto& [method, path] : routes) {
    // POST and PUT get "{}" so that a body is present; the permission step refuses the request
    // before decoding anyway.
    const auto res = Call(method, path, kPlain, method == "GET" || method == "DELETE" ? "" : "{}");
    EXPECT_EQ(res.result_int(), 403) << method << " " << path;
    EXPECT_EQ(res.body(), R"({"error":"Forbidden"})");
    const auto anonymous =
        Call(method, path, "", method == "GET" || method == "DELETE" ? "" : "{}");
    EXPECT_EQ(anonymous.result_int(), 401) << method << " " << path;
  }
  EXPECT_EQ(Call("GET", "/api/v1/membership/nothing/here", "").result_int(), 401)
      << "the whole group is authenticated";
  EXPECT_EQ(Call("POST", "/api/v1/auth/login", "", "{}").result_int(), 200) << "log-in is open";
  // Only the open log-in reached the service; its two empty arguments leave two spaces.
  EXPECT_EQ(Calls(), std::vector<std::string>{"Login  "});
}

TEST_F(MembershipControllerTest, ProfileNeedsTheAuthenticatedUser) {
  // The token is valid, but /bare/me has no auth middleware, so GetMe finds no user ID in the
  // context and answers 401 with details.
  const auto res = Call("GET", "/bare/me", kAdmin);
  EXPECT_EQ(res.body(),
            errorBody("unauthorized: user ID not found in context", 401, "GET", "/bare/me"));
  EXPECT_EQ(Call("GET", "/api/v1/auth/me", "").result_int(), 401);
}

}  // namespace
