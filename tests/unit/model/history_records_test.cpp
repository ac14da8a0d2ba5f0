/*
 * Tests the detail-map helpers that AuditLog and SecurityEvent share, their create and update
 * hooks, the action descriptions, the severity rule, the resolution workflow and both JSON forms
 * of each record. Hooks receive a FakeHookDB that records any counting queries and answers with a
 * fixed result. The helpers below give a fixed instant and a user with known fields, so whole JSON
 * strings can be compared exactly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>

#include "fake_hook_db.hpp"
#include "model/entities.hpp"
#include "model/security_event.hpp"
#include "util/uuid.hpp"

using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

// Gives the empty string on success, otherwise the error text, so a failed assertion prints why
// the hook refused.
std::string message(const util::Status& st) {
  return st ? std::string() : st.error().message;
}

// The half second is deliberate: full record JSON prints it as "09.5Z", while the info views print
// whole seconds as "09Z".
util::Instant jan31() {
  return util::Instant::FromUTC(std::chrono::sys_days{std::chrono::January / 31 / 2026} + 14h +
                                5min + 9s + 500ms);
}

// Every loaded user gets ID "u1" and the fixed dates, so nested "user" and "resolver" objects both
// start with {"id":"u1".
model::User loadedUser(std::string email, std::string name) {
  model::User u;
  u.ID = "u1";
  u.Email = std::move(email);
  u.Username = "user";
  u.Name = std::move(name);
  u.DateCreated = u.DateUpdated = jan31();
  return u;
}

}  // namespace

// The details helpers are shared; one typed suite runs them on both records.
template <class T>
class DetailsTest : public ::testing::Test {};
using DetailRecords = ::testing::Types<model::AuditLog, model::SecurityEvent>;
// Each TYPED_TEST below runs once for AuditLog and once for SecurityEvent.
TYPED_TEST_SUITE(DetailsTest, DetailRecords);

TYPED_TEST(DetailsTest, MapOperations) {
  TypeParam r;
  EXPECT_FALSE(r.Details);
  EXPECT_TRUE(r.GetDetails().empty());
  EXPECT_FALSE(r.Details);  // reading does not create the map
  EXPECT_FALSE(r.GetDetail("a"));
  EXPECT_EQ(r.GetDetailsAsJSON().value(), "{}");

  r.AddDetail("b", "<two>");
  r.AddDetail("a", 1);
  r.AddDetail("c", json::array({true, nullptr, 1.5}));
  r.AddDetail("a", 2);  // replaces
  ASSERT_TRUE(r.GetDetail("a"));
  EXPECT_EQ(*r.GetDetail("a"), 2);
  EXPECT_EQ(r.GetDetailsAsJSON().value(), R"({"a":2,"b":"\u003ctwo\u003e","c":[true,null,1.5]})");

  // SetDetails with nullopt puts the map back to absent; a given map replaces the whole content.
  ASSERT_TRUE(r.SetDetails(std::nullopt));
  EXPECT_FALSE(r.Details);
  ASSERT_TRUE(r.SetDetails(model::DetailMap{{"k", "v"}}));
  EXPECT_EQ(r.GetDetails().size(), 1u);
}

TYPED_TEST(DetailsTest, FromJSON) {
  TypeParam r;
  // An empty string gives a present but empty map, unlike "null" at the end of this test, which
  // clears it to absent.
  ASSERT_TRUE(r.SetDetailsFromJSON(""));
  ASSERT_TRUE(r.Details);
  EXPECT_TRUE(r.Details->empty());

  ASSERT_TRUE(r.SetDetailsFromJSON(R"({"z":{"y":1,"x":[1,2.5e3]},"a":"&","n":null,"big":1e21})"));
  // Nested keys are sorted too; 2.5e3 prints as 2500 and 1e21 as 1e+21.
  EXPECT_EQ(r.GetDetailsAsJSON().value(),
            R"({"a":"\u0026","big":1e+21,"n":null,"z":{"x":[1,2500],"y":1}})");
  EXPECT_TRUE(r.GetDetail("z")->at("y").is_number_float());  // numbers are held as doubles

  // Each rejected input (non-object top level, truncated text, a bad literal, trailing second
  // value) must leave the earlier map exactly as it was.
  const std::string before = r.GetDetailsAsJSON().value();
  for (const char* bad : {"[1,2]", "\"text\"", "42", "{", "{\"a\":}", "nul", "{} {}"}) {
    EXPECT_FALSE(r.SetDetailsFromJSON(bad)) << bad;
    EXPECT_EQ(r.GetDetailsAsJSON().value(), before) << bad;
  }
  // Input nested 100000 arrays deep, and 10 MiB of unmatched '{', are both expected to be refused.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_FALSE(r.SetDetailsFromJSON("{\"a\":" + deep + "}"));
  EXPECT_FALSE(r.SetDetailsFromJSON(std::string(10 << 20, '{')));

  ASSERT_TRUE(r.SetDetailsFromJSON("null"));
  EXPECT_FALSE(r.Details);
}

TYPED_TEST(DetailsTest, NumbersAndNonFiniteValues) {
  TypeParam r;
  // Numbers are held as doubles, so 123456789012345678 comes back as 123456789012345680 and -0.0
  // as -0, while 0.000001 and 1e-7 keep their forms.
  ASSERT_TRUE(r.SetDetailsFromJSON(R"({"a":0.000001,"b":1e-7,"c":-0.0,"d":123456789012345678})"));
  EXPECT_EQ(r.GetDetailsAsJSON().value(),
            R"({"a":0.000001,"b":1e-7,"c":-0,"d":123456789012345680})");
  // A NaN detail makes the JSON conversion fail instead of producing text.
  r.AddDetail("e", std::nan(""));
  EXPECT_FALSE(r.GetDetailsAsJSON());
}

TYPED_TEST(DetailsTest, ColumnRoundTrip) {
  TypeParam r;
  // An absent map gives no column value, and an absent column reads back as success holding an
  // absent map; a column holding an array is refused.
  EXPECT_FALSE(model::details::ToColumn(r.Details));
  auto back = model::details::FromColumn(std::nullopt);
  ASSERT_TRUE(back);
  EXPECT_FALSE(*back);

  r.AddDetail("k", "v");
  const auto text = model::details::ToColumn(r.Details);
  ASSERT_TRUE(text);
  back = model::details::FromColumn(*text);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((**back).at("k"), "v");
  EXPECT_FALSE(model::details::FromColumn(std::string_view("[]")));
}

// SetRequestInfo keeps surrounding spaces, unlike the create hooks, which trim these fields.
TYPED_TEST(DetailsTest, RequestInfoIsStoredUnchanged) {
  TypeParam r;
  r.SetRequestInfo(" 10.0.0.1 ", " curl/8 ", "s1", "r1");
  EXPECT_EQ(r.IPAddress, " 10.0.0.1 ");
  EXPECT_EQ(r.UserAgent, " curl/8 ");
  EXPECT_EQ(r.SessionID, "s1");
  EXPECT_EQ(r.RequestID, "r1");
}

// BeforeCreate assigns a canonical UUID, trims and lowercases Action and Resource, and only trims
// IPAddress and UserAgent. An all-empty record is still accepted, and the static_assert holds that
// AuditLog has no update hook.
TEST(AuditLog, CreateHookNormalisesWithoutValidating) {
  model_test::FakeHookDB db;
  model::AuditLog a;
  EXPECT_TRUE(a.Success);
  a.Action = "  LOGIN ";
  a.Resource = " User ";
  a.IPAddress = " 127.0.0.1\n";
  a.UserAgent = "\tcurl ";
  ASSERT_TRUE(a.BeforeCreate(db));
  EXPECT_TRUE(util::IsCanonicalUUID(a.ID));
  EXPECT_EQ(a.Action, "login");
  EXPECT_EQ(a.Resource, "user");
  EXPECT_EQ(a.IPAddress, "127.0.0.1");
  EXPECT_EQ(a.UserAgent, "curl");
  model::AuditLog empty;
  EXPECT_TRUE(empty.BeforeCreate(db));
  static_assert(!model::HasUpdateHook<model::AuditLog>);
}

TEST(AuditLog, ActionDescriptions) {
  const struct {
    const char* action;
    const char* description;
  } cases[] = {
      {"login", "Logged in"},
      {"logout", "Logged out"},
      {"create", "Created user"},
      {"read", "Viewed user"},
      {"update", "Updated user"},
      {"delete", "Deleted user"},
      {"export", "Exported user"},
      {"import", "Imported user"},
      {"config", "Configured user"},
      {"access", "Accessed user"},
      {"LOGIN", "LOGIN user"},
      {"reset-password", "Reset-Password user"},
      {"reset_password", "Reset_password user"},
      {"bulk update", "Bulk Update user"},
      {"", " user"},
  };
  for (const auto& c : cases) {
    model::AuditLog a;
    a.Action = c.action;
    a.Resource = "user";
    // Matching is case-sensitive: the ten known lowercase actions get fixed verbs, while any other
    // action is kept with a capital after spaces and hyphens but not underscores ("reset_password"
    // gives "Reset_password"), followed by a space and the resource.
    EXPECT_EQ(a.GetActionDescription(), c.description) << c.action;
  }
}

TEST(AuditLog, DurationAndOutcome) {
  model::AuditLog a;
  // The bounds fit milliseconds: 1.9 ms ago lands between 1 and 999, and 2500 ms ago is at least
  // 2500. Both steady and system time points are accepted.
  a.SetDuration(std::chrono::steady_clock::now() - 1900us);
  EXPECT_GE(a.Duration, 1);
  EXPECT_LT(a.Duration, 1000);
  a.SetDuration(util::Instant::NowUTC().time - 2500ms);
  EXPECT_GE(a.Duration, 2500);
  EXPECT_TRUE(a.IsSuccess());
  a.Success = false;
  EXPECT_TRUE(a.IsFailure());
}

// The full form prints every column, with "details":null while absent. The info view prints
// "details":{}, leaves out dateUpdated, cuts the time to whole seconds, and adds userEmail and
// userName only once User is loaded.
TEST(AuditLog, JSONFormsAndView) {
  model::AuditLog a;
  a.ID = "a1";
  a.DateCreated = a.DateUpdated = jan31();
  a.UserID = "u1";
  a.Action = "update";
  a.Resource = "user";
  a.ResourceID = "x1";
  a.IPAddress = "::1";
  a.UserAgent = "curl";
  const std::string base =
      R"({"id":"a1","dateCreated":"2026-01-31T14:05:09.5Z","dateUpdated":"2026-01-31T14:05:09.5Z",)"
      R"("userId":"u1","action":"update","resource":"user","resourceId":"x1",)";
  EXPECT_EQ(a.ToJSON(),
            base + R"("details":null,"ipAddress":"::1","userAgent":"curl","success":true})");
  EXPECT_EQ(a.ToAuditLogInfo().ToJSON(),
            R"({"id":"a1","userId":"u1","action":"update","resource":"user","resourceId":"x1",)"
            R"("details":{},"ipAddress":"::1","userAgent":"curl","success":true,)"
            R"("dateCreated":"2026-01-31T14:05:09Z"})");

  a.AddDetail("field", "name");
  a.ErrorMsg = "boom";
  a.Duration = 12;
  a.SessionID = "s";
  a.RequestID = "r";
  a.User = loadedUser("jane@example.com", "Jane");
  const std::string json = a.ToJSON();
  // Optional fields do not disturb the leading columns; they follow "success" in the fixed order
  // checked next.
  EXPECT_EQ(json.substr(0, base.size()), base);
  EXPECT_NE(json.find(R"("details":{"field":"name"},"ipAddress":"::1","userAgent":"curl",)"
                      R"("success":true,"errorMsg":"boom","duration":12,"sessionId":"s",)"
                      R"("requestId":"r","user":{"id":"u1",)"),
            std::string::npos)
      << json;
  EXPECT_EQ(
      a.ToAuditLogInfo().ToJSON(),
      R"({"id":"a1","userId":"u1","userEmail":"jane@example.com","userName":"Jane",)"
      R"("action":"update","resource":"user","resourceId":"x1","details":{"field":"name"},)"
      R"("ipAddress":"::1","userAgent":"curl","success":true,"errorMsg":"boom",)"
      R"("duration":12,"sessionId":"s","requestId":"r","dateCreated":"2026-01-31T14:05:09Z"})");
}

// Severity is trimmed and lowercased, then must be one of low, medium, high or critical; "severe",
// empty and "high!" are refused. On success EventType, Resource and Action are also lowercased,
// while IPAddress and Message are only trimmed.
TEST(SecurityEvent, SeverityRuleOnCreate) {
  const struct {
    const char* severity;
    const char* stored;  // nullptr: refused
  } cases[] = {
      {" HIGH ", "high"},  {"low", "low"}, {"Medium", "medium"}, {"critical", "critical"},
      {"severe", nullptr}, {"", nullptr},  {"high!", nullptr},
  };
  for (const auto& c : cases) {
    // A fresh database and event per case keep one case's hook result out of the next.
    model_test::FakeHookDB db;
    model::SecurityEvent e;
    e.EventType = " LOGIN_FAILED ";
    e.Severity = c.severity;
    e.Resource = " Auth ";
    e.Action = " Login ";
    e.IPAddress = " 10.0.0.1 ";
    e.Message = " too many attempts ";
    const util::Status st = e.BeforeCreate(db);
    if (c.stored == nullptr) {
      EXPECT_FALSE(st) << c.severity;
      continue;
    }
    ASSERT_TRUE(st) << c.severity << ": " << message(st);
    EXPECT_EQ(e.Severity, c.stored);
    EXPECT_EQ(e.EventType, "login_failed");
    EXPECT_EQ(e.Resource, "auth");
    EXPECT_EQ(e.Action, "login");
    EXPECT_EQ(e.IPAddress, "10.0.0.1");
    EXPECT_EQ(e.Message, "too many attempts");
    EXPECT_TRUE(util::IsCanonicalUUID(e.ID));
  }
}

TEST(SecurityEvent, SeverityQueries) {
  model::SecurityEvent e;
  e.Severity = "critical";
  EXPECT_TRUE(e.IsCritical());
  EXPECT_FALSE(e.IsHigh());
  e.Severity = "high";
  EXPECT_TRUE(e.IsHigh());
  EXPECT_FALSE(e.IsCritical());
  // IsHigh and IsCritical compare the exact lowercase text, and Validate does not normalise, so
  // "HIGH" fails both.
  e.Severity = "HIGH";
  EXPECT_FALSE(e.IsHigh());
  EXPECT_FALSE(e.Validate());
}

TEST(SecurityEvent, ResolutionWorkflow) {
  model::SecurityEvent e;
  EXPECT_FALSE(e.Blocked || e.Resolved);
  // Resolve records who and why and stamps ResolvedAt with the local offset. Unresolve clears
  // ResolvedBy and ResolvedAt but keeps Notes.
  e.Resolve("admin-id", "checked");
  EXPECT_TRUE(e.IsResolved());
  EXPECT_EQ(e.ResolvedBy, "admin-id");
  EXPECT_EQ(e.Notes, "checked");
  ASSERT_TRUE(e.ResolvedAt);
  EXPECT_EQ(e.ResolvedAt->offset, util::Instant::NowLocal().offset);
  e.Unresolve();
  EXPECT_FALSE(e.IsResolved());
  EXPECT_TRUE(e.ResolvedBy.empty());
  EXPECT_FALSE(e.ResolvedAt);
  EXPECT_EQ(e.Notes, "checked");

  e.MarkAsBlocked();
  e.MarkAsFailure();
  EXPECT_TRUE(e.IsBlocked());
  EXPECT_FALSE(e.Success);
  e.MarkAsSuccess();
  EXPECT_TRUE(e.Success);
  // These setters store their text unchanged, keeping the capitals.
  e.SetLocationInfo("DE", "Berlin");
  e.SetResourceAction("Auth", "Login");
  EXPECT_EQ(e.CountryCode + e.City + e.Resource + e.Action, "DEBerlinAuthLogin");
}

// BeforeUpdate skips the severity check and refreshes DateUpdated; it sets ResolvedAt only when
// Resolved is true and no time is stored yet.
TEST(SecurityEventHooks, UpdateStampsResolutionTimeWithoutValidating) {
  model_test::FakeHookDB db;
  model::SecurityEvent e;
  e.Severity = "not checked on update";
  e.Init();
  // Moving DateUpdated back an hour makes the refresh show as a strictly later time.
  e.DateUpdated.time -= 1h;
  const util::Instant before = e.DateUpdated;
  ASSERT_TRUE(e.BeforeUpdate(db));
  EXPECT_GT(e.DateUpdated.time, before.time);
  EXPECT_FALSE(e.ResolvedAt);

  e.Resolved = true;
  ASSERT_TRUE(e.BeforeUpdate(db));
  ASSERT_TRUE(e.ResolvedAt);
  const util::Instant first = *e.ResolvedAt;
  ASSERT_TRUE(e.BeforeUpdate(db));
  EXPECT_EQ(*e.ResolvedAt, first);  // an existing resolution time stays
}

TEST(SecurityEvent, JSONFormsAndView) {
  model::SecurityEvent e;
  e.ID = "e1";
  e.DateCreated = e.DateUpdated = jan31();
  e.EventType = "login_failed";
  e.Severity = "high";
  e.IPAddress = "10.0.0.1";
  // Unset text columns print as empty strings and flags as false; optional columns are left out.
  const std::string minimal =
      R"({"id":"e1","dateCreated":"2026-01-31T14:05:09.5Z","dateUpdated":"2026-01-31T14:05:09.5Z",)"
      R"("eventType":"login_failed","severity":"high","userId":"","ipAddress":"10.0.0.1",)"
      R"("userAgent":"","resource":"","action":"","success":false,"blocked":false,"message":"",)"
      R"("details":null,"resolved":false})";
  EXPECT_EQ(e.ToJSON(), minimal);
  EXPECT_EQ(e.ToSecurityEventInfo().ToJSON(),
            R"({"id":"e1","eventType":"login_failed","severity":"high","userId":"",)"
            R"("ipAddress":"10.0.0.1","userAgent":"","resource":"","action":"","success":false,)"
            R"("blocked":false,"message":"","details":{},"resolved":false,)"
            R"("dateCreated":"2026-01-31T14:05:09Z"})");

  e.SessionID = "s";
  e.RequestID = "r";
  e.CountryCode = "DE";
  e.City = "Berlin";
  e.Resolved = true;
  e.ResolvedBy = "u2";
  // A -5h offset makes 14:05:09.5 UTC print as 09:05:09.5-05:00 in both forms.
  e.ResolvedAt = util::Instant{jan31().time, -5h};
  e.Notes = "ok";
  e.User = loadedUser("jane@example.com", "Jane");
  e.Resolver = loadedUser("root@example.com", "Root");
  const std::string json = e.ToJSON();
  EXPECT_NE(
      json.find(R"("details":null,"sessionId":"s","requestId":"r","countryCode":"DE",)"
                R"("city":"Berlin","resolved":true,"resolvedBy":"u2",)"
                R"("resolvedAt":"2026-01-31T09:05:09.5-05:00","notes":"ok","user":{"id":"u1")"),
      std::string::npos)
      << json;
  // The resolver comes from the same helper, so its nested object also starts with id "u1".
  EXPECT_NE(json.find(R"(,"resolver":{"id":"u1","dateCreated")"), std::string::npos) << json;
  // With User and Resolver loaded, the info view adds userEmail, userName, resolverEmail and
  // resolverName.
  EXPECT_EQ(e.ToSecurityEventInfo().ToJSON(),
            R"({"id":"e1","eventType":"login_failed","severity":"high","userId":"",)"
            R"("userEmail":"jane@example.com","userName":"Jane","ipAddress":"10.0.0.1",)"
            R"("userAgent":"","resource":"","action":"","success":false,"blocked":false,)"
            R"("message":"","details":{},"sessionId":"s","requestId":"r","countryCode":"DE",)"
            R"("city":"Berlin","resolved":true,"resolvedBy":"u2",)"
            R"("resolverEmail":"root@example.com","resolverName":"Root",)"
            R"("resolvedAt":"2026-01-31T09:05:09.5-05:00","notes":"ok",)"
            R"("dateCreated":"2026-01-31T14:05:09Z"})");
}
