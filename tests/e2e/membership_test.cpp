// The membership API end to end: log-in, the caller's profile, user administration under
// permissions, bearer-token checks and the answers to bad input, over the real binary.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "harness.hpp"

using e2e::HttpResponse;
using e2e::Request;
using e2e::ServerProcess;
using Json = nlohmann::json;

namespace {

// The harness's defaults for the server's environment.
constexpr const char* kSecret = "e2e-test-secret-0123456789abcdef0123456789";
constexpr const char* kAdminPassword = "Adm1n!Passw0rd";
constexpr const char* kUserPassword = "Str0ng!Passw0rd";

// Base64url without padding: each full group of 3 bytes gives 4 characters, and a trailing 1 or 2
// bytes give 2 or 3 characters. A 5-byte input gives 4 + 3 = 7 characters.
std::string base64Url(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  if (i + 1 == bytes.size()) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (i + 2 == bytes.size()) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

// A token signed here with OpenSSL's HMAC, independently of the server's code.
std::string sign(const EVP_MD* md, std::string_view header, std::string_view payload,
                 std::string_view secret = kSecret) {
  // The signature covers exactly the encoded header, a dot and the encoded payload, and is
  // appended as the third dot-separated part.
  const std::string signing = base64Url(header) + "." + base64Url(payload);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(signing.data()), signing.size(), mac, &len);
  return signing + "." + base64Url(std::string_view(reinterpret_cast<const char*>(mac), len));
}

// Expiry is relative to now, so a negative `expiresIn` (as in -30) gives a token that has already
// expired. nbf and iat are set 5 seconds back so the token is already valid when the server checks
// it.
std::string claims(std::string_view userID, std::int64_t expiresIn) {
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  Json p = {{"userId", userID},      {"email", "x@example.com"},
            {"username", "x"},       {"roles", Json::array()},
            {"iss", "quill-server"}, {"exp", now + expiresIn},
            {"nbf", now - 5},        {"iat", now - 5}};
  return p.dump();
}

// Parses without exceptions: a body that is not JSON records a failure in the current test and
// comes back as a discarded value, so later lookups see no fields.
Json parse(const HttpResponse& r) {
  Json j = Json::parse(r.body, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << r.body;
  return j;
}

// One server for the suite: users made by one test carry names no other test uses.
class Membership : public ::testing::Test {
 protected:
  // The server has to exist before logging in, because LoginOrFail sends through server().
  static void SetUpTestSuite() {
    server_ = new ServerProcess();
    adminToken_ = new std::string(LoginOrFail("admin", kAdminPassword));
  }
  // Deleting the server object kills the child and removes its directory.
  static void TearDownTestSuite() {
    delete adminToken_;
    delete server_;
    adminToken_ = nullptr;
    server_ = nullptr;
  }
  static ServerProcess& server() { return *server_; }
  static const std::string& admin() { return *adminToken_; }

  // defaultHeaders stays on, so Render adds Host, User-Agent, Content-Type for a body and
  // Content-Length. The bearer header is added after any given headers; with no token none is
  // sent.
  static HttpResponse Call(const std::string& method, const std::string& path,
                           const std::optional<std::string>& token, const std::string& body = "",
                           std::vector<std::pair<std::string, std::string>> headers = {}) {
    Request r{.method = method, .path = path, .headers = std::move(headers), .body = body};
    if (token) r.headers.emplace_back("Authorization", "Bearer " + *token);
    return server().Send(r);
  }
  static HttpResponse Login(const std::string& username, const std::string& password) {
    return Call("POST", "/api/v1/auth/login", std::nullopt,
                Json{{"username", username}, {"password", password}}.dump());
  }
  // Returns an empty string when the answer has no token field, after recording a failure if the
  // status was not 200.
  static std::string LoginOrFail(const std::string& username, const std::string& password) {
    const auto res = Login(username, password);
    EXPECT_EQ(res.status, 200) << res.body;
    const Json j = Json::parse(res.body, nullptr, false);
    return j.is_object() && j.contains("token") ? j["token"].get<std::string>() : "";
  }
  // Creates a user through the API and returns its JSON form.
  static Json CreateUser(const std::string& username, const std::string& role,
                         const std::string& password = kUserPassword) {
    const auto res =
        Call("POST", "/api/v1/membership", admin(),
             Json{{"username", username}, {"password", password}, {"role", role}}.dump());
    EXPECT_EQ(res.status, 200) << res.body;
    return parse(res);
  }
  // Looks the role up by exact name; when it is missing it records a failure and returns an empty
  // identifier.
  static std::string RoleID(const std::string& name) {
    const Json roles = parse(Call("GET", "/api/v1/membership/roles", admin()));
    for (const auto& r : roles)
      if (r["name"] == name) return r["id"];
    ADD_FAILURE() << "no role " << name;
    return "";
  }
  static std::string MeID(const std::string& token) {
    return parse(Call("GET", "/api/v1/auth/me", token))["id"];
  }

  // Held as pointers so the process starts once in SetUpTestSuite and ends in TearDownTestSuite
  // instead of at static destruction.
  static ServerProcess* server_;
  static std::string* adminToken_;
};
ServerProcess* Membership::server_ = nullptr;
std::string* Membership::adminToken_ = nullptr;

// An error answer of the controllers: message, status and the request's details.
void expectError(const HttpResponse& res, int status, const std::string& message) {
  // Status and "code" must match. Answers below 500 must carry "details" and 500 and above must
  // not. The ASSERT returns early from this function when the body is not a JSON object.
  EXPECT_EQ(res.status, status) << res.body;
  const Json j = Json::parse(res.body, nullptr, false);
  ASSERT_TRUE(j.is_object()) << res.body;
  EXPECT_EQ(j.value("error", ""), message) << res.body;
  EXPECT_EQ(j.value("code", 0), status);
  if (status < 500) {
    EXPECT_TRUE(j.contains("details")) << res.body;
  } else {
    EXPECT_FALSE(j.contains("details")) << res.body;
  }
}

// A successful log-in answers with a single field, the token, in three dot-separated parts.
TEST_F(Membership, LogInAndReadOwnProfileWithPermissions) {
  const auto res = Login("admin", kAdminPassword);
  ASSERT_EQ(res.status, 200);
  const Json body = parse(res);
  ASSERT_TRUE(body.is_object());
  EXPECT_EQ(body.size(), 1u);
  const std::string token = body.value("token", "");
  EXPECT_EQ(std::count(token.begin(), token.end(), '.'), 2);

  const auto me = Call("GET", "/api/v1/auth/me", admin());
  ASSERT_EQ(me.status, 200);
  const Json user = parse(me);
  EXPECT_EQ(user["username"], "admin");
  EXPECT_FALSE(user.contains("passwordHash"));
  // Searches the raw body for "$2", so a hash stored under any field name would still fail the
  // test.
  EXPECT_EQ(me.body.find("$2"), std::string::npos) << "no hash in any form";
  ASSERT_TRUE(user["roles"].is_array());
  ASSERT_FALSE(user["roles"].empty());
  std::vector<std::string> permissions;
  for (const auto& role : user["roles"]) {
    ASSERT_TRUE(role["permissions"].is_array()) << role.dump();
    for (const auto& p : role["permissions"]) permissions.push_back(p["name"]);
  }
  EXPECT_NE(std::find(permissions.begin(), permissions.end(), "user:read"), permissions.end());

  // The same user read through the administration route: roles without permissions.
  const Json again =
      parse(Call("GET", "/api/v1/membership/" + user["id"].get<std::string>(), admin()));
  EXPECT_EQ(again["id"], user["id"]);
  // The administration route leaves every role's permissions null, while /me fills them in.
  for (const auto& role : again["roles"]) EXPECT_TRUE(role["permissions"].is_null());
}

// Another program writing the database file while the server runs.
void execElsewhere(const std::string& file, const std::string& sql) {
  // The busy timeout makes this connection wait up to 5 seconds for locks held by the running
  // server instead of failing with SQLITE_BUSY at once.
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &h), SQLITE_OK);
  sqlite3_busy_timeout(h, 5000);
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  // sqlite3_free accepts a null pointer, so this runs whether or not exec reported an error.
  sqlite3_free(err);
  sqlite3_close(h);
}

TEST_F(Membership, OwnProfileShowsChangesMadeOutsideTheServerAtOnce) {
  const std::string id = CreateUser("outsider", "user")["id"];
  const std::string token = LoginOrFail("outsider", kUserPassword);
  // Reads the profile twice before the outside change, so the read after it cannot be a first load
  // of the record.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(parse(Call("GET", "/api/v1/auth/me", token))["name"], "outsider");
  execElsewhere(server().dir() + "/app.db",
                "UPDATE users SET name = 'Changed Elsewhere' WHERE id = '" + id + "'");
  EXPECT_EQ(parse(Call("GET", "/api/v1/auth/me", token))["name"], "Changed Elsewhere");
}

// Wrong password, unknown user, the right name in capitals and empty fields all get the same 401
// and message.
TEST_F(Membership, LogInRefusals) {
  const auto wrong = Login("admin", "Wr0ng!Password");
  expectError(wrong, 401, "invalid credentials");
  expectError(Login("nobody-at-all", kAdminPassword), 401, "invalid credentials");
  expectError(Login("ADMIN", kAdminPassword), 401, "invalid credentials");
  expectError(Login("", ""), 401, "invalid credentials");

  const std::string notJson[] = {"not json",
                                 "[\"admin\"]",
                                 "\"admin\"",
                                 "{\"username\":",
                                 "{\"username\":1,\"password\":\"x\"}",
                                 "null"};
  // Each body that is not a JSON object with text fields is a 400; at least one of them must leave
  // a "[PARSING] " line in the error log.
  for (const auto& body : notJson) {
    const auto res = Call("POST", "/api/v1/auth/login", std::nullopt, body);
    EXPECT_EQ(res.status, 400) << body;
  }
  EXPECT_NE(server().Log("error").find("[PARSING] "), std::string::npos);
  // Letter case of the keys does not matter; unknown keys are ignored.
  const auto folded =
      Call("POST", "/api/v1/auth/login", std::nullopt,
           Json{{"UserName", "admin"}, {"PASSWORD", kAdminPassword}, {"extra", {1, 2}}}.dump());
  EXPECT_EQ(folded.status, 200) << folded.body;
}

TEST_F(Membership, ProtectedRoutesNeedAToken) {
  const std::pair<std::string, std::string> routes[] = {
      {"GET", "/api/v1/auth/me"},
      {"GET", "/api/v1/membership"},
      {"GET", "/api/v1/membership/roles"},
      {"DELETE", "/api/v1/membership/x"},
      {"GET", "/api/v1/membership/no/such/route"},
      {"PATCH", "/api/v1/membership"},
      {"GET", "/api/v1/api/"},
      {"GET", "/api/v1/api"},
  };
  // The unknown path and the PATCH with a body also get 401 here, so the token is checked before
  // routing; with a token the same path below is 404.
  for (const auto& [method, path] : routes) {
    const auto res = Call(method, path, std::nullopt, method == "PATCH" ? "{}" : "");
    EXPECT_EQ(res.status, 401) << method << " " << path;
    EXPECT_EQ(res.body, R"({"error":"Missing or malformed JWT"})") << method << " " << path;
  }
  // With a token an unknown path below the group is simply not found.
  EXPECT_EQ(Call("GET", "/api/v1/membership/no/such/route", admin()).status, 404);
  // Refusals are written as security lines on standard output.
  const std::string out = server().Stdout();
  bool found = false;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);)
    found |= line.rfind("[SECURITY] ", 0) == 0 && line.find(" GET 401 ") != std::string::npos &&
             line.ends_with(" /api/v1/auth/me");
  EXPECT_TRUE(found) << "no [SECURITY] line for the refused /me";
}

TEST_F(Membership, ApiProbeAnswersOkForAnyAuthenticatedUser) {
  // Both spellings, with and without the trailing slash, answer as plain text.
  for (const char* path : {"/api/v1/api/", "/api/v1/api"}) {
    const auto res = Call("GET", path, admin());
    EXPECT_EQ(res.status, 200) << path;
    EXPECT_EQ(res.body, "OK");
    EXPECT_EQ(res.Header("Content-Type"), "text/plain; charset=utf-8");
  }
  // A Manager, not only an administrator, gets the same answer.
  CreateUser("probe-user", "Manager");
  EXPECT_EQ(Call("GET", "/api/v1/api/", LoginOrFail("probe-user", kUserPassword)).body, "OK");
}

TEST_F(Membership, AuthorizationHeaderForms) {
  struct Case {
    std::string header;
    std::string error;
  };
  // Wrong scheme spelling, a double space, a missing token and extra text after it are
  // "malformed"; tokens of any length from 9 to 2049 and bytes that are not valid UTF-8 are
  // "invalid".
  const Case cases[] = {
      {"Bearer", "Missing or malformed JWT"},
      {"bearer " + admin(), "Missing or malformed JWT"},
      {"Bearer  " + admin(), "Missing or malformed JWT"},
      {"Basic YWRtaW46YWRtaW4=", "Missing or malformed JWT"},
      {"Bearer " + admin() + " more", "Missing or malformed JWT"},
      {"Bearer " + std::string(9, 'a'), "Invalid or expired JWT"},
      {"Bearer " + std::string(10, 'a'), "Invalid or expired JWT"},
      {"Bearer " + std::string(2048, 'a'), "Invalid or expired JWT"},
      {"Bearer " + std::string(2049, 'a'), "Invalid or expired JWT"},
      {"Bearer \x01\x02\x03\x04\x05\x06\x07\x08\x09\x0b", "Invalid or expired JWT"},
      {"Bearer \xc3\x28\xff\xfe\xfd.\xa0\xa1.\xe2\x82", "Invalid or expired JWT"},
  };
  for (const Case& tc : cases) {
    const auto res =
        Call("GET", "/api/v1/auth/me", std::nullopt, "", {{"Authorization", tc.header}});
    // Only the value carrying the control byte \x01 is expected to be refused with 400, before the
    // token is looked at; the body is compared only for 401 answers.
    EXPECT_EQ(res.status, tc.header.find('\x01') != std::string::npos ? 400 : 401)
        << tc.header.substr(0, 40);
    if (res.status == 401) {
      EXPECT_EQ(res.body, "{\"error\":\"" + tc.error + "\"}") << tc.header.substr(0, 40);
    }
  }
  const std::string errors = server().Log("error");
  EXPECT_NE(errors.find("Authentication failed: malformed Authorization header from IP 127."),
            std::string::npos);
  EXPECT_NE(errors.find("Authentication failed: invalid token length from IP 127."),
            std::string::npos);
  EXPECT_NE(errors.find("Authentication failed: invalid token from IP 127."), std::string::npos);
  // The administrator's token text must never appear in the error log.
  EXPECT_EQ(errors.find(admin()), std::string::npos) << "tokens are never logged";
  // The server keeps serving.
  EXPECT_EQ(Call("GET", "/api/v1/auth/me", admin()).status, 200);
}

TEST_F(Membership, TokenChecks) {
  const std::string adminID = MeID(admin());
  const std::string hs256 = R"({"alg":"HS256","typ":"JWT"})";
  const auto me = [&](const std::string& token) { return Call("GET", "/api/v1/auth/me", token); };

  // Made independently with the shared secret: accepted, across the HMAC family.
  EXPECT_EQ(me(sign(EVP_sha256(), hs256, claims(adminID, 600))).status, 200);
  // Tokens signed here with HS256, HS384 and HS512 and the shared secret are all accepted.
  EXPECT_EQ(me(sign(EVP_sha384(), R"({"alg":"HS384","typ":"JWT"})", claims(adminID, 600))).status,
            200);
  EXPECT_EQ(me(sign(EVP_sha512(), R"({"alg":"HS512","typ":"JWT"})", claims(adminID, 600))).status,
            200);

  const std::string good = sign(EVP_sha256(), hs256, claims(adminID, 600));
  // Refused: an unsigned "none" token, a "none" or RS256 header over an HMAC signature, the wrong
  // secret, a cut signature, no signature part, an expired token, a numeric userId, a text exp, an
  // array payload, a header that is not JSON and a header replaced by "@@@". All get the same 401
  // body.
  const std::string refused[] = {
      base64Url(R"({"alg":"none","typ":"JWT"})") + "." + base64Url(claims(adminID, 600)) + ".",
      sign(EVP_sha256(), R"({"alg":"none","typ":"JWT"})", claims(adminID, 600)),
      sign(EVP_sha256(), R"({"alg":"RS256","typ":"JWT"})", claims(adminID, 600)),
      sign(EVP_sha256(), hs256, claims(adminID, 600), "not-the-server-secret-0123456789"),
      good.substr(0, good.size() - 4),
      good.substr(0, good.rfind('.')),
      sign(EVP_sha256(), hs256, claims(adminID, -30)),
      sign(EVP_sha256(), hs256, R"({"userId":42,"exp":9999999999})"),
      sign(EVP_sha256(), hs256, R"({"userId":")" + adminID + R"(","exp":"tomorrow"})"),
      sign(EVP_sha256(), hs256, "[1,2,3]"),
      sign(EVP_sha256(), "not json", claims(adminID, 600)),
      "@@@." + good.substr(good.find('.') + 1),
  };
  for (const auto& token : refused) {
    const auto res = me(token);
    EXPECT_EQ(res.status, 401) << token;
    EXPECT_EQ(res.body, R"({"error":"Invalid or expired JWT"})") << token;
  }
  // A valid signature over a user that does not exist, and over a too short identifier.
  EXPECT_EQ(
      me(sign(EVP_sha256(), hs256, claims("00000000-0000-4000-8000-000000000000", 600))).status,
      401);
  EXPECT_EQ(me(sign(EVP_sha256(), hs256, claims("short", 600))).status, 401);
  const std::string errors = server().Log("error");
  EXPECT_NE(errors.find("Authentication failed: invalid user ID in token from IP 127."),
            std::string::npos);
  EXPECT_NE(errors.find("Authentication failed: unable to load user info for "
                        "00000000-0000-4000-8000-000000000000 from IP 127."),
            std::string::npos);
  // The User-Agent in the log line is the harness default sent by Render.
  EXPECT_NE(errors.find(", User-Agent: e2e-tests/1.0, Error: "), std::string::npos);
}

TEST_F(Membership, PermissionsDecideAndRoleChangesTakeEffectAtOnce) {
  // The creation answer names the role but leaves its permissions null.
  const Json carol = CreateUser("carol", "Manager");
  ASSERT_EQ(carol["username"], "carol");
  ASSERT_EQ(carol["roles"].size(), 1u);
  EXPECT_EQ(carol["roles"][0]["name"], "Manager");
  EXPECT_TRUE(carol["roles"][0]["permissions"].is_null());
  const std::string carolID = carol["id"];
  const std::string token = LoginOrFail("carol", kUserPassword);

  // Manager holds server and configuration permissions only.
  const Json me = parse(Call("GET", "/api/v1/auth/me", token));
  std::vector<std::string> names;
  for (const auto& p : me["roles"][0]["permissions"]) names.push_back(p["name"]);
  // Sorted first, so the server's order of permissions does not matter.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"config:update", "config:view", "server:start",
                                             "server:stop", "server:update", "server:view"}));

  const std::string adminID = MeID(admin());
  // The malformed identifier in the DELETE also gets 403, so the permission is checked before the
  // identifier.
  const std::pair<std::string, std::string> forbidden[] = {
      {"GET", "/api/v1/membership"},
      {"GET", "/api/v1/membership/roles"},
      {"GET", "/api/v1/membership/" + adminID},
      {"PUT", "/api/v1/membership/" + adminID},
      {"DELETE", "/api/v1/membership/" + adminID},
      {"DELETE", "/api/v1/membership/not-even-a-uuid"},
      {"POST", "/api/v1/membership"},
  };
  for (const auto& [method, path] : forbidden) {
    const bool body = method == "PUT" || method == "POST";
    const auto res = Call(method, path, token, body ? R"({"username":"hijack"})" : "");
    EXPECT_EQ(res.status, 403) << method << " " << path;
    EXPECT_EQ(res.body, R"({"error":"Forbidden"})");
  }
  // Checked with the administrator, to show the refused DELETE removed nothing.
  EXPECT_EQ(Call("GET", "/api/v1/membership/" + adminID, admin()).status, 200) << "not deleted";
  EXPECT_NE(server().Log("warn").find("Permission denied: user " + carolID +
                                      " lacks permission user:delete, IP 127."),
            std::string::npos);

  // A new role applies to the very next request: the cached record was dropped.
  const auto promoted = Call("PUT", "/api/v1/membership/" + carolID, admin(),
                             Json{{"roleId", RoleID("Admin")}}.dump());
  ASSERT_EQ(promoted.status, 200) << promoted.body;
  EXPECT_EQ(parse(promoted)["roles"][0]["name"], "Admin");
  // Both administration routes open to the same token right after the change, and close again
  // after the change back to Manager.
  EXPECT_EQ(Call("GET", "/api/v1/membership/roles", token).status, 200);
  EXPECT_EQ(Call("GET", "/api/v1/membership", token).status, 200);

  ASSERT_EQ(Call("PUT", "/api/v1/membership/" + carolID, admin(),
                 Json{{"roleId", RoleID("Manager")}}.dump())
                .status,
            200);
  EXPECT_EQ(Call("GET", "/api/v1/membership/roles", token).status, 403);
}

TEST_F(Membership, ListsUsersAndRoles) {
  CreateUser("lister", "Manager");
  const auto users = Call("GET", "/api/v1/membership", admin());
  ASSERT_EQ(users.status, 200);
  const Json list = parse(users);
  ASSERT_TRUE(list.is_array());
  bool sawAdmin = false, sawLister = false;
  for (const auto& u : list) {
    sawAdmin |= u["username"] == "admin";
    sawLister |= u["username"] == "lister";
    ASSERT_TRUE(u["roles"].is_array());
    // Users in the listing carry roles whose permissions are null, as on the single-user route.
    for (const auto& r : u["roles"]) EXPECT_TRUE(r["permissions"].is_null());
  }
  EXPECT_TRUE(sawAdmin);
  EXPECT_TRUE(sawLister);
  // "asswordHash" matches both "passwordHash" and "PasswordHash" in the raw body.
  EXPECT_EQ(users.body.find("asswordHash"), std::string::npos);

  const Json roles = parse(Call("GET", "/api/v1/membership/roles", admin()));
  std::vector<std::string> names;
  for (const auto& r : roles) {
    names.push_back(r["name"]);
    EXPECT_TRUE(r["permissions"].is_null());
  }
  for (const char* standard : {"Super Admin", "Admin", "Manager"})
    EXPECT_NE(std::find(names.begin(), names.end(), standard), names.end()) << standard;
}

TEST_F(Membership, CreateUserDecisions) {
  const auto create = [&](const Json& body) {
    return Call("POST", "/api/v1/membership", admin(), body.dump());
  };
  CreateUser("dupe-target", "Manager");
  struct Case {
    Json body;
    int status;
    std::string message;  // empty: any
  };
  // Role names must match exactly ("manager" is not found). Weak or 100-character passwords and
  // bad or empty names are 400, and a taken name in any letter case is 409.
  const Case cases[] = {
      {{{"username", "ghost-role"}, {"password", kUserPassword}, {"role", "No Such Role"}},
       400,
       "role not found"},
      {{{"username", "ghost-role"}, {"password", kUserPassword}, {"role", "manager"}},
       400,
       "role not found"},
      {{{"username", "weak-one"}, {"password", "short"}, {"role", "Manager"}}, 400, ""},
      {{{"username", "weak-two"}, {"password", std::string(100, 'a')}, {"role", "Manager"}},
       400,
       ""},
      {{{"username", "bad name!"}, {"password", kUserPassword}, {"role", "Manager"}}, 400, ""},
      {{{"username", ""}, {"password", kUserPassword}, {"role", "Manager"}}, 400, ""},
      {{{"username", "dupe-target"}, {"password", kUserPassword}, {"role", "Manager"}}, 409, ""},
      {{{"username", "DUPE-TARGET"}, {"password", kUserPassword}, {"role", "Manager"}}, 409, ""},
  };
  for (const Case& tc : cases) {
    const auto res = create(tc.body);
    EXPECT_EQ(res.status, tc.status) << tc.body.dump() << " -> " << res.body;
    const Json j = Json::parse(res.body, nullptr, false);
    if (!tc.message.empty()) {
      EXPECT_EQ(j.value("error", ""), tc.message);
    }
    if (tc.status == 409) {
      // A conflict message must mention the username.
      EXPECT_NE(j.value("error", "").find("username"), std::string::npos) << res.body;
    }
    // None of the refusals may come back as the generic server error.
    EXPECT_NE(j.value("error", ""), "Internal server error");
  }
  // Nothing was created by the refusals.
  const std::string listing = Call("GET", "/api/v1/membership", admin()).body;
  // Searched with surrounding quotes so that only a whole JSON string equal to the name counts.
  for (const char* name : {"ghost-role", "weak-one", "weak-two"})
    EXPECT_EQ(listing.find(std::string("\"") + name + "\""), std::string::npos) << name;
  // Upper-case names are stored in lower case.
  const Json mixed = CreateUser("MixedCase", "Manager");
  // A name given in capitals is stored and returned in lower case.
  EXPECT_EQ(mixed["username"], "mixedcase");
}

TEST_F(Membership, UpdateNamePasswordAndRole) {
  const std::string id = CreateUser("frank", "Manager")["id"];
  const std::string path = "/api/v1/membership/" + id;
  const auto put = [&](const Json& body) { return Call("PUT", path, admin(), body.dump()); };

  const auto renamed = put({{"username", "franklin"}});
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(parse(renamed)["username"], "franklin");
  // After renaming, the old name no longer logs in and the new one does with the same password.
  expectError(Login("frank", kUserPassword), 401, "invalid credentials");
  EXPECT_EQ(Login("franklin", kUserPassword).status, 200);

  const std::string newPassword = "An0ther!Secret";
  ASSERT_EQ(put({{"password", newPassword}}).status, 200);
  expectError(Login("franklin", kUserPassword), 401, "invalid credentials");
  EXPECT_EQ(Login("franklin", newPassword).status, 200);
  // Absent, null and empty password fields leave it as it is.
  EXPECT_EQ(put({{"password", ""}, {"username", nullptr}}).status, 200);
  EXPECT_EQ(put(Json::object()).status, 200);
  EXPECT_EQ(Login("franklin", newPassword).status, 200);

  CreateUser("taken-name", "Manager");
  struct Case {
    Json body;
    int status;
    std::string message;  // empty: any but the generic one
  };
  // Each refused update must leave the password as it was, checked by the log-in after the loop.
  const Case cases[] = {
      {{{"password", "weak"}}, 400, ""},
      {{{"username", ""}}, 400, ""},
      {{{"username", "has space"}}, 400, ""},
      {{{"username", "taken-name"}}, 409, ""},
      {{{"roleId", "not-a-uuid"}}, 400, "invalid role ID format"},
      {{{"roleId", ""}}, 400, "invalid role ID format"},
      {{{"roleId", "00000000-0000-4000-8000-000000000000"}}, 400, "role not found"},
      {{{"roleId", 7}}, 400, ""},
      {{{"username", {{"nested", true}}}}, 400, ""},
  };
  for (const Case& tc : cases) {
    const auto res = put(tc.body);
    EXPECT_EQ(res.status, tc.status) << tc.body.dump() << " -> " << res.body;
    const Json j = Json::parse(res.body, nullptr, false);
    if (!tc.message.empty()) {
      EXPECT_EQ(j.value("error", ""), tc.message);
    }
    if (tc.status == 409) {
      EXPECT_NE(j.value("error", "").find("username"), std::string::npos);
    }
  }
  EXPECT_EQ(Login("franklin", newPassword).status, 200) << "refused updates changed nothing";

  // A role given by its identifier in capitals and braces.
  std::string roleID = RoleID("Admin");
  // The role identifier is sent in capitals inside braces and still resolves to Admin.
  for (char& ch : roleID) ch = static_cast<char>(std::toupper(ch));
  const auto promoted = put({{"roleId", "{" + roleID + "}"}});
  ASSERT_EQ(promoted.status, 200) << promoted.body;
  EXPECT_EQ(parse(promoted)["roles"][0]["name"], "Admin");

  // A well-formed identifier with no user is 404.
  expectError(Call("PUT", "/api/v1/membership/00000000-0000-4000-8000-000000000000", admin(),
                   R"({"username":"nobody"})"),
              404, "User not found");
  // The identifier is checked before the body is looked at.
  expectError(Call("PUT", "/api/v1/membership/roles", admin(), "not json"), 400,
              "invalid user ID format");
  // Sends the same request twice and takes the message from the second answer, so only the status,
  // code and details shape are fixed here.
  expectError(Call("PUT", path, admin(), "not json"), 400,
              parse(Call("PUT", path, admin(), "not json"))["error"]);
}

TEST_F(Membership, DeleteAndItsAftermath) {
  const std::string id = CreateUser("gina", "Manager")["id"];
  const std::string token = LoginOrFail("gina", kUserPassword);
  ASSERT_EQ(Call("GET", "/api/v1/auth/me", token).status, 200);

  // Deletion answers 204 with an empty body; reading, deleting or updating the user afterwards is
  // 404.
  const auto deleted = Call("DELETE", "/api/v1/membership/" + id, admin());
  EXPECT_EQ(deleted.status, 204);
  EXPECT_EQ(deleted.body, "");
  expectError(Call("GET", "/api/v1/membership/" + id, admin()), 404, "User not found");
  expectError(Call("DELETE", "/api/v1/membership/" + id, admin()), 404, "User not found");
  expectError(Call("PUT", "/api/v1/membership/" + id, admin(), R"({"username":"gina2"})"), 404,
              "User not found");
  // The deleted user's token stops working at once.
  EXPECT_EQ(Call("GET", "/api/v1/auth/me", token).body, R"({"error":"Invalid or expired JWT"})");
  expectError(Login("gina", kUserPassword), 401, "invalid credentials");

  // Holders of Super Admin cannot be deleted.
  const std::string chief = CreateUser("chief", "Super Admin")["id"];
  expectError(Call("DELETE", "/api/v1/membership/" + chief, admin()), 403,
              "cannot delete Super Admin user");
  EXPECT_EQ(Call("GET", "/api/v1/membership/" + chief, admin()).status, 200);
}

TEST_F(Membership, IdentifierForms) {
  const std::string id = CreateUser("forms-user", "Manager")["id"];
  std::string upper = id;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(ch));
  std::string hex;
  for (char ch : id)
    if (ch != '-') hex += ch;
  // Each form must reach the same user: canonical, capitals, braces, braces percent-encoded as %7B
  // and %7D, urn:uuid: in either case, and 32 hex digits without hyphens.
  const std::string same[] = {
      id, upper, "{" + id + "}", "%7B" + upper + "%7D", "urn:uuid:" + id, "URN:UUID:" + upper, hex};
  for (const auto& form : same) {
    const auto res = Call("GET", "/api/v1/membership/" + form, admin());
    EXPECT_EQ(res.status, 200) << form;
    if (res.status == 200) {
      EXPECT_EQ(parse(res)["id"], id) << form;
    }
  }
  // Refused forms include an identifier missing its first character, one with an extra digit, an
  // unclosed brace, an underscore at position 8 in place of the first hyphen, an encoded zero
  // byte, an empty urn and 3000 characters.
  const std::string invalid[] = {"x",      "roles-but-not", id.substr(1),
                                 id + "0", "{" + id,        id.substr(0, 8) + "_" + id.substr(9),
                                 "%00",    "urn:uuid:",     std::string(3000, 'a')};
  for (const auto& form : invalid) {
    const auto res = Call("GET", "/api/v1/membership/" + form, admin());
    expectError(res, 400, "invalid user ID format");
  }
  // A well-formed identifier with no user is 404, not 400.
  expectError(Call("GET", "/api/v1/membership/00000000-0000-4000-8000-000000000000", admin()), 404,
              "User not found");
  EXPECT_NE(server().Log("error").find("[UUID_VALIDATION|user ID] invalid user ID format"),
            std::string::npos);
}

TEST_F(Membership, BadBodiesAreRefusedAndServerKeepsServing) {
  struct Case {
    const char* name;
    std::string body;
    std::string contentType;
  };
  // The 200000 opening brackets test nesting depth; the form-encoded body is sent with its own
  // Content-Type instead of the JSON default.
  const Case cases[] = {
      {"invalid UTF-8 in a value",
       "{\"username\":\"\xff\xfe\",\"password\":\"x\",\"role\":\"Manager\"}", ""},
      {"invalid UTF-8 in a key", "{\"\xc3\x28\":1}", ""},
      {"array", "[]", ""},
      {"number", "42", ""},
      {"truncated", "{\"username\":\"a", ""},
      {"trailing garbage", "{} {}", ""},
      {"deep nesting", std::string(200000, '['), ""},
      {"form fields", "username=a&password=b&role=Manager", "application/x-www-form-urlencoded"},
      {"wrong type", R"({"username":["a"],"password":"x","role":"Manager"})", ""},
      {"boolean", R"({"username":true})", ""},
  };
  for (const Case& tc : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!tc.contentType.empty()) headers.emplace_back("Content-Type", tc.contentType);
    const auto res = Call("POST", "/api/v1/membership", admin(), tc.body, headers);
    EXPECT_EQ(res.status, 400) << tc.name << ": " << res.body;
    const Json j = Json::parse(res.body, nullptr, false);
    EXPECT_TRUE(j.is_object()) << tc.name;
    // Answers stay under 1000 bytes, so the bad input is not echoed back.
    EXPECT_LT(res.body.size(), 1000u) << tc.name << ": the input is not echoed";
  }
  // Texts that fill the 10 MiB body limit: rule violations, not failures; beyond the
  // limit the body is refused before any decoding.
  const std::string huge((10 << 20) - 100, 'a');
  for (const char* key : {"username", "password", "role"}) {
    Json body = {{"username", "huge-user"}, {"password", kUserPassword}, {"role", "Manager"}};
    body[key] = huge;
    const auto big = Call("POST", "/api/v1/membership", admin(), body.dump());
    EXPECT_EQ(big.status, 400) << key << ": " << big.body.substr(0, 200);
    EXPECT_LT(big.body.size(), 1000u);
  }
  // Oversized log-in fields get the normal credentials refusal.
  EXPECT_EQ(Login(huge, "x").status, 401);
  EXPECT_EQ(Login("admin", huge).status, 401);
  // A text of the full 10 MiB plus the JSON around it passes the limit and is refused with 413.
  EXPECT_EQ(Call("POST", "/api/v1/membership", admin(),
                 Json{{"username", std::string(10 << 20, 'a')}}.dump())
                .status,
            413);
  // The server still answers both an open route and an authenticated one after all of these.
  EXPECT_EQ(server().Get("/ping").body, "pong");
  EXPECT_EQ(Call("GET", "/api/v1/auth/me", admin()).status, 200);
}

}  // namespace
