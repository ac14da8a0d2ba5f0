/*
 * Drives the security middleware through an in-process http::Server. Each test installs some of
 * the middleware's stages in front of one recording route on "/r", performs requests and checks
 * the status, headers and body of the response and what the route saw. SecurityMiddlewareTest owns
 * the middleware, the server and a Seen record: Record's handler fills that record, and Perform
 * resets it before each request. StdoutCapture points file descriptor 1 at a temporary file so the
 * [SECURITY] log lines can be read back. ZoneScope swaps the TZ variable so those lines carry a
 * known offset. Serve registers its stages with Use before it adds the routes.
 */
#include "security/security_middleware.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "http/server.hpp"

namespace security {
namespace {

using namespace std::chrono_literals;
using http::Awaitable;
using http::Context;
using ::testing::HasSubstr;
using ::testing::Not;
namespace bhttp = boost::beast::http;

// An agent string that the user-agent check accepts. It is used wherever a request has to get past
// that check.
constexpr const char* kBrowser = "Mozilla/5.0 (X11; Linux x86_64)";

// Wraps the header list so callers can pass nested brace lists: the outer braces build Headers,
// the middle ones the vector and the inner ones each pair.
struct Headers {
  std::vector<std::pair<std::string, std::string>> fields;
};

// Builds an HTTP/1.1 request (version 11). set replaces a field of the same name, so a repeated
// name keeps its last value. No Content-Length is added here, so a length is declared only if a
// test passes one in headers.
http::Request MakeRequest(std::string_view method, std::string_view target, Headers headers = {},
                          std::string body = {}) {
  http::Request req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  for (const auto& [name, value] : headers.fields) req.set(name, value);
  req.body() = std::move(body);
  return req;
}

// Everything after fd 1 while it lives.
class StdoutCapture {
 public:
  // Flushes first so output buffered earlier still reaches the real stdout. It then keeps a
  // duplicate of fd 1 for the restore and points fd 1 at an anonymous temporary file, so stdio
  // writes and direct writes to fd 1 both land there.
  StdoutCapture() {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    file_ = std::tmpfile();
    ::dup2(::fileno(file_), STDOUT_FILENO);
  }
  // Restores fd 1 even when a test never calls Take. restore returns early if Take already
  // restored it.
  ~StdoutCapture() { restore(); }
  // Restores before reading, because the flush in restore pushes buffered stdout data into the
  // file. It then reads the file from its start. A second Take reads the same content again.
  std::string Take() {
    restore();
    std::string out;
    std::rewind(file_);
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file_)) > 0;) out.append(buf, n);
    return out;
  }

 private:
  // A saved_ of -1 marks fd 1 as already restored, so calling this twice is harmless.
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  int saved_ = -1;
  std::FILE* file_ = nullptr;
};

// What the route saw of the request.
struct Seen {
  // Stays false when a middleware stage answered the request before the route ran.
  bool reached = false;
  std::vector<std::pair<std::string, std::string>> queries;
  std::string body;
  // Kept after the request ends so tests can inspect the deadline and error state the route's
  // context reaches.
  std::optional<util::Ctx> ctx;
};

// seen is captured by reference, so the fixture's Seen must outlive the server's routes. The
// handler copies the queries, body and user context as they look after all stages have run, then
// answers 200 with an empty JSON object.
http::Handler Record(Seen& seen) {
  return [&seen](Context& c) -> Awaitable<util::Status> {
    seen.reached = true;
    seen.queries = c.Queries();
    seen.body = c.Body();
    seen.ctx = c.UserContext();
    co_return c.JSON("{}");
  };
}

class SecurityMiddlewareTest : public ::testing::Test {
 protected:
  // Each fixture gets its own limiter, so counts never carry over from one test to another.
  SecurityMiddlewareTest() : mw_(NewRateLimiter({.now = {}, .background = false})) {}

  // A server with `stages` in front of one route taking every method on "/r".
  void Serve(std::vector<http::Handler> stages) {
    // Stages are registered in the given order, before any route is added.
    for (auto& s : stages) server_.Use(std::move(s));
    // All five methods share one recording handler, so checks that depend on the method (size
    // limit, content type, sanitisation) show up as the route being reached or not.
    for (const char* m : {"GET", "POST", "PUT", "PATCH", "DELETE"})
      server_.Add(m, "/r", {Record(seen_)});
  }
  http::Response Perform(http::Request req, std::string ip = "10.1.2.3") {
    // Clears seen_ so reached and the captured fields describe only this request. The default
    // address is the one the limiter keys below are built from.
    seen_ = {};
    return server_.Perform(std::move(req), std::move(ip));
  }

  SecurityMiddleware mw_;
  http::Server server_;
  Seen seen_;
};

// Runs once with an accepted agent and once with none. The security headers must also be present
// on the 400 that the later user-agent stage returns.
TEST_F(SecurityMiddlewareTest, SecurityHeadersStayOnLaterRefusals) {
  Serve({mw_.SecurityHeaders(), mw_.ValidateUserAgent()});
  for (const auto& agent : {std::string(kBrowser), std::string()}) {
    Headers h;
    if (!agent.empty()) h.fields.emplace_back("User-Agent", agent);
    const auto res = Perform(MakeRequest("GET", "/r", h));
    EXPECT_EQ(res.result_int(), agent.empty() ? 400 : 200);
    EXPECT_EQ(res["X-Content-Type-Options"], "nosniff");
    EXPECT_EQ(res["X-Frame-Options"], "DENY");
    EXPECT_EQ(res["X-XSS-Protection"], "1; mode=block");
    EXPECT_EQ(res["Referrer-Policy"], "strict-origin-when-cross-origin");
    EXPECT_EQ(res["Content-Security-Policy"],
              "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' "
              "'unsafe-inline'; img-src 'self' data: https:; font-src 'self' data:; connect-src "
              "'self'; frame-ancestors 'none'");
    EXPECT_EQ(res["Permissions-Policy"],
              "camera=(), microphone=(), geolocation=(), interest-cohort=()");
  }
}

// Three requests from the default address pass. The fourth is refused before the route with a JSON
// body naming a 60-second retry. A different address still passes.
TEST_F(SecurityMiddlewareTest, RateLimitRefusesTheRequestAfterTheLimitPerAddress) {
  Serve({mw_.RateLimit(3, 60s)});
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Perform(MakeRequest("GET", "/r")).result_int(), 200);
  const auto refused = Perform(MakeRequest("GET", "/r"));
  EXPECT_FALSE(seen_.reached);
  EXPECT_EQ(refused.result_int(), 429);
  EXPECT_EQ(refused.body(), R"({"error":"Rate limit exceeded","retry_after":60})");
  EXPECT_EQ(refused[bhttp::field::content_type], "application/json");
  // The retry time is given only in the body; the Retry-After header must be absent.
  EXPECT_EQ(refused.find(bhttp::field::retry_after), refused.end());
  EXPECT_EQ(Perform(MakeRequest("GET", "/r"), "10.9.9.9").result_int(), 200);
  // Three instants, not four: the refused request leaves no instant under the rate_limit: key.
  EXPECT_EQ(mw_.Limiter()->Instants("rate_limit:10.1.2.3").size(), 3u);
}

// A limit of zero admits nothing, so even the first request gets 429.
TEST_F(SecurityMiddlewareTest, RateLimitOfZeroRefusesTheFirstRequest) {
  Serve({mw_.RateLimit(0, 60s)});
  EXPECT_EQ(Perform(MakeRequest("GET", "/r")).result_int(), 429);
}

// Keys on address plus agent. Five requests with one agent use up only that key, and the sixth
// gets the authentication message with a 900-second retry.
TEST_F(SecurityMiddlewareTest, AuthRateLimitCountsPerAddressAndAgent) {
  Serve({mw_.AuthRateLimit()});
  const Headers curl{{{"User-Agent", "curl/8.5.0"}}};
  for (int i = 0; i < 5; ++i) ASSERT_EQ(Perform(MakeRequest("POST", "/r", curl)).result_int(), 200);
  const auto refused = Perform(MakeRequest("POST", "/r", curl));
  EXPECT_EQ(refused.result_int(), 429);
  EXPECT_EQ(refused.body(), R"({"error":"Too many authentication attempts","retry_after":900})");

  EXPECT_EQ(Perform(MakeRequest("POST", "/r", {{{"User-Agent", kBrowser}}})).result_int(), 200);
  EXPECT_EQ(Perform(MakeRequest("POST", "/r")).result_int(), 200);
  // A request with no agent makes a key that ends in a bare colon. It is counted apart from the
  // agent's key.
  EXPECT_EQ(mw_.Limiter()->Instants("10.1.2.3:").size(), 1u);
  EXPECT_EQ(mw_.Limiter()->Instants("10.1.2.3:curl/8.5.0").size(), 5u);
}

// Two middleware objects with separate limiters. The server limit of one refuses the second
// request before the auth stage, so the auth limiter holds just the first request's instant.
TEST_F(SecurityMiddlewareTest, ServerAndAuthLimitersCountSeparately) {
  SecurityMiddleware auth(NewRateLimiter({.now = {}, .background = false}));
  Serve({mw_.RateLimit(1, 60s), auth.AuthRateLimit()});
  const Headers ua{{{"User-Agent", kBrowser}}};
  ASSERT_EQ(Perform(MakeRequest("GET", "/r", ua)).result_int(), 200);
  EXPECT_EQ(Perform(MakeRequest("GET", "/r", ua)).result_int(), 429);
  EXPECT_EQ(auth.Limiter()->Instants(std::string("10.1.2.3:") + kBrowser).size(), 1u);
  // The server limiter keys only by address, so both requests share a single key.
  EXPECT_EQ(mw_.Limiter()->KeyCount(), 1u);
}

// Only POST, PUT and PATCH are judged, and by the declared Content-Length (the real body is two
// bytes). Exactly the maximum passes, one more byte gets 413, and a length too big for 64 bits
// also gets 413. A missing header passes, as do GET and DELETE whatever they declare.
TEST_F(SecurityMiddlewareTest, RequestSizeLimitJudgesTheDeclaredLength) {
  // 10 * 1024 * 1024 bytes.
  constexpr std::int64_t kMax = 10485760;
  Serve({mw_.RequestSizeLimit(kMax)});
  const struct {
    const char* method;
    std::optional<std::string> length;
    int status;
  } cases[] = {
      {"POST", "10485760", 200},   {"POST", "10485761", 413},
      {"PUT", "10485761", 413},    {"PATCH", "99999999999999999999999", 413},
      {"POST", std::nullopt, 200}, {"GET", "10485761", 200},
      {"DELETE", "10485761", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.length.value_or("-"));
    Headers h;
    // A case without a length sends no Content-Length header at all.
    if (c.length) h.fields.emplace_back("Content-Length", *c.length);
    const auto res = Perform(MakeRequest(c.method, "/r", h, "{}"));
    EXPECT_EQ(res.result_int(), c.status);
    EXPECT_EQ(seen_.reached, c.status == 200);
    if (c.status == 413) {
      EXPECT_EQ(res.body(), R"({"error":"Request too large","max_size":10485760})");
    }
  }
}

TEST_F(SecurityMiddlewareTest, UserAgentAndContentTypeChecks) {
  // The agent check sits before the content-type check. The cases cover: a missing or empty agent
  // (400); deny-listed agents (403); one client name refused at version 7.0 but accepted at 8.5.0;
  // a media type with parameters accepted; a differently cased type refused; a missing type on
  // POST (400); and DELETE passing with any type.
  Serve({mw_.ValidateUserAgent(),
         mw_.ValidateContentType(
             {"application/json", "application/x-www-form-urlencoded", "multipart/form-data"})});
  const struct {
    const char* method;
    const char* agent;
    const char* type;
    const char* body;
    int status;
    const char* error;
  } cases[] = {
      {"GET", kBrowser, nullptr, "", 200, nullptr},
      {"GET", nullptr, nullptr, "", 400, "User-Agent header is required"},
      {"GET", "", nullptr, "", 400, "User-Agent header is required"},
      {"GET", "Mozilla/5.0 (compatible; Nmap Scripting Engine)", nullptr, "", 403, "Access denied"},
      {"POST", "DirBuster-1.0", "application/json", "{}", 403, "Access denied"},
      {"GET", "curl/8.5.0", nullptr, "", 200, nullptr},
      {"GET", "curl/7.0", nullptr, "", 403, "Access denied"},
      {"POST", kBrowser, "application/json; charset=utf-8", "{}", 200, nullptr},
      {"POST", kBrowser, "Application/JSON", "{}", 415, "Unsupported content type"},
      {"POST", kBrowser, nullptr, "", 400, "Content-Type header is required"},
      {"PUT", kBrowser, "text/plain", "x", 415, "Unsupported content type"},
      {"DELETE", kBrowser, "text/plain", "", 200, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + (c.agent ? c.agent : "-") + " " +
                 (c.type ? c.type : "-"));
    Headers h;
    if (c.agent) h.fields.emplace_back("User-Agent", c.agent);
    if (c.type) h.fields.emplace_back("Content-Type", c.type);
    const auto res = Perform(MakeRequest(c.method, "/r", h, c.body));
    EXPECT_EQ(res.result_int(), c.status);
    EXPECT_EQ(seen_.reached, c.status == 200);
    if (c.error) {
      // Every refusal body is a JSON object with a single "error" field.
      EXPECT_EQ(res.body(), std::string(R"({"error":")") + c.error + "\"}");
    }
  }
}

TEST_F(SecurityMiddlewareTest, HandlersSeeScreenedQueriesAndBodies) {
  // Query values are URL-decoded, with + read as a space, and then screened. A value made mostly
  // of pattern text is emptied but its key stays. The iframe value keeps 7 of its 14 characters,
  // which is not less than half, so it survives decoded. The value with a malformed escape also
  // ends up empty, and a key without = arrives with an empty value.
  Serve({mw_.InputSanitization()});
  Perform(MakeRequest("GET",
                      "/r?q=%3Cscript%3Ealert(1)%3C%2Fscript%3E&q=ok&x=%3CSCRIPT%3E&"
                      "f=%3Ciframe+src%3Dx%3E&bad=%zz%3Cscript&flag&on=onload%3Dx"));
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // Keys keep their order and duplicates, so both q entries appear.
  EXPECT_EQ(seen_.queries, (Pairs{{"q", ""},
                                  {"q", "ok"},
                                  {"x", ""},
                                  {"f", "<iframe src=x>"},
                                  {"bad", ""},
                                  {"flag", ""},
                                  {"on", ""}}));

  const struct {
    const char* method;
    std::string body;
    bool emptied;
  } cases[] = {
      {"POST", "<script>alert(1)</script>", true},
      {"PUT", "<SCRIPT>", true},
      {"PATCH", "onload=x", true},
      {"POST", R"({"name":"<script>"})", false},
      {"POST", "<iframe src=x>", false},
      {"GET", "<script>alert(1)</script>", false},
      {"DELETE", "<script>alert(1)</script>", false},
      // Bodies this large are screened away from the I/O thread.
      {"POST", std::string(2 * 1024 * 1024, 'a'), false},
      {"POST",
       [] {
         // Ten MiB of one pattern in mixed case, so almost nothing would remain after screening.
         std::string s;
         while (s.size() < 10 * 1024 * 1024) s += "<ScRiPt";
         return s;
       }(),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.body.substr(0, 40));
    ASSERT_EQ(Perform(MakeRequest(c.method, "/r", {}, c.body)).result_int(), 200);
    ASSERT_TRUE(seen_.reached);
    // EXPECT_TRUE on == instead of EXPECT_EQ keeps multi-megabyte bodies out of failure messages.
    EXPECT_TRUE(seen_.body == (c.emptied ? std::string() : c.body));
  }
}

// The route's context has a deadline 30 seconds after the stage ran, bounded by clock readings
// taken around Perform. Once Perform returns, the same context reports "context canceled" rather
// than a deadline error.
TEST_F(SecurityMiddlewareTest, TimeoutGivesTheRouteADeadlineAndCancelsItAfterwards) {
  Serve({mw_.TimeoutMiddleware(30s)});
  const auto before = std::chrono::steady_clock::now();
  ASSERT_EQ(Perform(MakeRequest("GET", "/r")).result_int(), 200);
  const auto after = std::chrono::steady_clock::now();
  ASSERT_TRUE(seen_.ctx && seen_.ctx->Deadline());
  EXPECT_GE(*seen_.ctx->Deadline(), before + 30s);
  EXPECT_LE(*seen_.ctx->Deadline(), after + 30s);
  ASSERT_TRUE(seen_.ctx->Err());
  EXPECT_EQ(seen_.ctx->Err()->message, "context canceled");
}

// With a 1 ns timeout the handler waits until its context reports an error, which must be the
// deadline one because the request has not finished. The route still answers 200, so passing the
// deadline does not abort it.
TEST_F(SecurityMiddlewareTest, ARouteStartedAfterTheDeadlineSeesItPassed) {
  std::optional<util::Error> err;
  server_.Use(mw_.TimeoutMiddleware(1ns));
  server_.Get("/r", {[&err](Context& c) -> Awaitable<util::Status> {
                // Busy-waits until Err becomes non-empty without any further call.
                while (!c.UserContext().Err()) {
                }
                err = c.UserContext().Err();
                co_return c.JSON("{}");
              }});
  EXPECT_EQ(server_.Perform(MakeRequest("GET", "/r")).result_int(), 200);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "context deadline exceeded");
}

// Puts the process in another time zone while it lives.
class ZoneScope {
 public:
  // Saves any previous TZ so the destructor can put it back, or unset it if there was none. tzset
  // makes the C library reread TZ for local-time conversions.
  explicit ZoneScope(const char* tz) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ZoneScope() {
    if (saved_)
      ::setenv("TZ", saved_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  // Empty when TZ was unset at construction.
  std::optional<std::string> saved_;
};

// Only 401, 403 and 429 produce a [SECURITY] line. Other statuses produce none, and so does a
// handler that returns a failure carrying a 403 instead of setting the status. A logged line has
// seven space-separated fields, one of them a local timestamp with the offset set below.
TEST_F(SecurityMiddlewareTest, SecurityLineOnlyForRefusalsOfAccess) {
  // In POSIX TZ syntax the offset is inverted, so this zone is five and a half hours east of UTC
  // and local times end in +05:30.
  ZoneScope zone("IST-05:30");
  server_.Use(mw_.LogSecurityEvents());
  server_.Get("/status", {[](Context& c) -> Awaitable<util::Status> {
                const std::string code(c.Query("code"));
                if (code == "error") co_return util::Fail(util::Error::Http(403, "refused late"));
                // std::stoi turns each numeric code into the response status.
                c.Status(std::stoi(code));
                co_return c.JSON("{}");
              }});
  const struct {
    std::string code;
    bool logged;
  } cases[] = {{"401", true},  {"403", true},  {"429", true},  {"200", false},
               {"400", false}, {"404", false}, {"500", false}, {"error", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    StdoutCapture capture;
    server_.Perform(MakeRequest("GET", "/status?code=" + c.code), "192.0.2.7");
    const std::string out = capture.Take();
    if (!c.logged) {
      EXPECT_THAT(out, Not(HasSubstr("[SECURITY]")));
      continue;
    }
    // "[SECURITY] <time> 192.0.2.7 GET <status> <elapsed> /status\n", one line.
    ASSERT_THAT(out, ::testing::StartsWith("[SECURITY] "));
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
    std::vector<std::string> fields;
    std::string field;
    // Drops the trailing newline and splits on single spaces; the last field is pushed after the
    // loop ends.
    for (char ch : out.substr(0, out.size() - 1)) {
      if (ch == ' ') {
        fields.push_back(std::move(field));
        field.clear();
      } else {
        field += ch;
      }
    }
    fields.push_back(field);
    ASSERT_EQ(fields.size(), 7u) << out;
    // 25 characters: 19 for the date and time in the form YYYY-MM-DDThh:mm:ss, plus 6 for the
    // ±hh:mm offset.
    EXPECT_EQ(fields[1].size(), 25u) << out;
    EXPECT_EQ(fields[1][10], 'T') << out;
    EXPECT_THAT(fields[1], ::testing::EndsWith("+05:30"));
    EXPECT_EQ(fields[2], "192.0.2.7");
    EXPECT_EQ(fields[3], "GET");
    EXPECT_EQ(fields[4], c.code);
    // The elapsed time ends in its unit, s.
    EXPECT_THAT(fields[5], ::testing::EndsWith("s"));
    EXPECT_EQ(fields[6], "/status");
  }
}

TEST_F(SecurityMiddlewareTest, ServerChainInOrder) {
  // The full stage order the server uses. A scanner agent gets 403 from the agent check and still
  // gets security headers. The rate limiter comes last, so it counts nothing for that request.
  Serve({mw_.SecurityHeaders(), mw_.LogSecurityEvents(), mw_.TimeoutMiddleware(30s),
         mw_.RequestSizeLimit(10485760), mw_.ValidateUserAgent(),
         mw_.ValidateContentType(
             {"application/json", "application/x-www-form-urlencoded", "multipart/form-data"}),
         mw_.InputSanitization(), mw_.RateLimit(100, 60s)});
  const Headers json{{{"User-Agent", kBrowser}, {"Content-Type", "application/json"}}};

  StdoutCapture capture;
  const auto refused = Perform(MakeRequest("GET", "/r", {{{"User-Agent", "sqlmap/1.7"}}}));
  EXPECT_EQ(refused.result_int(), 403);
  EXPECT_EQ(refused["X-Frame-Options"], "DENY");
  // Refused before the rate limit: nothing counted.
  EXPECT_EQ(mw_.Limiter()->KeyCount(), 0u);
  // The body made of patterns is screened and reaches the route empty.
  EXPECT_EQ(Perform(MakeRequest("POST", "/r", json, "<script>x</script>")).result_int(), 200);
  EXPECT_EQ(seen_.body, "");
  // Starts at 1 because the POST above already used one of the 100 allowed requests, so the next
  // GET is the 101st and gets 429.
  for (int i = 1; i < 100; ++i)
    ASSERT_EQ(Perform(MakeRequest("GET", "/r", json)).result_int(), 200);
  EXPECT_EQ(Perform(MakeRequest("GET", "/r", json)).result_int(), 429);
  const std::string out = capture.Take();
  // Only the 403 and the 429 are logged, one line each.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
  EXPECT_THAT(out, HasSubstr(" 10.1.2.3 GET 403 "));
  EXPECT_THAT(out, HasSubstr(" 10.1.2.3 GET 429 "));
}

}  // namespace
}  // namespace security
