#include "http/server.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <ctime>
#include <thread>

#include "util/json_writer.hpp"
#include "util/logging.hpp"

namespace http {
namespace {

using tcp = asio::ip::tcp;

// IMF-fixdate, formatted once per second per thread.
std::string_view httpDate() {
  thread_local std::time_t cachedSecond = -1;
  thread_local char buf[40];
  const std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cachedSecond = now;
  }
  return buf;
}

struct ReadFailure {
  int status;
  std::string text;
};

ReadFailure classify(const beast::error_code& ec) {
  if (ec == bhttp::error::header_limit) return {431, "Request Header Fields Too Large"};
  if (ec == bhttp::error::body_limit) return {413, "Request Entity Too Large"};
  if (ec == beast::error::timeout) return {408, "Request Timeout"};
  if (ec.category() == beast::error_code(bhttp::error::header_limit).category())
    return {400, ec.message()};
  return {502, "Bad Gateway"};
}

}  // namespace

Server::Server(ServerOptions options) : options_(std::move(options)) {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  if (options_.ioThreads == 0) options_.ioThreads = cores;
  if (options_.blockingThreads == 0) options_.blockingThreads = 16;
  ioc_ = std::make_unique<asio::io_context>(static_cast<int>(options_.ioThreads));
  blocking_ = std::make_unique<asio::thread_pool>(options_.blockingThreads);
}

Server::~Server() { Stop(); }

void Server::Stop() {
  if (ioc_) ioc_->stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

void Server::answerError(Context& c, const util::Error& err) {
  if (errorHandler_) return errorHandler_(c, err);
  const int status = err.kind == util::ErrorKind::kHttp && err.status > 0 ? err.status : 500;
  logging::Error("HTTP Error: {}, Path: {}, Method: {}, IP: {}", err.message, c.Path(), c.Method(), c.IP());
  c.Status(status);
  util::JsonWriter w;
  w.BeginObject().Field("code", status).Field("error", err.message).EndObject();
  (void)c.JSON(w.Take());
}

void Server::finish(Context& c, const util::Status& result, bool head) {
  if (!result) answerError(c, result.error());
  Response& res = c.res_;
  res.result(static_cast<unsigned>(c.status_));
  res.set(bhttp::field::server, options_.serverHeader);
  res.set(bhttp::field::date, httpDate());
  const int s = c.status_;
  const bool bodyless = s == 204 || s == 304 || (s >= 100 && s < 200);
  if (bodyless) {
    res.body().clear();
  } else if (res.find(bhttp::field::content_type) == res.end()) {
    res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  }
  res.keep_alive(c.req_.keep_alive());
  if (!bodyless) res.content_length(res.body().size());
  (void)head;
}

Awaitable<Response> Server::Handle(Request& req, std::string ip) {
  Context c(*this, req, ip);
  const bool head = req.method() == bhttp::verb::head;
  if (!IsKnownMethod(c.Method())) {
    // Refused before any stage runs.
    c.Status(400);
    (void)c.SendString("Invalid http method");
    finish(c, util::Ok(), false);
    co_return std::move(c.res_);
  }
  util::Status result;
  try {
    result = co_await c.Next();
  } catch (const std::exception& e) {
    // Only reached when no recovery stage stands in the chain.
    result = util::Fail(e.what());
  } catch (...) {
    result = util::Fail("unknown failure");
  }
  finish(c, result, head);
  co_return std::move(c.res_);
}

Response Server::Perform(Request req, std::string ip) {
  asio::io_context ioc;
  std::optional<Response> out;
  std::exception_ptr failure;
  asio::co_spawn(
      ioc, [&]() -> Awaitable<void> { out = co_await Handle(req, ip); },
      [&](std::exception_ptr e) { failure = e; });
  ioc.run();
  if (failure) std::rethrow_exception(failure);
  if (req.method() == bhttp::verb::head) out->body().clear();
  return std::move(*out);
}

class Session {
 public:
  static Awaitable<void> Run(Server& server, tcp::socket socket) {
    beast::error_code ec;
    const auto peer = socket.remote_endpoint(ec);
    const std::string ip = ec ? std::string() : peer.address().to_string();
    socket.set_option(tcp::no_delay(true), ec);
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    const ServerOptions& opt = server.options_;
    for (bool first = true;; first = false) {
      if (!first && buffer.size() == 0) {
        // An idle keep-alive connection may wait longer for its next request.
        stream.expires_after(opt.idleTimeout);
        const std::size_t n = co_await stream.async_read_some(
            buffer.prepare(4096), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        buffer.commit(n);
      }
      bhttp::request_parser<bhttp::string_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(opt.headerLimit));
      parser.body_limit(opt.bodyLimit);
      // tcp_stream closes the socket when its timer fires; a read timeout must leave it
      // open for the 408 answer, so the read has a timer of its own that only cancels.
      stream.expires_never();
      auto armed = std::make_shared<bool>(true);
      asio::steady_timer timer(stream.get_executor(), opt.readTimeout);
      timer.async_wait([armed, &stream](beast::error_code e) {
        if (!e && *armed) {
          *armed = false;
          beast::error_code ignored;
          stream.socket().cancel(ignored);
        }
      });
      co_await bhttp::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      const bool timedOut = !*armed;
      *armed = false;
      timer.cancel();
      if (timedOut && ec == asio::error::operation_aborted) ec = beast::error::timeout;
      if (ec == bhttp::error::end_of_stream) break;
      if (ec) {
        co_await answerReadFailure(server, stream, parser, ip, ec);
        break;
      }
      Request req = parser.release();
      const bool head = req.method() == bhttp::verb::head;
      Response res = co_await server.Handle(req, ip);
      const bool keepAlive = res.keep_alive();
      stream.expires_after(opt.writeTimeout);
      if (head) {
        bhttp::response_serializer<bhttp::string_body> sr(res);
        co_await bhttp::async_write_header(stream, sr, asio::redirect_error(asio::use_awaitable, ec));
      } else {
        co_await bhttp::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
      }
      if (ec || !keepAlive) break;
    }
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream.close();
  }

 private:
  // Answers a request that could not be read, then lets the client see the answer
  // before the connection closes.
  static Awaitable<void> answerReadFailure(Server& server, beast::tcp_stream& stream,
                                           bhttp::request_parser<bhttp::string_body>& parser,
                                           const std::string& ip, beast::error_code readError) {
    if (readError == bhttp::error::partial_message && !parser.got_some()) co_return;
    const ReadFailure f = classify(readError);
    Request req;
    if (parser.is_header_done()) {
      req.method_string(parser.get().method_string());
      req.target(parser.get().target());
    }
    req.version(11);
    req.keep_alive(false);
    Context c(server, req, ip);
    server.finish(c, util::Fail(util::Error::Http(f.status, f.text)), false);
    c.res_.keep_alive(false);
    beast::error_code ec;
    stream.expires_after(server.options_.writeTimeout);
    co_await bhttp::async_write(stream, c.res_, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    // Drain briefly so that closing with unread input does not reset the connection
    // before the client has read the answer.
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream.expires_after(std::chrono::seconds(2));
    char sink[16384];
    for (std::size_t total = 0; total < (1u << 20);) {
      const std::size_t n = co_await stream.async_read_some(
          asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      total += n;
    }
  }
};

Awaitable<void> Server::acceptLoop() {
  for (;;) {
    beast::error_code ec;
    tcp::socket socket = co_await acceptor_->async_accept(
        asio::make_strand(*ioc_), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      continue;  // e.g. too many open files: keep accepting
    }
    auto ex = socket.get_executor();
    asio::co_spawn(ex, Session::Run(*this, std::move(socket)), asio::detached);
  }
}

util::Result<std::uint16_t> Server::bind(std::string_view address, std::uint16_t port) {
  beast::error_code ec;
  const auto addr = asio::ip::make_address_v4(std::string(address), ec);
  if (ec) return util::Fail(fmt::format("listen tcp4 {}:{}: {}", address, port, ec.message()));
  auto acceptor = std::make_unique<tcp::acceptor>(*ioc_);
  const tcp::endpoint ep(addr, port);
  const auto fail = [&](std::string_view op) {
    return util::Fail(fmt::format("{} tcp4 {}:{}: {}", op, address, port, ec.message()));
  };
  acceptor->open(ep.protocol(), ec);
  if (ec) return fail("listen");
  acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  acceptor->bind(ep, ec);
  if (ec) return fail("listen");
  acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  const std::uint16_t bound = acceptor->local_endpoint().port();
  acceptor_ = std::move(acceptor);
  asio::co_spawn(*ioc_, acceptLoop(), asio::detached);
  return bound;
}

util::Result<std::uint16_t> Server::Start(std::string_view address, std::uint16_t port) {
  auto bound = bind(address, port);
  if (!bound) return bound;
  for (unsigned i = 0; i < options_.ioThreads; ++i) threads_.emplace_back([this] { ioc_->run(); });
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
  for (unsigned i = 1; i < options_.ioThreads; ++i) threads_.emplace_back([this] { ioc_->run(); });
  ioc_->run();
  for (auto& t : threads_) t.join();
  return util::Ok();
}

}  // namespace http
