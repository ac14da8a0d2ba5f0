// The HTTP layer in-process: chain order, error handling and blocking work.
#include <gtest/gtest.h>

#include <thread>

#include "http/server.hpp"
#include "http/stages.hpp"

using namespace std::chrono_literals;

namespace {

// Builds an HTTP/1.1 request (version 11) with the Host header that HTTP/1.1 requires.
http::Request get(std::string target, http::bhttp::verb method = http::bhttp::verb::get) {
  http::Request r{method, target, 11};
  r.set(http::bhttp::field::host, "x");
  return r;
}

// Returns a stage that records its name before and after awaiting the rest of the chain, so the
// trace shows how stages nest. trace is captured by reference and must outlive the server's use of
// the stage.
http::Handler tracer(std::vector<std::string>& trace, std::string name) {
  return [&trace, name](http::Context& c) -> http::Awaitable<util::Status> {
    trace.push_back(name + ":before");
    auto r = co_await c.Next();
    trace.push_back(name + ":after");
    co_return r;
  };
}

}  // namespace

TEST(Server, StagesRunInRegistrationOrderAroundTheRoute) {
  std::vector<std::string> trace;
  http::Server s;
  s.Use(tracer(trace, "a"));
  s.Use(tracer(trace, "b"));
  s.Get("/x", {[&](http::Context& c) -> http::Awaitable<util::Status> {
          trace.push_back("route");
          co_return c.SendString("ok");
        }});
  // Registered after the route; the expected trace shows /x is still answered by the route.
  s.Use(http::NotFound());
  const auto res = s.Perform(get("/x"));
  EXPECT_EQ(res.body(), "ok");
  // Stages unwind in reverse order: each after entry is written once the inner chain has returned.
  EXPECT_EQ(trace, (std::vector<std::string>{"a:before", "b:before", "route", "b:after", "a:after"}));
}

TEST(Server, ErrorsLeavingTheChainBecomeJsonBodies) {
  http::Server s;
  s.Use(http::Recover());
  s.Get("/http", {[](http::Context&) -> http::Awaitable<util::Status> {
          co_return util::Fail(util::Error::Http(418, "short <and> stout"));
        }});
  s.Get("/plain", {[](http::Context&) -> http::Awaitable<util::Status> { co_return util::Fail("boom"); }});
  s.Get("/throw", {[](http::Context&) -> http::Awaitable<util::Status> {
          throw std::runtime_error("exploded");
          co_return util::Ok();
        }});
  auto teapot = s.Perform(get("/http"));
  EXPECT_EQ(teapot.result_int(), 418);
  EXPECT_EQ(teapot.body(), R"({"code":418,"error":"short \u003cand\u003e stout"})");
  // A plain failure with no HTTP code is reported as 500.
  EXPECT_EQ(s.Perform(get("/plain")).body(), R"({"code":500,"error":"boom"})");
  auto thrown = s.Perform(get("/throw"));
  EXPECT_EQ(thrown.result_int(), 500);
  // An exception thrown in the handler gets the same JSON shape, with its what() text as the
  // error.
  EXPECT_EQ(thrown.body(), R"({"code":500,"error":"exploded"})");
  // The server keeps serving after a failure.
  EXPECT_EQ(s.Perform(get("/plain")).result_int(), 500);
}

TEST(Server, HeadOfGetRouteHasNoBody) {
  http::Server s;
  s.Get("/ping", {[](http::Context& c) -> http::Awaitable<util::Status> { co_return c.SendString("pong"); }});
  auto res = s.Perform(get("/ping", http::bhttp::verb::head));
  EXPECT_EQ(res.result_int(), 200);
  // HEAD gets the GET route's headers, including Content-Length 4 for pong, but no body.
  EXPECT_EQ(res.body(), "");
  EXPECT_EQ(res[http::bhttp::field::content_length], "4");
}

TEST(Server, QueryValuesAreDecodedAndReplaceable) {
  http::Server s;
  // Queries() gives mutable pairs, so a stage can rewrite a value before the route reads it.
  s.Use([](http::Context& c) -> http::Awaitable<util::Status> {
    for (auto& [k, v] : c.Queries())
      if (k == "drop") v.clear();
    co_return co_await c.Next();
  });
  s.Get("/q", {[](http::Context& c) -> http::Awaitable<util::Status> {
          std::string out;
          for (const auto& [k, v] : c.Queries()) out += k + "=" + v + ";";
          co_return c.SendString(out);
        }});
  // Plus becomes a space. %41 decodes while %zz stays literal. The empty pair between && is
  // skipped, a repeated key keeps both entries in order, and a key without = gets an empty value.
  EXPECT_EQ(s.Perform(get("/q?a=1+2&b=%41%zz&drop=x&a=second&&flag")).body(),
            "a=1 2;b=A%zz;drop=;a=second;flag=;");
}

// Blocking work waits on the worker pool while the I/O threads keep answering.
TEST(Server, BlockingWorkDoesNotHoldIoThreads) {
  http::ServerOptions options;
  // A single I/O thread would stall /ping if anything blocked on it.
  options.ioThreads = 1;  // one I/O thread: any blocking there would stall /ping
  http::Server s(options);
  s.Get("/slow", {[](http::Context& c) -> http::Awaitable<util::Status> {
          const auto io = std::this_thread::get_id();
          // Blocking runs the lambda on a worker thread and resumes the coroutine afterwards. The
          // handler then checks that the work ran elsewhere and that it resumed on the I/O thread
          // where it started.
          const auto worker = co_await c.Blocking([] {
            std::this_thread::sleep_for(1s);
            return std::this_thread::get_id();
          });
          const bool back = std::this_thread::get_id() == io;
          co_return c.SendString(worker != io && back ? "worked" : "wrong thread");
        }});
  s.Get("/ping", {[](http::Context& c) -> http::Awaitable<util::Status> { co_return c.SendString("pong"); }});
  // Port 0 lets the system choose a free port, and Start returns the port actually bound.
  auto port = s.Start("127.0.0.1", 0);
  ASSERT_TRUE(port);

  // Each fetch uses its own io_context and a blocking socket, so the two requests run on the
  // test's own threads, independent of the server.
  auto fetch = [&](const std::string& target) {
    http::asio::io_context ioc;
    http::asio::ip::tcp::socket sock(ioc);
    sock.connect({http::asio::ip::make_address("127.0.0.1"), *port});
    http::bhttp::write(sock, get(target));
    http::beast::flat_buffer buf;
    http::Response res;
    http::bhttp::read(sock, buf, res);
    return res.body();
  };
  std::string slowBody;
  std::thread slow([&] { slowBody = fetch("/slow"); });
  // Gives /slow time to reach its blocking call before /ping is sent.
  std::this_thread::sleep_for(100ms);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(fetch("/ping"), "pong");
  const auto elapsed = std::chrono::steady_clock::now() - start;
  slow.join();
  EXPECT_EQ(slowBody, "worked");
  // Not a speed assertion: /ping must not have waited for the second-long job.
  EXPECT_LT(elapsed, 800ms);
  s.Stop();
}
