#pragma once

// The framework's own stages of the server-wide chain and the built-in routes.

#include <string>
#include <string_view>
#include <vector>

#include "http/context.hpp"
#include "http/router.hpp"

namespace http {

// Stops a failure raised after it, prints "panic: <failure>\n<stack>\n" to standard
// error and returns the failure as an error value (answered with 500).
Handler Recover();

// The standard response security headers; HSTS only for requests that came over HTTPS.
Handler SecurityHeaders();
// Whether the request's forwarding headers say it came over HTTPS.
bool IsHttps(const Context& c);

struct CorsConfig {
  std::vector<std::string> origins;     // lower-case scheme://host[:port]
  std::vector<std::string> subdomains;  // "https://*.example.com" entries, lower-cased
};
// Parses the comma-separated allowed origins, refusing "*" and entries that are not
// bare origins with the exact start-up messages.
util::Result<CorsConfig> ParseCorsOrigins(std::string_view setting);
bool CorsOriginAllowed(const CorsConfig& config, std::string_view lowerOrigin);
Handler Cors(CorsConfig config);

// Writes the "RESPONSE" line with the elapsed time once the rest of the chain returns.
Handler RequestLogger();

// Answers every request that no earlier route answered.
Handler NotFound();

// Built-in routes: /swagger/*, /health, /ping.
void RegisterBuiltins(Router& router);

}  // namespace http
