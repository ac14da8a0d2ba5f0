#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <string_view>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>

#include "http/context.hpp"
#include "http/router.hpp"

namespace http {

struct ServerOptions {
  std::string serverHeader = "quill-server";
  std::string appName = "Quill Project Management";
  std::size_t bodyLimit = 10 * 1024 * 1024;
  std::size_t headerLimit = 4096;
  std::chrono::seconds readTimeout{30};
  std::chrono::seconds writeTimeout{30};
  std::chrono::seconds idleTimeout{120};
  unsigned ioThreads = 0;        // 0: one per core
  unsigned blockingThreads = 0;  // 0: four per core
};

// Turns an error value that left the chain into the answer (status and body).
using ErrorHandler = std::function<void(Context&, const util::Error&)>;

class Server : public Router {
 public:
  explicit Server(ServerOptions options = {});
  ~Server();

  const ServerOptions& Options() const { return options_; }
  void SetErrorHandler(ErrorHandler handler) { errorHandler_ = std::move(handler); }

  // Binds 0.0.0.0:port (IPv4, all interfaces), prints the banner and the route table,
  // then serves until the process ends. Returns an error when binding fails.
  util::Status Listen(std::uint16_t port);
  // Binds and starts serving on background threads; returns the bound port (0 = any).
  util::Result<std::uint16_t> Start(std::string_view address, std::uint16_t port);
  void Stop();

  // Runs one request through the whole chain as a connection would, without sockets
  // (tests and benchmarks); the answer carries every header a connection would send.
  Response Perform(Request req, std::string ip = "127.0.0.1");

  asio::thread_pool& BlockingPool() { return *blocking_; }

  // The route table as printed at start-up: method, path, name, handler count.
  std::string RouteTable() const;

 private:
  friend class Context;
  friend class Session;
  // The chain (or the unknown-method answer), then the error handler for an error
  // value that left it.
  Awaitable<void> run(Context& c);
  void finish(Context& c, const util::Status& result);
  void answerError(Context& c, const util::Error& err);
  // Every header the answer carries, in the order sent.
  template <class F>
  void emitHeaders(const Context& c, bool keepAlive, F&& emit) const;
  // Status line and headers, ready to send before the body.
  std::string serializeHead(const Context& c, bool keepAlive) const;
  util::Result<std::uint16_t> bind(std::string_view address, std::uint16_t port);
  Awaitable<void> acceptLoop();

  ServerOptions options_;
  ErrorHandler errorHandler_;
  // One single-threaded io_context per I/O thread: a connection lives on one of them,
  // so nothing per connection needs a lock or a strand.
  std::vector<std::unique_ptr<asio::io_context>> iocs_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::unique_ptr<asio::thread_pool> blocking_;
  std::unique_ptr<asio::ip::tcp::acceptor> acceptor_;
  std::vector<std::thread> threads_;
  std::size_t nextLoop_ = 0;
};

}  // namespace http
