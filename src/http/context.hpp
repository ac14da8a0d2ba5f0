#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/asio.hpp"
#include "http/offload.hpp"
#include "util/ctx.hpp"
#include "util/error.hpp"

namespace http {

class Context;
struct Route;
class Server;

// A stage or a route handler: answers and returns, or passes the request on with
// `co_await c.Next()` and returns what the rest of the chain returned.
using Handler = std::function<Awaitable<util::Status>(Context&)>;

using Request = bhttp::request<bhttp::string_body>;
using Response = bhttp::response<bhttp::string_body>;

// Response headers in one buffer: a response carries a score of them, and this keeps
// setting them to two allocations per request.
class HeaderList {
 public:
  HeaderList() {
    arena_.reserve(2048);
    entries_.reserve(24);
  }
  // Sets a header, replacing any value under that name (compared ignoring case).
  void Set(std::string_view name, std::string_view value);
  std::string_view Get(std::string_view name) const;
  template <class F>
  void ForEach(F&& f) const {
    for (const Entry& e : entries_)
      f(std::string_view(arena_).substr(e.name, e.nameLen), std::string_view(arena_).substr(e.value, e.valueLen));
  }

 private:
  struct Entry {
    std::uint32_t name, nameLen, value, valueLen;
  };
  std::uint32_t append(std::string_view s);
  std::string arena_;
  std::vector<Entry> entries_;
};

// One request's state: the request, the response being built, the position in the
// chain, path parameters, request values and the request's context (deadline).
class Context {
 public:
  Context(Server& server, Request& req, std::string_view ip);
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // --- request ---
  std::string_view Method() const { return method_; }
  // The path as received (not unescaped), without the query.
  std::string_view Path() const { return path_; }
  std::string_view OriginalURL() const { return target_; }
  // A request header's value, or "" when absent.
  std::string_view Get(std::string_view name) const;
  std::string_view Get(bhttp::field name) const;
  bool HasHeader(std::string_view name) const;
  const std::string& IP() const { return ip_; }
  // A path parameter of the matched route (":id" → "id", wildcard → "*"), or "".
  std::string_view Params(std::string_view name) const;

  // Decoded query parameters in received order; stages may rewrite the values.
  std::vector<std::pair<std::string, std::string>>& Queries();
  // The first value of a query parameter, or "".
  std::string_view Query(std::string_view name);

  // The request body; stages may replace it.
  std::string& Body() { return req_.body(); }
  const Request& Req() const { return req_; }

  // The request's context object, handed on to services and repositories.
  const util::Ctx& UserContext() const { return userCtx_; }
  void SetUserContext(util::Ctx ctx) { userCtx_ = std::move(ctx); }

  // --- request values ---
  void Locals(std::string key, std::any value);
  // The value stored under `key`, or nullptr.
  const std::any* Local(std::string_view key) const;
  template <class T>
  const T* LocalAs(std::string_view key) const {
    const std::any* v = Local(key);
    return v == nullptr ? nullptr : std::any_cast<T>(v);
  }

  // --- response ---
  int StatusCode() const { return status_; }
  Context& Status(int code) {
    status_ = code;
    return *this;
  }
  // Sets a response header, replacing any value under that name.
  void Set(std::string_view name, std::string_view value);
  void Set(bhttp::field name, std::string_view value);
  std::string_view GetRespHeader(std::string_view name) const;
  // Adds field names to the response's Vary header, once each.
  void Vary(std::initializer_list<std::string_view> fields);
  const HeaderList& ResponseHeaders() const { return resHeaders_; }
  const std::string& ResponseBody() const { return body_; }

  // A text body (sent as "text/plain; charset=utf-8" unless a type is set).
  util::Status SendString(std::string body);
  // Status plus its reason phrase as the body, unless a body was already set.
  util::Status SendStatus(int code);
  // An encoded JSON body, sent as "application/json".
  util::Status JSON(std::string json);

  // --- chain ---
  // Runs the next matching handler; after the last one, answers like an unknown route.
  Awaitable<util::Status> Next();

  // Runs blocking work on the server's worker pool.
  template <class F>
  Awaitable<std::invoke_result_t<F&>> Blocking(F fn) {
    co_return co_await Offload(blockingExecutor(), std::move(fn));
  }

 private:
  friend class Server;
  friend class Session;
  asio::thread_pool::executor_type blockingExecutor() const;
  void parseQuery();

  Server& server_;
  Request& req_;
  HeaderList resHeaders_;
  std::string body_;
  std::string ip_;
  std::string_view method_;
  std::string_view target_;
  std::string_view path_;
  int status_ = 200;

  util::Ctx userCtx_;
  std::vector<std::pair<std::string, std::any>> locals_;
  std::vector<std::pair<std::string, std::string>> queries_;
  bool queryParsed_ = false;

  // Position in the chain: the route being run and the next handler inside it.
  std::size_t routeIndex_ = 0;
  std::size_t handlerIndex_ = 0;
  const Route* current_ = nullptr;
  std::vector<std::pair<std::string_view, std::string_view>> params_;
};

}  // namespace http
