/*
 * Table-driven tests of the request checks, each of which returns nothing when a request may pass
 * and otherwise a refusal holding an HTTP status and a JSON body. SCOPED_TRACE puts each case's
 * input into any failure message. The last tests pin the rate-limit bodies, which statuses count
 * as security events, and the text of the security log line.
 */
#include "security/checks.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace security::detail {
namespace {

using namespace std::chrono;

// An empty agent is a 400. Scanner names are found in any letter case and anywhere in the string,
// even after 4000 characters, and give 403. For two download clients only old versions are
// refused: 7.0 and 7.01 give 403 while 7.88.1 passes.
TEST(CheckUserAgent, RefusesMissingAndScanningAgents) {
  const struct {
    std::string agent;
    int status;  // 0: passes
  } cases[] = {
      {"", 400},
      {"Mozilla/5.0 (X11; Linux x86_64)", 0},
      {"Mozilla/5.0 (compatible; Nmap Scripting Engine; https://nmap.org/book/nse.html)", 403},
      {"sqlmap/1.7", 403},
      {"NIKTO", 403},
      {"masscan/1.3", 403},
      {"gobuster/3.6", 403},
      {"dirb", 403},
      {"DirBuster-1.0-RC1", 403},
      {"WPScan v3.8", 403},
      {"curl/7.0", 403},
      {"curl/7.01", 403},
      {"curl/7.88.1", 0},
      {"curl/8.5.0", 0},
      {"Wget/1.0", 403},
      {"Wget/1.21.3", 0},
      // Unicode lower-casing: the Kelvin sign reads as k.
      {"ni\u212Ato", 403},
      {std::string(4000, 'a'), 0},
      {std::string(4000, 'a') + "nmap", 403},
      {"x", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent);
    const auto refusal = checkUserAgent(c.agent);
    // Checked with ASSERT so the refusal is never dereferenced when absent.
    ASSERT_EQ(refusal.has_value(), c.status != 0);
    if (!refusal) continue;
    EXPECT_EQ(refusal->status, c.status);
    EXPECT_EQ(refusal->body, c.status == 400 ? R"({"error":"User-Agent header is required"})"
                                             : R"({"error":"Access denied"})");
  }
}

// Only POST, PUT and PATCH written in upper case need a Content-Type. Parameters after a semicolon
// are allowed, but the type itself is compared case-sensitively, so Application/JSON gives 415.
TEST(CheckContentType, OnlyBodyMethodsNeedAnAllowedType) {
  const std::vector<std::string> allowed = {"application/json", "application/x-www-form-urlencoded",
                                            "multipart/form-data"};
  const struct {
    std::string method, type;
    int status;
  } cases[] = {
      {"GET", "", 0},
      {"DELETE", "text/plain", 0},
      {"HEAD", "", 0},
      {"post", "", 0},  // methods are compared as written
      {"POST", "application/json", 0},
      {"POST", "application/json; charset=utf-8", 0},
      {"PUT", "multipart/form-data; boundary=x", 0},
      {"PATCH", "application/x-www-form-urlencoded", 0},
      {"POST", "text/plain; note=application/json", 0},
      {"POST", "", 400},
      {"PUT", "", 400},
      {"POST", "Application/JSON", 415},
      {"POST", "text/plain", 415},
      {"PATCH", "application/xml", 415},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.type);
    const auto refusal = checkContentType(c.method, c.type, allowed);
    ASSERT_EQ(refusal.has_value(), c.status != 0);
    if (!refusal) continue;
    EXPECT_EQ(refusal->status, c.status);
    EXPECT_EQ(refusal->body, c.status == 400 ? R"({"error":"Content-Type header is required"})"
                                             : R"({"error":"Unsupported content type"})");
  }
  // With an empty allowed list every body type is refused.
  EXPECT_EQ(checkContentType("POST", "application/json", {})->status, 415);
}

// The limit is 10485760 bytes and is inclusive. A declared length has surrounding spaces ignored
// and is refused when over the limit, including numbers too large for 64 bits such as 2^64; GET
// and DELETE are not checked. An unreadable value such as 12abc, an empty string or -1 falls back
// to the bytes received, while an absent header passes even with 20000000 received.
TEST(CheckRequestSize, RefusesDeclaredLengthsOverTheLimit) {
  constexpr std::int64_t kMax = 10485760;
  const struct {
    std::string method;
    std::optional<std::string> declared;
    std::size_t received;
    bool refused;
  } cases[] = {
      {"POST", "10485760", 0, false},
      {"POST", "10485761", 0, true},
      {"PUT", "0", 0, false},
      {"PATCH", " 10485761 ", 0, true},
      {"POST", std::nullopt, 20000000, false},  // no declared length
      {"GET", "99999999999", 0, false},
      {"DELETE", "10485761", 0, false},
      {"POST", "99999999999999999999999999", 0, true},
      {"POST", "18446744073709551616", 0, true},
      // Unreadable values fall back to what was received.
      {"POST", "12abc", 10, false},
      {"POST", "", 10485761, true},
      {"POST", "-1", 10485760, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.declared.value_or("(none)"));
    // The view points into the case's own string, which outlives the call.
    std::optional<std::string_view> declared;
    if (c.declared) declared = *c.declared;
    const auto refusal = checkRequestSize(c.method, declared, c.received, kMax);
    ASSERT_EQ(refusal.has_value(), c.refused);
    if (!refusal) continue;
    EXPECT_EQ(refusal->status, 413);
    EXPECT_EQ(refusal->body, R"({"error":"Request too large","max_size":10485760})");
  }
  EXPECT_FALSE(checkRequestSize("POST", "5", 5, 5));
  EXPECT_TRUE(checkRequestSize("POST", "1", 1, 0));
}

// retry_after is the window in seconds, with a fraction when needed: 1500ms gives 1.5 and 15
// minutes gives 900. errorBody escapes the less-than sign as a unicode escape.
TEST(RefusalBodies, RateLimitsStateTheirWholeWindow) {
  EXPECT_EQ(rateLimitBody(60s), R"({"error":"Rate limit exceeded","retry_after":60})");
  EXPECT_EQ(rateLimitBody(1500ms), R"({"error":"Rate limit exceeded","retry_after":1.5})");
  EXPECT_EQ(rateLimitBody(15min), R"({"error":"Rate limit exceeded","retry_after":900})");
  EXPECT_EQ(authRateLimitBody(),
            R"({"error":"Too many authentication attempts","retry_after":900})");
  EXPECT_EQ(errorBody("a<b"), R"({"error":"a\u003cb"})");
}

TEST(SecurityStatus, OnlyRefusalsOfAccess) {
  for (int s : {401, 403, 429}) EXPECT_TRUE(isSecurityStatus(s)) << s;
  for (int s : {200, 204, 400, 404, 413, 415, 500}) EXPECT_FALSE(isSecurityStatus(s)) << s;
}

// The time is cut to the second, with 750 ms dropped, and printed in the instant's own offset: Z
// for UTC, 14:35:03 at +05:30 and 06:05:03 at -03:00. Durations carry a unit suffix and a fraction
// where needed, as in 1.5ms, 850ns and 2.003s.
TEST(SecurityLine, TimeToTheSecondInItsOffset) {
  const util::SysNanos t = sys_days{2026y / December / 14} + 9h + 5min + 3s + 750ms;
  EXPECT_EQ(securityLine(util::Instant::FromUTC(t), "10.0.0.7", "DELETE", 403, 1500us,
                         "/api/v1/membership/x"),
            "[SECURITY] 2026-12-14T09:05:03Z 10.0.0.7 DELETE 403 1.5ms /api/v1/membership/x\n");
  EXPECT_EQ(securityLine(util::Instant{t, 5h + 30min}, "::1", "GET", 429, 850ns, "/ping"),
            "[SECURITY] 2026-12-14T14:35:03+05:30 ::1 GET 429 850ns /ping\n");
  EXPECT_EQ(securityLine(util::Instant{t, -3h}, "::1", "POST", 401, 2s + 3ms, "/a"),
            "[SECURITY] 2026-12-14T06:05:03-03:00 ::1 POST 401 2.003s /a\n");
}

}  // namespace
}  // namespace security::detail
