/*
 * Builds the server's request filters as http::Handler values. Each handler is a function or a
 * small lambda that calls a coroutine stage, copying its parameters in. A stage either answers the
 * request itself with a status and a JSON body, or awaits c.Next() to pass the request down the
 * chain; the logging and deadline stages also act after Next returns. The rate-limit handlers all
 * use the RateLimiter that SecurityMiddleware shares through shared_ptr. Refusal bodies and
 * allowed types are built once per handler and then shared by every request it serves. Size,
 * user-agent and content-type decisions come from the detail check functions, which return a
 * Refusal when the request must stop.
 */
#include "security/security_middleware.hpp"

#include <unistd.h>

#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include "security/checks.hpp"
#include "security/sanitize.hpp"

namespace security {
namespace {

using namespace std::chrono_literals;
using http::Awaitable;
using http::Context;

// Bodies this large are screened on the worker pool rather than holding an I/O thread.
constexpr std::size_t kScreenAwayFrom = 1024 * 1024;

// These six name and value pairs are set, as written here, on every request that passes through
// securityHeaders.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kSecurityHeaders = {{
    {"X-Content-Type-Options", "nosniff"},
    {"X-Frame-Options", "DENY"},
    {"X-XSS-Protection", "1; mode=block"},
    {"Referrer-Policy", "strict-origin-when-cross-origin"},
    {"Content-Security-Policy",
     "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
     "img-src 'self' data: https:; font-src 'self' data:; connect-src 'self'; "
     "frame-ancestors 'none'"},
    {"Permissions-Policy", "camera=(), microphone=(), geolocation=(), interest-cohort=()"},
}};

// The stages are coroutines taking their parameters by value, so nothing they use lives
// in a handler object that may be copied or dropped while a request is suspended.

Awaitable<util::Status> answer(Context& c, detail::Refusal refusal) {
  // Sets the refusal's status, then sends its body as JSON. answer never calls Next, so the rest
  // of the chain does not run.
  c.Status(refusal.status);
  co_return c.JSON(std::move(refusal.body));
}

// The limiter and the refusal body are held by shared_ptr inside the coroutine frame, so they stay
// alive while the request is suspended.
Awaitable<util::Status> rateLimit(Context& c, std::shared_ptr<RateLimiter> limiter, std::string key,
                                  int limit, std::chrono::nanoseconds window,
                                  std::shared_ptr<const std::string> refusal) {
  // An admitted request is recorded in the limiter before the rest of the chain runs. A refused
  // one gets 429 and the prebuilt body.
  if (!limiter->Allow(key, limit, window)) {
    c.Status(429);
    co_return c.JSON(*refusal);
  }
  co_return co_await c.Next();
}

Awaitable<util::Status> securityHeaders(Context& c) {
  for (const auto& [name, value] : kSecurityHeaders) c.Set(name, value);
  co_return co_await c.Next();
}

Awaitable<util::Status> logSecurityEvents(Context& c) {
  const auto start = std::chrono::steady_clock::now();
  // The status is read only after everything below has answered, so refusals set by later stages
  // are seen. The elapsed time covers the whole downstream chain.
  util::Status result = co_await c.Next();
  const int status = c.StatusCode();
  if (detail::isSecurityStatus(status)) {
    const auto elapsed = std::chrono::steady_clock::now() - start;
    detail::writeLine(STDOUT_FILENO, detail::securityLine(util::Instant::NowLocal(), c.IP(),
                                                          c.Method(), status, elapsed, c.Path()));
  }
  co_return result;
}

Awaitable<util::Status> withDeadline(Context& c, std::chrono::nanoseconds timeout) {
  // The timeout is cast to the context clock's duration. The derived context replaces the
  // request's own, so every stage and handler below sees the deadline.
  const util::Ctx derived =
      c.UserContext().WithTimeout(std::chrono::duration_cast<util::Ctx::Clock::duration>(timeout));
  c.SetUserContext(derived);
  // Cancels on every way out, a failure raised further down included.
  struct CancelOnExit {
    util::Ctx ctx;
    ~CancelOnExit() { ctx.Cancel(); }
  } cancel{derived};
  co_return co_await c.Next();
}

Awaitable<util::Status> requestSizeLimit(Context& c, std::int64_t maxSize) {
  std::optional<std::string_view> declared;
  // `declared` stays empty when the header is absent, so checkRequestSize can tell a missing
  // header from one that is present. The actual body size is passed alongside it.
  if (c.HasHeader("Content-Length")) declared = c.Get("Content-Length");
  if (auto refusal = detail::checkRequestSize(c.Method(), declared, c.Body().size(), maxSize))
    co_return co_await answer(c, std::move(*refusal));
  co_return co_await c.Next();
}

Awaitable<util::Status> validateUserAgent(Context& c) {
  if (auto refusal = detail::checkUserAgent(c.Get("User-Agent")))
    co_return co_await answer(c, std::move(*refusal));
  co_return co_await c.Next();
}

Awaitable<util::Status> validateContentType(
    Context& c, std::shared_ptr<const std::vector<std::string>> allowedTypes) {
  if (auto refusal = detail::checkContentType(c.Method(), c.Get("Content-Type"), *allowedTypes))
    co_return co_await answer(c, std::move(*refusal));
  co_return co_await c.Next();
}

Awaitable<util::Status> inputSanitization(Context& c) {
  // Queries() is walked by reference, so a screened value is cleared in the request itself and
  // later handlers see an empty string.
  for (auto& [name, value] : c.Queries())
    if (detail::screensOut(value)) value.clear();
  std::string& body = c.Body();
  if (detail::isBodyMethod(c.Method()) && !body.empty()) {
    // Example: a 2 MiB body is screened through c.Blocking, while a 10 KiB body is screened inline
    // on the current thread. In both cases the stage has the verdict before it clears the body or
    // calls Next.
    const bool hostile = body.size() >= kScreenAwayFrom
                             ? co_await c.Blocking([&body] { return detail::screensOut(body); })
                             : detail::screensOut(body);
    if (hostile) body.clear();
  }
  co_return co_await c.Next();
}

}  // namespace

http::Handler SecurityMiddleware::RateLimit(int maxRequests,
                                            std::chrono::nanoseconds duration) const {
  // The 429 body depends only on the window, so it is built once here and shared by every request
  // this handler serves.
  auto refusal = std::make_shared<const std::string>(detail::rateLimitBody(duration));
  return [limiter = rateLimiter_, maxRequests, duration, refusal](Context& c) {
    return rateLimit(c, limiter, "rate_limit:" + c.IP(), maxRequests, duration, refusal);
  };
}

http::Handler SecurityMiddleware::AuthRateLimit() const {
  auto refusal = std::make_shared<const std::string>(detail::authRateLimitBody());
  return [limiter = rateLimiter_, refusal](Context& c) {
    std::string key = c.IP();
    key += ':';
    key += c.Get("User-Agent");
    // The limit of 5 admissions in 15 minutes is fixed and cannot be set by the caller.
    return rateLimit(c, limiter, std::move(key), 5, 15min, refusal);
  };
}

http::Handler SecurityMiddleware::SecurityHeaders() const {
  // The stage takes only the context, so the coroutine function converts straight to a Handler.
  return securityHeaders;
}

http::Handler SecurityMiddleware::LogSecurityEvents() const {
  return logSecurityEvents;
}

http::Handler SecurityMiddleware::TimeoutMiddleware(std::chrono::nanoseconds timeout) const {
  return [timeout](Context& c) { return withDeadline(c, timeout); };
}

http::Handler SecurityMiddleware::RequestSizeLimit(std::int64_t maxSize) const {
  return [maxSize](Context& c) { return requestSizeLimit(c, maxSize); };
}

http::Handler SecurityMiddleware::ValidateUserAgent() const {
  return validateUserAgent;
}

http::Handler SecurityMiddleware::ValidateContentType(std::vector<std::string> allowedTypes) const {
  // The list is moved once into a shared const vector, so each request reads it without making a
  // copy.
  auto types = std::make_shared<const std::vector<std::string>>(std::move(allowedTypes));
  return [types](Context& c) { return validateContentType(c, types); };
}

http::Handler SecurityMiddleware::InputSanitization() const {
  return inputSanitization;
}

}  // namespace security
