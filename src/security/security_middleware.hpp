#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "http/context.hpp"
#include "security/rate_limiter.hpp"

namespace security {

// Hands out the request filters of the server-wide chain; the rate limits it hands out
// all count in its one limiter.
class SecurityMiddleware {
 public:
  explicit SecurityMiddleware(std::shared_ptr<RateLimiter> rateLimiter)
      : rateLimiter_(std::move(rateLimiter)) {}

  const std::shared_ptr<RateLimiter>& Limiter() const { return rateLimiter_; }

  // At most `maxRequests` admissions per client address in any window of `duration`;
  // 429 {"error":"Rate limit exceeded","retry_after":<window in seconds>} beyond that.
  http::Handler RateLimit(int maxRequests, std::chrono::nanoseconds duration) const;
  // Five admissions per client address and user agent in 15 minutes; 429 beyond that.
  http::Handler AuthRateLimit() const;

  // Sets the six response security headers, then passes the request on.
  http::Handler SecurityHeaders() const;
  // Writes a "[SECURITY]" line to standard output for answers 401, 403 and 429.
  http::Handler LogSecurityEvents() const;
  // Gives the request's context a deadline `timeout` from now, cancelled when the chain returns.
  http::Handler TimeoutMiddleware(std::chrono::nanoseconds timeout) const;
  // 413 for POST, PUT and PATCH declaring a Content-Length over `maxSize`.
  http::Handler RequestSizeLimit(std::int64_t maxSize) const;
  // 400 without a User-Agent, 403 for known scanning tools.
  http::Handler ValidateUserAgent() const;
  // For POST, PUT and PATCH: 400 without a Content-Type, 415 when it contains none of
  // `allowedTypes` (compared case-sensitively).
  http::Handler ValidateContentType(std::vector<std::string> allowedTypes) const;
  // Empties query values and bodies (POST, PUT, PATCH) made mostly of script or markup
  // fragments; handlers see the screened values.
  http::Handler InputSanitization() const;

 private:
  std::shared_ptr<RateLimiter> rateLimiter_;
};

}  // namespace security
