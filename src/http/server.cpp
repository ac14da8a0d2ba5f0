/*
 * Runs the HTTP/1.1 server on top of the Router. Several single-threaded io_contexts, each run by
 * one thread, accept connections in turn and give each one to a Session coroutine that stays on
 * its loop. A Session parses requests with Beast under a per-connection deadline that a one-second
 * timer checks. For each request it builds a Context, runs it through Server::run (method check,
 * the chain, then error mapping in finish) and writes the head from serializeHead followed by the
 * body. Perform drives the same run/emitHeaders path on a private loop without sockets. Start
 * serves on background threads and returns, while Listen prints a banner and blocks on the first
 * loop.
 */
#include "http/server.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <charconv>
#include <ctime>
#include <thread>

#include "util/json_writer.hpp"
#include "util/logging.hpp"

namespace http {
namespace {

using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// IMF-fixdate, formatted once per second per thread.
std::string_view httpDate() {
  // cachedSecond starts at -1, so the first call on each thread always formats; after that
  // strftime runs only when time() reaches a new second, and other calls reuse the buffer.
  thread_local std::time_t cachedSecond = -1;
  thread_local char buf[40];
  const std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cachedSecond = now;
  }
  // The view points into thread_local storage whose text changes at the next second, so callers
  // here copy it (append or insert) right away.
  return buf;
}

struct ReadFailure {
  int status;
  std::string text;
};

// Maps a read error to the answer sent before closing: header_limit gives 431, body_limit 413, and
// a deadline turned into beast timeout 408. Any other error in the HTTP parser's category gives
// 400 with the parser's own message, and anything else, such as a socket error, falls to 502.
ReadFailure classify(const beast::error_code& ec) {
  if (ec == bhttp::error::header_limit) return {431, "Request Header Fields Too Large"};
  if (ec == bhttp::error::body_limit) return {413, "Request Entity Too Large"};
  if (ec == beast::error::timeout) return {408, "Request Timeout"};
  if (ec.category() == beast::error_code(bhttp::error::header_limit).category()) return {400, ec.message()};
  return {502, "Bad Gateway"};
}

// Statuses whose answer carries no body (1xx, 204, 304). finish clears the body for them and
// emitHeaders leaves out Content-Type and Content-Length.
bool bodyless(int status) { return status == 204 || status == 304 || (status >= 100 && status < 200); }

}  // namespace

Server::Server(ServerOptions options) : options_(std::move(options)) {
  // hardware_concurrency may report 0, so at least one core is assumed; with 8 cores and zeroed
  // options this gives 8 I/O loops and 32 blocking threads.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  if (options_.ioThreads == 0) options_.ioThreads = cores;
  // Enough for a few SQLite busy waits at once; more threads only add wake-ups.
  if (options_.blockingThreads == 0) options_.blockingThreads = 4 * cores;
  for (unsigned i = 0; i < options_.ioThreads; ++i) {
    // Hint 1 tells Asio each loop is run by a single thread; the work guard below keeps run() from
    // returning while a loop has nothing pending, e.g. before its first connection.
    iocs_.push_back(std::make_unique<asio::io_context>(1));
    guards_.push_back(asio::make_work_guard(*iocs_.back()));
  }
  blocking_ = std::make_unique<asio::thread_pool>(options_.blockingThreads);
}

Server::~Server() { Stop(); }

// Stopping each loop makes its run() return so the join can finish; a second call, as from the
// destructor after an explicit Stop, finds threads_ empty.
void Server::Stop() {
  for (auto& ioc : iocs_) ioc->stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

void Server::answerError(Context& c, const util::Error& err) {
  // A custom handler alone shapes the answer; the log line below is then not written.
  if (errorHandler_) return errorHandler_(c, err);
  // Only HTTP-kind errors with a positive status keep it, so Http(413, ...) answers 413 with
  // {"code":413,"error":...} while any other error becomes 500.
  const int status = err.kind == util::ErrorKind::kHttp && err.status > 0 ? err.status : 500;
  logging::Error("HTTP Error: {}, Path: {}, Method: {}, IP: {}", err.message, c.Path(), c.Method(), c.IP());
  c.Status(status);
  util::JsonWriter w;
  w.BeginObject().Field("code", status).Field("error", err.message).EndObject();
  (void)c.JSON(w.Take());
}

// Shared by the chain path and the read-failure path: an error value is answered first, then a
// bodyless status drops whatever body was written.
void Server::finish(Context& c, const util::Status& result) {
  if (!result) answerError(c, result.error());
  if (bodyless(c.status_)) c.body_.clear();
}

Awaitable<void> Server::run(Context& c) {
  if (!IsKnownMethod(c.Method())) {
    // Refused before any stage runs.
    c.Status(400);
    (void)c.SendString("Invalid http method");
    co_return;
  }
  util::Status result;
  try {
    // Next starts the first handler of the chain; a returned error value is kept for finish.
    result = co_await c.Next();
  } catch (const std::exception& e) {
    // Only reached when no recovery stage stands in the chain.
    result = util::Fail(e.what());
  } catch (...) {
    result = util::Fail("unknown failure");
  }
  // finish also runs after a caught exception, so a thrown failure gets the same error answer as a
  // returned one.
  finish(c, result);
}

template <class F>
void Server::emitHeaders(const Context& c, bool keepAlive, F&& emit) const {
  // Server and Date come first, then every header the chain set.
  emit("Server", options_.serverHeader);
  emit("Date", httpDate());
  c.resHeaders_.ForEach(emit);
  if (!bodyless(c.status_)) {
    // Content-Length is the body size even for HEAD, whose body is dropped only when the answer is
    // written.
    if (c.resHeaders_.Get("Content-Type").empty()) emit("Content-Type", "text/plain; charset=utf-8");
    char length[24];
    // A size_t has at most 20 decimal digits, so 24 bytes always fit and the error result is not
    // needed.
    const auto [end, ec] = std::to_chars(length, length + sizeof length, c.body_.size());
    emit("Content-Length", std::string_view(length, static_cast<std::size_t>(end - length)));
  }
  // Connection is sent only against the version's default: HTTP/1.1 keeps alive unless told
  // "close", while HTTP/1.0 (version 10) closes unless told "keep-alive".
  const bool http10 = c.req_.version() < 11;
  if (!keepAlive && !http10) emit("Connection", "close");
  if (keepAlive && http10) emit("Connection", "keep-alive");
}

std::string Server::serializeHead(const Context& c, bool keepAlive) const {
  std::string head;
  head.reserve(640);
  // The status line always says HTTP/1.1, also when answering an HTTP/1.0 request.
  head.append("HTTP/1.1 ");
  head.append(std::to_string(c.status_));
  head.push_back(' ');
  head.append(bhttp::obsolete_reason(static_cast<bhttp::status>(c.status_)));
  head.append("\r\n");
  emitHeaders(c, keepAlive, [&](std::string_view name, std::string_view value) {
    head.append(name);
    head.append(": ");
    head.append(value);
    head.append("\r\n");
  });
  head.append("\r\n");
  return head;
}

Response Server::Perform(Request req, std::string ip) {
  // A fresh loop per call: run() returns once the spawned request coroutine has completed and
  // nothing is left on the loop.
  asio::io_context ioc(1);
  Context c(*this, req, ip);
  std::exception_ptr failure;
  asio::co_spawn(ioc, run(c), [&](std::exception_ptr e) { failure = e; });
  ioc.run();
  // Only failures that escape run itself reach here; failures in the chain have already become an
  // answer.
  if (failure) std::rethrow_exception(failure);
  Response res;
  res.result(static_cast<unsigned>(c.status_));
  res.version(11);
  emitHeaders(c, req.keep_alive(), [&](std::string_view name, std::string_view value) { res.insert(name, value); });
  // HEAD keeps the headers, Content-Length included, and drops the body, as a connection would.
  if (req.method() != bhttp::verb::head) res.body() = std::move(c.body_);
  return res;
}

// One connection: reads requests, runs each through the chain and writes the answers.
class Session {
 public:
  static Awaitable<void> Run(Server& server, tcp::socket socket) {
    // The connection state is shared with the watch coroutine, which can still be waiting on its
    // timer after serve has returned.
    auto conn = std::make_shared<Conn>(std::move(socket));
    asio::co_spawn(conn->socket.get_executor(), watch(conn), asio::detached);
    beast::error_code ec;
    const auto peer = conn->socket.remote_endpoint(ec);
    // When the peer address cannot be read, the Context gets an empty IP.
    const std::string ip = ec ? std::string() : peer.address().to_string();
    // Turning off Nagle lets each small head-plus-body write go out at once.
    conn->socket.set_option(tcp::no_delay(true), ec);
    co_await serve(server, *conn, ip);
    // closed is set before the cancel, so watch, woken by it, sees the flag and leaves instead of
    // re-arming the timer.
    conn->closed = true;
    conn->timer.cancel();
    conn->socket.shutdown(tcp::socket::shutdown_send, ec);
    conn->socket.close(ec);
  }

 private:
  // A deadline of time_point::max() means none; timedOut records that watch cancelled the socket,
  // so serve can tell a timeout from other aborts.
  struct Conn {
    explicit Conn(tcp::socket s) : socket(std::move(s)), timer(socket.get_executor()) {}
    tcp::socket socket;
    asio::steady_timer timer;
    Clock::time_point deadline = Clock::time_point::max();
    bool timedOut = false;
    bool closed = false;

    void expireIn(Clock::duration d) {
      deadline = Clock::now() + d;
      // Cleared on every new deadline, so an earlier timeout cannot mislabel a later abort.
      timedOut = false;
    }
    void noDeadline() { deadline = Clock::time_point::max(); }
  };

  // Checks the connection's current deadline once a second and cancels the pending
  // socket operation when it has passed: one timer per connection instead of one per
  // operation.
  static Awaitable<void> watch(std::shared_ptr<Conn> conn) {
    beast::error_code ec;
    while (!conn->closed) {
      conn->timer.expires_after(std::chrono::seconds(1));
      co_await conn->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (conn->closed) break;
      // A deadline can pass up to one second unnoticed: a 30 s read timeout fires between 30 and
      // 31 s after expireIn.
      if (Clock::now() >= conn->deadline) {
        conn->timedOut = true;
        // Clearing the deadline makes one expiry cancel the socket only once.
        conn->noDeadline();
        conn->socket.cancel(ec);
      }
    }
  }

  static Awaitable<void> serve(Server& server, Conn& conn, const std::string& ip) {
    beast::error_code ec;
    beast::flat_buffer buffer;
    const ServerOptions& opt = server.options_;
    for (bool first = true;; first = false) {
      // After the first request, bytes already buffered (a pipelined request) are parsed at once
      // under readTimeout; only an empty buffer waits under idleTimeout.
      if (!first && buffer.size() == 0) {
        // An idle keep-alive connection may wait longer for its next request; when it
        // does not come, the connection just closes.
        conn.expireIn(opt.idleTimeout);
        const std::size_t n = co_await conn.socket.async_read_some(
            buffer.prepare(4096), asio::redirect_error(asio::use_awaitable, ec));
        // Any error here, EOF or the idle timeout included, closes the connection without an
        // answer.
        if (ec) co_return;
        buffer.commit(n);
      }
      // A Beast parser handles one message, so each request gets a new one with the limits set
      // again.
      bhttp::request_parser<bhttp::string_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(opt.headerLimit));
      parser.body_limit(opt.bodyLimit);
      conn.expireIn(opt.readTimeout);
      co_await bhttp::async_read(conn.socket, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      // A cancel caused by watch becomes beast timeout, so classify answers 408 instead of 502.
      if (conn.timedOut && ec == asio::error::operation_aborted) ec = beast::error::timeout;
      conn.noDeadline();
      // The client closed cleanly between requests: nothing to answer.
      if (ec == bhttp::error::end_of_stream) co_return;
      if (ec) {
        co_await answerReadFailure(server, conn, parser, ip, ec);
        co_return;
      }
      Request req = parser.release();
      // keep-alive is taken from the request, before the chain runs, and decides whether the loop
      // continues.
      const bool keepAlive = req.keep_alive();
      Context c(server, req, ip);
      co_await server.run(c);
      const std::string head = server.serializeHead(c, keepAlive);
      const std::array<asio::const_buffer, 2> out = {
          asio::buffer(head), req.method() == bhttp::verb::head ? asio::const_buffer() : asio::buffer(c.body_)};
      conn.expireIn(opt.writeTimeout);
      co_await asio::async_write(conn.socket, out, asio::redirect_error(asio::use_awaitable, ec));
      conn.noDeadline();
      // A write error or a non-keep-alive request ends the loop; Run then shuts down and closes
      // the socket.
      if (ec || !keepAlive) co_return;
    }
  }

  // Answers a request that could not be read, then lets the client see the answer
  // before the connection closes.
  static Awaitable<void> answerReadFailure(Server& server, Conn& conn,
                                           bhttp::request_parser<bhttp::string_body>& parser,
                                           const std::string& ip, beast::error_code readError) {
    // The stream ended before a single byte came: no request to answer.
    if (readError == bhttp::error::partial_message && !parser.got_some()) co_return;
    const ReadFailure f = classify(readError);
    Request req;
    // Method and target are copied only when the header was fully parsed; otherwise the error
    // answer and its log line see them empty.
    if (parser.is_header_done()) {
      req.method_string(parser.get().method_string());
      req.target(parser.get().target());
    }
    req.version(11);
    Context c(server, req, ip);
    // The failure is HTTP-kind, so the default error handler keeps its status, e.g. 413.
    server.finish(c, util::Fail(util::Error::Http(f.status, f.text)));
    const std::string head = server.serializeHead(c, /*keepAlive=*/false);
    const std::array<asio::const_buffer, 2> out = {asio::buffer(head), asio::buffer(c.body_)};
    beast::error_code ec;
    conn.expireIn(server.options_.writeTimeout);
    co_await asio::async_write(conn.socket, out, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    // Drain briefly so that closing with unread input does not reset the connection
    // before the client has read the answer.
    conn.socket.shutdown(tcp::socket::shutdown_send, ec);
    // The drain is bounded by 2 s, enforced by watch, and by 1 << 20 = 1048576 bytes read; any
    // read error, EOF included, ends it earlier.
    conn.expireIn(std::chrono::seconds(2));
    char sink[16384];
    for (std::size_t total = 0; total < (1u << 20);) {
      const std::size_t n = co_await conn.socket.async_read_some(
          asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      total += n;
    }
  }
};

Awaitable<void> Server::acceptLoop() {
  for (;;) {
    beast::error_code ec;
    // The new socket is placed on a loop chosen in turn, so with 4 loops connections go to loops
    // 0, 1, 2, 3, 0, …, and its Session runs there.
    asio::io_context& loop = *iocs_[nextLoop_++ % iocs_.size()];
    tcp::socket socket =
        co_await acceptor_->async_accept(loop, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // operation_aborted ends the loop; any other accept error is skipped.
      if (ec == asio::error::operation_aborted) co_return;
      continue;  // e.g. too many open files: keep accepting
    }
    asio::co_spawn(loop, Session::Run(*this, std::move(socket)), asio::detached);
  }
}

// IPv4 only, with the same "listen tcp4 address:port: reason" text for every failure.
util::Result<std::uint16_t> Server::bind(std::string_view address, std::uint16_t port) {
  beast::error_code ec;
  const auto addr = asio::ip::make_address_v4(std::string(address), ec);
  if (ec) return util::Fail(fmt::format("listen tcp4 {}:{}: {}", address, port, ec.message()));
  auto acceptor = std::make_unique<tcp::acceptor>(*iocs_.front());
  const tcp::endpoint ep(addr, port);
  const auto fail = [&] { return util::Fail(fmt::format("listen tcp4 {}:{}: {}", address, port, ec.message())); };
  acceptor->open(ep.protocol(), ec);
  if (ec) return fail();
  acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  acceptor->bind(ep, ec);
  if (ec) return fail();
  acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail();
  // With port 0 the system picks a free port; local_endpoint reports the one actually bound.
  const std::uint16_t bound = acceptor->local_endpoint().port();
  acceptor_ = std::move(acceptor);
  // The accept loop is only queued here; it starts once a thread runs the first loop (Start or
  // Listen).
  asio::co_spawn(*iocs_.front(), acceptLoop(), asio::detached);
  return bound;
}

util::Result<std::uint16_t> Server::Start(std::string_view address, std::uint16_t port) {
  auto bound = bind(address, port);
  if (!bound) return bound;
  // Each lambda holds a reference to an element of iocs_, and the first loop gets its own thread
  // too, so Start returns at once.
  for (auto& ioc : iocs_) threads_.emplace_back([&ioc] { ioc->run(); });
  return bound;
}

std::string Server::RouteTable() const {
  std::string out = fmt::format("{:<8} {:<40} {:<10} {}\n", "method", "path", "name", "handlers");
  for (const Route& r : Routes())
    out += fmt::format("{:<8} {:<40} {:<10} {}\n", r.method, r.path, "", r.handlers.size());
  return out;
}

util::Status Server::Listen(std::uint16_t port) {
  auto bound = bind("0.0.0.0", port);
  if (!bound) return util::Fail(bound.error());
  std::size_t handlers = 0;
  // Counts handler entries over every route and stage.
  for (const Route& r : Routes()) handlers += r.handlers.size();
  const std::string banner = fmt::format(
      "\n ┌───────────────────────────────────────────────────┐\n"
      " │ {:^49} │\n"
      " │ {:^49} │\n"
      " │ Handlers {:<6} Threads {:<6} PID {:<15} │\n"
      " └───────────────────────────────────────────────────┘\n\n{}",
      options_.appName, fmt::format("http://0.0.0.0:{}", *bound), handlers, options_.ioThreads,
      ::getpid(), RouteTable());
  std::fwrite(banner.data(), 1, banner.size(), stdout);
  std::fflush(stdout);
  // Loops 1 and up get new threads, while loop 0, which also holds the acceptor, runs on the
  // calling thread, so Listen returns only after that loop stops and the others are joined.
  for (std::size_t i = 1; i < iocs_.size(); ++i) threads_.emplace_back([this, i] { iocs_[i]->run(); });
  iocs_.front()->run();
  for (auto& t : threads_) t.join();
  return util::Ok();
}

}  // namespace http
