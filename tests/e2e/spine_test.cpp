// The server process end to end: built-in routes, framework answers, start-up failures.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "harness.hpp"

using e2e::Request;
using e2e::ServerProcess;

namespace {

// One server shared by the read-only tests of this file.
class Spine : public ::testing::Test {
 protected:
  // Built once before the first Spine test and deleted after the last, so every Spine test talks
  // to the same running process and must leave nothing behind that another test relies on.
  static void SetUpTestSuite() { server_ = new ServerProcess(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static ServerProcess& server() { return *server_; }
  // A pointer because gtest suite setup is static; it is null outside the suite's lifetime, when
  // server() must not be called.
  static ServerProcess* server_;
};
ServerProcess* Spine::server_ = nullptr;

}  // namespace

TEST_F(Spine, HealthAndPing) {
  auto health = server().Get("/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.Header("Content-Type"), "application/json");
  EXPECT_EQ(health.Header("Server"), "quill-server");
  // Only the presence of Date is checked, since its value changes with each request.
  EXPECT_FALSE(health.Header("Date").empty());
  const auto body = nlohmann::json::parse(health.body);
  EXPECT_EQ(body["status"], "healthy");
  EXPECT_EQ(body["version"], "1.0.0");
  // Only the length of the timestamp is pinned; its content changes from call to call.
  EXPECT_EQ(body["timestamp"].get<std::string>().size(), 20u);
  // Offset 1 is just past the opening brace, so status must be the first key in the body as sent,
  // not merely present somewhere.
  EXPECT_EQ(health.body.find("\"status\""), 1u) << "keys in written order";

  auto ping = server().Get("/ping");
  EXPECT_EQ(ping.status, 200);
  EXPECT_EQ(ping.body, "pong");
  EXPECT_EQ(ping.Header("Content-Type"), "text/plain; charset=utf-8");
}

TEST_F(Spine, RoutingIgnoresCaseAndTrailingSlash) {
  for (const char* path : {"/HEALTH", "/health/", "/Health/"}) EXPECT_EQ(server().Get(path).status, 200) << path;
}

TEST_F(Spine, HeadAnswersWithoutBody) {
  Request r;
  r.method = "HEAD";
  r.path = "/ping";
  // A raw connection lets the same socket be reused after the HEAD answer; each test connection
  // takes a new source address from the harness.
  e2e::Connection c(server().port(), e2e::NextSourceIp());
  c.SendRaw(e2e::Render(r));
  // head=true tells the reader the reply has headers only, whatever Content-Length it announces;
  // reading a body here would block or swallow the next reply.
  auto res = c.Read(/*head=*/true);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // The connection stays usable: no stray body bytes precede the next answer.
  c.SendRaw(e2e::Render(Request{.path = "/ping"}));
  auto next = c.Read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "pong");
}

TEST_F(Spine, NotFoundCarriesPathAndSecurityHeaders) {
  // The query string is sent but must not appear in the path echoed back in the 404 body.
  auto res = server().Get("/no/such/route?x=1");
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, R"({"error":"Route not found","path":"/no/such/route"})");
  EXPECT_EQ(res.Header("X-Frame-Options"), "DENY");
  EXPECT_EQ(res.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(res.Header("Content-Security-Policy"), "default-src 'self'");
  EXPECT_EQ(res.Header("Cross-Origin-Opener-Policy"), "same-origin");
  EXPECT_EQ(res.Header("Vary"), "Origin");
}

TEST_F(Spine, HstsOnlyWhenForwardedAsHttps) {
  EXPECT_EQ(server().Get("/ping").Header("Strict-Transport-Security"), "");
  // Every spelling here must count as HTTPS, including a comma list that starts with https.
  const std::pair<const char*, const char*> https[] = {{"X-Forwarded-Proto", "https"},
                                                       {"X-Forwarded-Proto", "https, http"},
                                                       {"X-Forwarded-Protocol", "https"},
                                                       {"X-Forwarded-Ssl", "on"},
                                                       {"X-Url-Scheme", "https"}};
  for (const auto& [name, value] : https) {
    Request r{.path = "/ping", .headers = {{name, value}}};
    EXPECT_EQ(server().Send(r).Header("Strict-Transport-Security"),
              "max-age=31536000; includeSubDomains; preload")
        << name << ": " << value;
  }
  // An explicit http value must leave HSTS off, just as sending no forwarding header does.
  Request plain{.path = "/ping", .headers = {{"X-Forwarded-Proto", "http"}}};
  EXPECT_EQ(server().Send(plain).Header("Strict-Transport-Security"), "");
}

TEST_F(Spine, CorsPreflightAndSimpleRequests) {
  // The host in Origin is upper case; the allowed origin comes back lower-cased, so origin
  // matching ignores case.
  Request preflight{.method = "OPTIONS",
                    .path = "/api/v1/auth/login",
                    .headers = {{"Origin", "http://LOCALHOST:5173"}, {"Access-Control-Request-Method", "POST"}}};
  auto res = server().Send(preflight);
  EXPECT_EQ(res.status, 204);
  EXPECT_EQ(res.body, "");
  EXPECT_EQ(res.Header("Access-Control-Allow-Origin"), "http://localhost:5173");
  EXPECT_EQ(res.Header("Access-Control-Allow-Credentials"), "true");
  EXPECT_EQ(res.Header("Access-Control-Allow-Methods"), "GET,POST,PUT,DELETE,OPTIONS,PATCH");
  EXPECT_EQ(res.Header("Access-Control-Allow-Headers"), "Origin,Content-Type,Accept,Authorization,X-Requested-With");
  EXPECT_EQ(res.Header("Access-Control-Max-Age"), "86400");
  EXPECT_EQ(res.Header("Vary"), "Access-Control-Request-Method, Access-Control-Request-Headers, Origin");

  Request foreign = preflight;
  // headers[0] is the Origin entry; only the origin changes, so any difference in the answer comes
  // from the origin check.
  foreign.headers[0].second = "http://evil.example";
  auto refused = server().Send(foreign);
  // A refused preflight still ends in 204 with the method list; only Access-Control-Allow-Origin
  // is left out.
  EXPECT_EQ(refused.status, 204);
  EXPECT_EQ(refused.Header("Access-Control-Allow-Origin"), "");
  EXPECT_EQ(refused.Header("Access-Control-Allow-Methods"), "GET,POST,PUT,DELETE,OPTIONS,PATCH");

  Request simple{.path = "/ping", .headers = {{"Origin", "http://localhost:5173"}}};
  auto ok = server().Send(simple);
  EXPECT_EQ(ok.body, "pong");
  EXPECT_EQ(ok.Header("Access-Control-Allow-Origin"), "http://localhost:5173");
  EXPECT_EQ(ok.Header("Vary"), "Origin");

  // Preflights end in the CORS stage: no request log line for them.
  const std::string info = server().Log("info");
  EXPECT_EQ(info.find("RESPONSE [OPTIONS"), std::string::npos);
  EXPECT_NE(info.find("RESPONSE [GET /ping] Status: 200, Duration: "), std::string::npos);
}

TEST_F(Spine, OversizedHeaderBlockAnswers431) {
  // 5000 bytes in one header value pushes the header block over its limit, so the request never
  // reaches a route.
  Request r{.path = "/ping", .headers = {{"X-Big", std::string(5000, 'a')}}};
  auto res = server().Send(r);
  EXPECT_EQ(res.status, 431);
  EXPECT_EQ(res.body, R"({"code":431,"error":"Request Header Fields Too Large"})");
}

TEST_F(Spine, OversizedBodyAnswers413) {
  e2e::Connection c(server().port(), e2e::NextSourceIp());
  // Only the head is sent: the announced length alone must draw the 413, without the server
  // waiting for a body.
  c.SendRaw("POST /ping HTTP/1.1\r\nHost: x\r\nUser-Agent: t\r\nContent-Type: application/json\r\n"
            "Content-Length: 10485761\r\n\r\n");
  auto res = c.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 413);
  EXPECT_EQ(res->body, R"({"code":413,"error":"Request Entity Too Large"})");
}

TEST_F(Spine, UnknownMethodAnswers400WithoutStages) {
  // BREW is refused before any stage runs, so the answer is plain text and lacks the security
  // headers that routed answers carry.
  auto res = server().Send(Request{.method = "BREW", .path = "/ping"});
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, "Invalid http method");
  EXPECT_EQ(res.Header("X-Frame-Options"), "") << "no stage ran";
}

TEST_F(Spine, MalformedInputKeepsServerServing) {
  const std::string garbage[] = {
      "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03 binary handshake\r\n\r\n",
      "GET /ping HTTP/9.9\r\n\r\n",
      "GET /ping HTTP/1.1\r\nBad Header Line\r\n\r\n",
      "POST /ping HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n",
      "GET /ping HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
  };
  for (const auto& bytes : garbage) {
    e2e::Connection c(server().port(), e2e::NextSourceIp());
    c.SendRaw(bytes);
    auto res = c.Read();
    // Some inputs may be dropped with no answer at all; when an answer does come it must be 400,
    // and in both cases the server must close the socket.
    if (res) {
      EXPECT_EQ(res->status, 400) << bytes;
    }
    EXPECT_TRUE(c.WaitClosed(std::chrono::seconds(5))) << "connection closed after a broken request";
  }
  // A truncated request followed by the client giving up.
  {
    e2e::Connection c(server().port(), e2e::NextSourceIp());
    c.SendRaw("GET /pi");
  }
  // The shared server must still answer normally after all of the broken inputs above.
  EXPECT_EQ(server().Get("/ping").body, "pong");
}

TEST_F(Spine, KeepAliveServesManyRequestsOnOneConnection) {
  e2e::Connection c(server().port(), e2e::NextSourceIp());
  // Five rounds on one socket: each answer must be read in full before the next request is sent.
  for (int i = 0; i < 5; ++i) {
    c.SendRaw(e2e::Render(Request{.path = "/ping"}));
    auto res = c.Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "pong");
  }
}

TEST_F(Spine, DocumentationPageAndRedirects) {
  // Both the bare form and the slash form redirect permanently to the index page.
  for (const char* path : {"/swagger", "/swagger/"}) {
    auto res = server().Get(path);
    EXPECT_EQ(res.status, 301) << path;
    EXPECT_EQ(res.Header("Location"), "/swagger/index.html");
  }
  auto page = server().Get("/swagger/index.html");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("swagger-ui"), std::string::npos);
  auto bundle = server().Get("/swagger/swagger-ui-bundle.js");
  EXPECT_EQ(bundle.status, 200);
  // Only a size floor, enough to tell the real script from an empty or error body.
  EXPECT_GT(bundle.body.size(), 100000u);
  // Unknown files under /swagger answer 404 rather than falling back to the index page.
  EXPECT_EQ(server().Get("/swagger/nope.js").status, 404);
}

TEST_F(Spine, ApiDescriptionListsEveryRegisteredRoute) {
  auto doc = server().Get("/swagger/doc.json");
  ASSERT_EQ(doc.status, 200);
  const auto paths = nlohmann::json::parse(doc.body).at("paths");
  // The route table printed at start-up: "METHOD  /path ...".
  std::istringstream table(server().Stdout());
  std::string line;
  int routes = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string method, path;
    fields >> method >> path;
    // Banner lines, blank lines and any row whose first word is not one of these four methods are
    // skipped.
    if (method != "GET" && method != "POST" && method != "PUT" && method != "DELETE") continue;
    ++routes;
    // ":id" is written "{id}" in the description, the wildcard "{path}".
    std::string key;
    // Example: /api/v1/membership/:id becomes /api/v1/membership/{id}, and a * anywhere becomes
    // {path}.
    for (std::size_t i = 0; i < path.size(); ++i) {
      if (path[i] == ':') {
        // find returns npos for a parameter at the end of the path; min clamps that to the size,
        // so the name runs to the end.
        const std::size_t end = std::min(path.find('/', i), path.size());
        key += '{';
        key.append(path, i + 1, end - i - 1);
        key += '}';
        // Setting i to end - 1 lets the loop's ++i land on the slash after the name, or stop at
        // the end of the path.
        i = end - 1;
      } else if (path[i] == '*') {
        key += "{path}";
      } else {
        key += path[i];
      }
    }
    // GET /api/v1/api/ is looked up as /api/v1/api; the size check keeps a lone root path as /.
    if (key.size() > 1 && key.back() == '/') key.pop_back();
    std::string lowerMethod = method;
    // The description keys its operations by lower-case method names.
    for (char& ch : lowerMethod) ch = static_cast<char>(std::tolower(ch));
    EXPECT_TRUE(paths.contains(key) && paths[key].contains(lowerMethod)) << method << " " << key;
  }
  // Guards against an empty or unparsed table, where the loop would check nothing and still pass.
  EXPECT_GE(routes, 3);
}

TEST(SpineStartup, StartsWithInfoLineAndBanner) {
  ServerProcess server;
  // A fresh process rather than the shared one, so the first line of its info log is the start-up
  // line.
  const std::string info = server.Log("info");
  // Offset 24 pins the fixed width of the timestamp prefix that comes before the level tag on the
  // first line.
  EXPECT_EQ(info.find("] [INFO] ["), 24u);
  EXPECT_NE(info.substr(0, info.find('\n')).find("Starting Trellis App..."), std::string::npos);
  EXPECT_NE(info.find("Starting server on port " + std::to_string(server.port())), std::string::npos);
  EXPECT_NE(info.find("Swagger documentation available at: http://localhost:" + std::to_string(server.port()) +
                      "/swagger/"),
            std::string::npos);
  EXPECT_NE(server.Stdout().find("Quill Project Management"), std::string::npos);
  for (const char* kind : {"log", "error", "warn", "info", "debug"})
    EXPECT_TRUE(std::filesystem::exists(server.dir() + "/logs/tarn-server-" +
                                        server.Log("info").substr(1, 10) + "-" + kind + ".log"))
        << kind;
}

TEST(SpineStartup, PortInUseExitsWithStatus1) {
  ServerProcess first;
  // Same port as the running first process; waitReady is false because this one never becomes
  // ready, and Wait returns its exit status.
  ServerProcess second({{"PORT", std::to_string(first.port())}}, /*waitReady=*/false);
  EXPECT_EQ(second.Wait(), 1);
  EXPECT_NE(second.Log("error").find("Failed to start server: "), std::string::npos);
}

TEST(SpineStartup, WildcardOrMalformedCorsOriginPanics) {
  const std::pair<const char*, const char*> cases[] = {
      {"*", "[CORS] Insecure setup, 'AllowCredentials' is set to true, and 'AllowOrigins' is set to a wildcard."},
      {"http://ok.example, ftp//broken", "[CORS] Invalid origin format in configuration: ftp//broken"},
      {"https://example.com/path", "[CORS] Invalid origin format in configuration: https://example.com/path"},
  };
  for (const auto& [origin, message] : cases) {
    // Each case starts its own process; a panic exits with status 2, unlike the status 1 of a
    // plain start-up failure.
    ServerProcess server({{"CORS_ALLOWED_ORIGIN", origin}}, /*waitReady=*/false);
    EXPECT_EQ(server.Wait(), 2) << origin;
    // The panic message goes to the error log with a FATAL tag, to the panic log, and to stderr.
    EXPECT_NE(server.Log("error").find(std::string("[FATAL] ") + message), std::string::npos) << origin;
    EXPECT_NE(server.Log("panic").find("[PANIC]"), std::string::npos);
    EXPECT_NE(server.Stderr().find(message), std::string::npos);
  }
}

TEST(SpineStartup, UnwritableLogDirectoryExitsWithStatus1) {
  // A plain file where the log directory belongs cannot be made a directory, even as root.
  char tmpl[] = "/tmp/trellis-e2e-logs-XXXXXX";
  // mkdtemp replaces the XXXXXX in tmpl with a unique suffix and creates the directory.
  const std::string dir = ::mkdtemp(tmpl);
  // A regular file named logs keeps the server from creating its log directory there.
  std::ofstream(dir + "/logs") << "not a directory";
  const pid_t pid = ::fork();
  // The child moves into the temporary directory, sends stdout to a file there and replaces itself
  // with the server; _exit keeps the child from running the test process's exit handlers.
  if (pid == 0) {
    if (::chdir(dir.c_str()) != 0) _exit(127);
    const int out = ::open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, 1);
    ::execl(TRELLIS_SERVER_BIN, TRELLIS_SERVER_BIN, static_cast<char*>(nullptr));
    // Reached only when execl fails; 127 then fails the exit-status check below.
    _exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The server must exit normally with status 1, not be killed by a signal.
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  // rfind with position 0 can only match at the start, so the message must be the first thing
  // written to stdout.
  EXPECT_EQ(e2e::ReadFile(dir + "/stdout.txt").rfind("Failed to initialize logger: failed to create logs directory: ", 0),
            0u);
  std::filesystem::remove_all(dir);
}

// A client that connects and sends nothing is answered 408 once the read timeout (30 s)
// passes, and the connection is closed; the server serves others meanwhile.
TEST(SpineSlow, SilentClientGets408AfterReadTimeout) {
  // A process of its own, apart from the server the Spine suite shares.
  ServerProcess server;
  e2e::Connection silent(server.port(), e2e::NextSourceIp());
  ASSERT_TRUE(silent.ok());
  // The server answers another client while the silent one is still pending.
  EXPECT_EQ(server.Get("/ping").body, "pong");
  // 40 seconds leaves room past the 30-second read timeout; false means a full reply with a body
  // is expected.
  auto res = silent.Read(false, std::chrono::seconds(40));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 408);
  EXPECT_EQ(res->body, R"({"code":408,"error":"Request Timeout"})");
  EXPECT_TRUE(silent.WaitClosed(std::chrono::seconds(5)));
  EXPECT_NE(server.Log("error").find("HTTP Error: Request Timeout"), std::string::npos);
}
