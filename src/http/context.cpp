/*
 * Implements the per-request Context: header and parameter lookups over the Beast request, a query
 * parsed on first use, request values, response headers kept in one HeaderList buffer, body
 * setters, and Next, which drives the handler chain across the server's routes. Method, target and
 * path are views into req_, so the request must outlive the Context. Next keeps its place in
 * routeIndex_, handlerIndex_ and current_, so each call resumes after the handler that called it.
 */
#include "http/context.hpp"

#include <boost/beast/http/status.hpp>

#include "http/router.hpp"
#include "http/server.hpp"
#include "util/hex.hpp"

namespace http {

Context::Context(Server& server, Request& req, std::string_view ip)
    : server_(server), req_(req), ip_(ip) {
  method_ = req_.method_string();
  target_ = req_.target();
  // With no '?', find returns npos and the path is the whole target.
  path_ = target_.substr(0, target_.find('?'));
}

std::string_view Context::Get(std::string_view name) const {
  auto it = req_.find(name);
  return it == req_.end() ? std::string_view() : std::string_view(it->value());
}

std::string_view Context::Get(bhttp::field name) const {
  auto it = req_.find(name);
  return it == req_.end() ? std::string_view() : std::string_view(it->value());
}

bool Context::HasHeader(std::string_view name) const {
  return req_.find(name) != req_.end();
}

std::string_view Context::Params(std::string_view name) const {
  for (const auto& [k, v] : params_)
    if (k == name) return v;
  return {};
}

void Context::parseQuery() {
  // The flag is set first, so a target without a query is still scanned only once.
  queryParsed_ = true;
  const std::size_t q = target_.find('?');
  if (q == std::string_view::npos) return;
  std::string_view rest = target_.substr(q + 1);
  // Query values: "+" is a space; a broken percent escape is kept as written.
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    // A key without '=' gets an empty value: "?a=1&b&a=2" yields (a,1), (b,""), (a,2), and
    // Query("a") returns "1".
    if (eq == std::string_view::npos)
      queries_.emplace_back(util::PercentDecode(pair, true), std::string());
    else
      queries_.emplace_back(util::PercentDecode(pair.substr(0, eq), true),
                            util::PercentDecode(pair.substr(eq + 1), true));
  }
}

std::vector<std::pair<std::string, std::string>>& Context::Queries() {
  if (!queryParsed_) parseQuery();
  return queries_;
}

std::string_view Context::Query(std::string_view name) {
  for (const auto& [k, v] : Queries())
    if (k == name) return v;
  return {};
}

void Context::Locals(std::string key, std::any value) {
  // An existing key is overwritten in place, keeping insertion order.
  for (auto& [k, v] : locals_) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  locals_.emplace_back(std::move(key), std::move(value));
}

// The pointer points into locals_ and is invalidated when a later new key makes the vector grow.
const std::any* Context::Local(std::string_view key) const {
  for (const auto& [k, v] : locals_)
    if (k == key) return &v;
  return nullptr;
}

std::uint32_t HeaderList::append(std::string_view s) {
  const auto at = static_cast<std::uint32_t>(arena_.size());
  arena_.append(s);
  return at;
}

namespace {
// Header names differ mostly in length, so that check comes first.
bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && beast::iequals(a, b);
}
}  // namespace

void HeaderList::Set(std::string_view name, std::string_view value) {
  for (Entry& e : entries_) {
    if (sameName(std::string_view(arena_).substr(e.name, e.nameLen), name)) {
      // Replacing a value appends the new one; the old bytes stay in the arena for the rest of the
      // request.
      e.value = append(value);
      e.valueLen = static_cast<std::uint32_t>(value.size());
      return;
    }
  }
  const std::uint32_t n = append(name);
  const std::uint32_t v = append(value);
  entries_.push_back(
      {n, static_cast<std::uint32_t>(name.size()), v, static_cast<std::uint32_t>(value.size())});
}

std::string_view HeaderList::Get(std::string_view name) const {
  for (const Entry& e : entries_)
    if (sameName(std::string_view(arena_).substr(e.name, e.nameLen), name))
      return std::string_view(arena_).substr(e.value, e.valueLen);
  return {};
}

void Context::Set(std::string_view name, std::string_view value) {
  resHeaders_.Set(name, value);
}
void Context::Set(bhttp::field name, std::string_view value) {
  resHeaders_.Set(bhttp::to_string(name), value);
}

std::string_view Context::GetRespHeader(std::string_view name) const {
  return resHeaders_.Get(name);
}

void Context::Vary(std::initializer_list<std::string_view> fields) {
  std::string value(GetRespHeader("Vary"));
  for (std::string_view f : fields) {
    bool present = false;
    // Splits the current value at commas, drops leading spaces and compares ignoring case:
    // "Origin" plus {"accept-encoding", "origin"} gives "Origin, accept-encoding".
    for (std::size_t i = 0; i < value.size();) {
      std::size_t end = value.find(',', i);
      if (end == std::string::npos) end = value.size();
      std::string_view item = std::string_view(value).substr(i, end - i);
      while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
      if (beast::iequals(item, f)) present = true;
      i = end + 1;
    }
    if (present) continue;
    if (!value.empty()) value += ", ";
    value += f;
  }
  resHeaders_.Set("Vary", value);
}

util::Status Context::SendString(std::string body) {
  body_ = std::move(body);
  return util::Ok();
}

util::Status Context::SendStatus(int code) {
  status_ = code;
  // SendStatus(404) with no body set gives the body "Not Found".
  if (body_.empty()) body_ = std::string(bhttp::obsolete_reason(static_cast<bhttp::status>(code)));
  return util::Ok();
}

util::Status Context::JSON(std::string json) {
  resHeaders_.Set("Content-Type", "application/json");
  body_ = std::move(json);
  return util::Ok();
}

namespace {
// A coroutine that only yields the error, so every path of Next returns an awaitable.
Awaitable<util::Status> failWith(util::Error err) {
  co_return util::Fail(std::move(err));
}
}  // namespace

// Not a coroutine itself: it hands back the next handler's own awaitable, so a stage
// costs one coroutine frame, not two.
Awaitable<util::Status> Context::Next() {
  const auto& routes = server_.Routes();
  // The rest of the current route's handlers first, then the next matching route.
  if (current_ != nullptr && handlerIndex_ < current_->handlers.size())
    return current_->handlers[handlerIndex_++](*this);
  std::vector<std::pair<std::string_view, std::string_view>> params;
  while (routeIndex_ < routes.size()) {
    const Route& r = routes[routeIndex_++];
    // Match clears params on every call, so a failed route leaves nothing behind.
    if (!r.Match(method_, path_, params)) continue;
    // A stage's match does not replace the parameters of the route matched before it.
    if (!r.prefix) params_ = std::move(params);
    current_ = &r;
    // Handler 0 runs now; the next call of Next starts at handler 1 of this route.
    handlerIndex_ = 1;
    return r.handlers.front()(*this);
  }
  // routeIndex_ only grows, so each route is tried once per request; when all are used, a request
  // such as GET /nope gets 404 "Cannot GET /nope".
  return failWith(
      util::Error::Http(404, "Cannot " + std::string(method_) + " " + std::string(path_)));
}

asio::thread_pool::executor_type Context::blockingExecutor() const {
  return server_.BlockingPool().get_executor();
}

}  // namespace http
