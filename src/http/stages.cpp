/*
 * Builds the framework's own chain stages and built-in routes as Handler closures, each of which
 * does its part and then either answers or passes on with c.Next(). Recover catches failures
 * thrown after it. SecurityHeaders and Cors set answer headers before passing on, RequestLogger
 * times the rest of the chain, and NotFound answers whatever reaches it. CORS origins are parsed
 * once into exact origins and wildcard-subdomain patterns, and each request's lower-cased Origin
 * is checked against them. Where a stage is registered decides what it wraps.
 */
#include "http/stages.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <ctime>

#include "http/assets.hpp"
#include "util/duration.hpp"
#include "util/json_writer.hpp"
#include "util/logging.hpp"

namespace http {
namespace {

// Strips only spaces and tabs.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// ASCII letters only; other bytes are left as they are.
std::string toLower(std::string_view s) {
  std::string out(s);
  for (char& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return out;
}

constexpr std::string_view kAllowMethods = "GET,POST,PUT,DELETE,OPTIONS,PATCH";
constexpr std::string_view kAllowHeaders = "Origin,Content-Type,Accept,Authorization,X-Requested-With";

// "scheme://host[:port]" from a configured entry, or nothing when the entry is not a
// bare origin (no host, a path other than "/", a query or a fragment).
std::optional<std::string> normalizeOrigin(std::string_view entry) {
  const std::size_t sep = entry.find("://");
  // sep == 0 rejects an entry with no scheme, such as "://host".
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  const std::string_view scheme = entry.substr(0, sep);
  for (char ch : scheme)
    if (!(std::isalnum(static_cast<unsigned char>(ch)) || ch == '+' || ch == '-' || ch == '.'))
      return std::nullopt;
  std::string_view rest = entry.substr(sep + 3);
  const std::size_t end = rest.find_first_of("/?#");
  const std::string_view host = rest.substr(0, end);
  if (host.empty() || host.find('@') != std::string_view::npos) return std::nullopt;
  // A lone trailing "/" is accepted and dropped.
  if (end != std::string_view::npos && rest.substr(end) != "/") return std::nullopt;
  return toLower(scheme) + "://" + toLower(host);
}

}  // namespace

Handler Recover() {
  // A successful or error-value result from the rest of the chain passes through unchanged.
  return [](Context& c) -> Awaitable<util::Status> {
    std::string failure;
    try {
      co_return co_await c.Next();
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown failure";
    }
    const std::string text = fmt::format("panic: {}\n{}\n", failure, logging::StackTrace(1 << 16));
    (void)!::write(STDERR_FILENO, text.data(), text.size());
    // Not HTTP-kind, so the server's default error handling answers 500.
    co_return util::Fail(failure);
  };
}

bool IsHttps(const Context& c) {
  // The first non-empty of these two headers decides on its own: only its first comma-separated
  // value counts, trimmed, so "https, http" is true and "http" is false without looking at the
  // other headers.
  for (std::string_view name : {"X-Forwarded-Proto", "X-Forwarded-Protocol"}) {
    std::string_view v = c.Get(name);
    if (v.empty()) continue;
    v = trim(v.substr(0, v.find(',')));
    return v == "https";
  }
  if (c.Get("X-Forwarded-Ssl") == "on") return true;
  return c.Get("X-Url-Scheme") == "https";
}

Handler SecurityHeaders() {
  return [](Context& c) -> Awaitable<util::Status> {
    c.Set("X-XSS-Protection", "1; mode=block");
    c.Set("X-Content-Type-Options", "nosniff");
    c.Set("X-Frame-Options", "DENY");
    c.Set("Cross-Origin-Embedder-Policy", "require-corp");
    c.Set("Cross-Origin-Opener-Policy", "same-origin");
    c.Set("Cross-Origin-Resource-Policy", "same-origin");
    c.Set("Origin-Agent-Cluster", "?1");
    c.Set("Referrer-Policy", "strict-origin-when-cross-origin");
    c.Set("X-DNS-Prefetch-Control", "off");
    c.Set("X-Download-Options", "noopen");
    c.Set("X-Permitted-Cross-Domain-Policies", "none");
    // HSTS is added only when IsHttps holds; every other header is set on each request before the
    // rest of the chain runs.
    if (IsHttps(c)) c.Set("Strict-Transport-Security", "max-age=31536000; includeSubDomains; preload");
    c.Set("Content-Security-Policy", "default-src 'self'");
    co_return co_await c.Next();
  };
}

util::Result<CorsConfig> ParseCorsOrigins(std::string_view setting) {
  CorsConfig config;
  std::string_view rest = setting;
  while (true) {
    const std::size_t comma = rest.find(',');
    const std::string_view entry = trim(rest.substr(0, comma));
    if (entry == "*")
      return util::Fail(
          "[CORS] Insecure setup, 'AllowCredentials' is set to true, and 'AllowOrigins' is set to a "
          "wildcard.");
    const auto origin = normalizeOrigin(entry);
    if (!origin) return util::Fail("[CORS] Invalid origin format in configuration: " + std::string(entry));
    if (origin->find("://*.") != std::string::npos)
      config.subdomains.push_back(*origin);
    else
      config.origins.push_back(*origin);
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  return config;
}

bool CorsOriginAllowed(const CorsConfig& config, std::string_view origin) {
  for (const auto& o : config.origins)
    if (o == origin) return true;
  for (const auto& pattern : config.subdomains) {
    // "https://*.example.com" allows "https://a.example.com" and "https://a.b.example.com".
    const std::size_t star = pattern.find("://*.");
    const std::string_view scheme = std::string_view(pattern).substr(0, star + 3);
    const std::string_view domain = std::string_view(pattern).substr(star + 4);  // ".example.com"
    if (origin.size() > scheme.size() + domain.size() && origin.starts_with(scheme) &&
        origin.ends_with(domain))
      return true;
  }
  return false;
}

Handler Cors(CorsConfig config) {
  return [config = std::move(config)](Context& c) -> Awaitable<util::Status> {
    const std::string_view rawOrigin = c.Get(bhttp::field::origin);
    // Without an Origin header no CORS headers are added, only Vary.
    if (rawOrigin.empty()) {
      c.Vary({"Origin"});
      co_return co_await c.Next();
    }
    const std::string origin = toLower(rawOrigin);
    const bool allowed = CorsOriginAllowed(config, origin);
    // A preflight is answered here with 204 and the chain stops; the allowed methods and headers
    // are sent even for an origin that is not allowed, but Allow-Origin and credentials only for
    // an allowed one.
    if (c.Method() == "OPTIONS" && c.HasHeader("Access-Control-Request-Method")) {
      c.Vary({"Access-Control-Request-Method", "Access-Control-Request-Headers", "Origin"});
      if (allowed) {
        c.Set("Access-Control-Allow-Origin", origin);
        c.Set("Access-Control-Allow-Credentials", "true");
      }
      c.Set("Access-Control-Allow-Methods", kAllowMethods);
      c.Set("Access-Control-Allow-Headers", kAllowHeaders);
      c.Set("Access-Control-Max-Age", "86400");
      co_return c.SendStatus(204);
    }
    c.Vary({"Origin"});
    if (allowed) {
      // The lower-cased origin is echoed, never "*", since credentials are allowed.
      c.Set("Access-Control-Allow-Origin", origin);
      c.Set("Access-Control-Allow-Credentials", "true");
    }
    co_return co_await c.Next();
  };
}

Handler RequestLogger() {
  return [](Context& c) -> Awaitable<util::Status> {
    const auto start = std::chrono::steady_clock::now();
    // The log line comes after the rest of the chain, so it shows the status that chain set; a
    // thrown failure passes through with no line written.
    util::Status result = co_await c.Next();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    logging::InfoResponse(c.Method(), c.Path(), c.StatusCode(), util::DurationText(elapsed));
    co_return result;
  };
}

Handler NotFound() {
  return [](Context& c) -> Awaitable<util::Status> {
    // NotFound never calls Next.
    c.Status(404);
    util::JsonWriter w;
    w.BeginObject().Field("error", "Route not found").Field("path", c.Path()).EndObject();
    co_return c.JSON(w.Take());
  };
}

namespace {

std::string_view contentTypeOf(std::string_view name) {
  // Suffixes are matched case-sensitively; anything unknown is sent as application/octet-stream.
  if (name.ends_with(".html")) return "text/html; charset=utf-8";
  if (name.ends_with(".css")) return "text/css; charset=utf-8";
  if (name.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (name.ends_with(".json")) return "application/json";
  if (name.ends_with(".png")) return "image/png";
  return "application/octet-stream";
}

std::string utcNowRfc3339() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  // "YYYY-MM-DDTHH:MM:SSZ" is 20 characters, within the 32-byte buffer.
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace

void RegisterBuiltins(Router& router) {
  router.Get("/swagger/*", {[](Context& c) -> Awaitable<util::Status> {
               const std::string_view name = c.Params("*");
               // "/swagger/" with nothing after it is redirected to the index page.
               if (name.empty()) {
                 c.Set(bhttp::field::location, "/swagger/index.html");
                 co_return c.SendStatus(301);
               }
               for (const Asset& a : Assets()) {
                 // The name must equal an asset's name exactly; each hit copies the asset's data
                 // into the answer.
                 if (a.name != name) continue;
                 c.Set(bhttp::field::content_type, contentTypeOf(name));
                 co_return c.SendString(std::string(a.data));
               }
               // An unknown asset passes to later handlers, e.g. NotFound.
               co_return co_await c.Next();
             }});
  router.Get("/health", {[](Context& c) -> Awaitable<util::Status> {
               util::JsonWriter w;
               w.BeginObject()
                   .Field("status", "healthy")
                   .Field("timestamp", utcNowRfc3339())
                   .Field("version", "1.0.0")
                   .EndObject();
               co_return c.JSON(w.Take());
             }});
  router.Get("/ping", {[](Context& c) -> Awaitable<util::Status> { co_return c.SendString("pong"); }});
}

}  // namespace http
