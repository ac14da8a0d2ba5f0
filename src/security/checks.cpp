/*
 * Holds the request filters' decisions as plain functions over header values. Each check returns
 * nothing to let the request pass, or a Refusal carrying the status and a JSON body built with
 * errorBody. The remaining functions build the rate-limit bodies, pick the statuses the security
 * log records, format its line and write that line out in full.
 */
#include "security/checks.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <limits>

#include "security/sanitize.hpp"
#include "util/duration.hpp"
#include "util/json_writer.hpp"

namespace security::detail {
namespace {

// Scanning tools that announce themselves; tried in this order.
constexpr std::array<std::string_view, 10> kSuspiciousAgents = {
    "sqlmap", "nikto",     "nmap",   "masscan",  "gobuster",
    "dirb",   "dirbuster", "wpscan", "curl/7.0", "wget/1.0"};

Refusal refuse(int status, std::string_view text) {
  return Refusal{status, errorBody(text)};
}

// Only spaces and tabs are removed, so a value containing a newline stays unreadable.
std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

enum class Length { kNumber, kTooLarge, kUnreadable };

// A Content-Length value: decimal digits only; more than fits in 63 bits counts as too large.
Length parseLength(std::string_view text, std::uint64_t& value) {
  text = trimBlanks(text);
  if (text.empty()) return Length::kUnreadable;
  value = 0;
  bool tooLarge = false;
  for (char c : text) {
    // Any non-digit makes the whole value unreadable, even after an overflow, so a long run of
    // digits ending in x counts as unreadable rather than too large.
    if (c < '0' || c > '9') return Length::kUnreadable;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Guards value * 10 + digit against passing the largest int64_t. With value 922337203685477580
    // and digit 7 the bound equals that value, so the result 9223372036854775807 fits; with digit
    // 8 the bound drops to 922337203685477579 and the length is too large.
    if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10)
      tooLarge = true;
    else
      value = value * 10 + digit;
  }
  return tooLarge ? Length::kTooLarge : Length::kNumber;
}

}  // namespace

bool isBodyMethod(std::string_view method) {
  // Compared as written, so a lower-case "post" is not a body method.
  return method == "POST" || method == "PUT" || method == "PATCH";
}

std::string errorBody(std::string_view text) {
  util::JsonWriter w;
  w.BeginObject().Field("error", text).EndObject();
  return w.Take();
}

std::string rateLimitBody(std::chrono::nanoseconds window) {
  util::JsonWriter w;
  w.BeginObject()
      .Field("error", "Rate limit exceeded")
      .Key("retry_after")
      .Double(std::chrono::duration<double>(window).count())
      .EndObject();
  return w.Take();
}

std::string authRateLimitBody() {
  util::JsonWriter w;
  w.BeginObject()
      .Field("error", "Too many authentication attempts")
      .Field("retry_after", 900)
      .EndObject();
  return w.Take();
}

std::optional<Refusal> checkUserAgent(std::string_view userAgent) {
  if (userAgent.empty()) return refuse(400, "User-Agent header is required");
  // The agent is lowered once, and each tool name is then searched for as a substring, so an agent
  // mentioning Nmap anywhere is refused.
  const std::string lowered = toLower(userAgent);
  for (std::string_view agent : kSuspiciousAgents)
    if (lowered.find(agent) != std::string::npos) return refuse(403, "Access denied");
  return std::nullopt;
}

std::optional<Refusal> checkContentType(std::string_view method, std::string_view contentType,
                                        const std::vector<std::string>& allowedTypes) {
  if (!isBodyMethod(method)) return std::nullopt;
  if (contentType.empty()) return refuse(400, "Content-Type header is required");
  // A substring test: "application/json; charset=utf-8" passes when "application/json" is allowed,
  // and an empty allowed list refuses every body method's type.
  for (const std::string& allowed : allowedTypes)
    if (contentType.find(allowed) != std::string_view::npos) return std::nullopt;
  return refuse(415, "Unsupported content type");
}

std::optional<Refusal> checkRequestSize(std::string_view method,
                                        std::optional<std::string_view> declared,
                                        std::size_t received, std::int64_t maxSize) {
  // Without the header the request passes whatever size was received.
  if (!isBodyMethod(method) || !declared) return std::nullopt;
  std::uint64_t length = 0;
  bool tooLarge = false;
  switch (parseLength(*declared, length)) {
    case Length::kNumber:
      // A negative maxSize refuses every length. With maxSize 1024, " 2048" trims to 2048 and
      // gives 413 with max_size 1024.
      tooLarge = maxSize < 0 || length > static_cast<std::uint64_t>(maxSize);
      break;
    case Length::kTooLarge:
      tooLarge = true;
      break;
    case Length::kUnreadable:
      // The parser refuses such values before any stage runs; should one get through, the
      // body that was actually read is what the limit protects against.
      tooLarge = maxSize < 0 || received > static_cast<std::uint64_t>(maxSize);
      break;
  }
  if (!tooLarge) return std::nullopt;
  util::JsonWriter w;
  w.BeginObject().Field("error", "Request too large").Field("max_size", maxSize).EndObject();
  return Refusal{413, w.Take()};
}

bool isSecurityStatus(int status) {
  return status == 401 || status == 403 || status == 429;
}

std::string securityLine(const util::Instant& now, std::string_view ip, std::string_view method,
                         int status, std::chrono::nanoseconds elapsed, std::string_view path) {
  return fmt::format("[SECURITY] {} {} {} {} {} {}\n", util::FormatRFC3339(now), ip, method, status,
                     util::DurationText(elapsed), path);
}

void writeLine(int fd, std::string_view line) {
  const char* data = line.data();
  std::size_t size = line.size();
  // Loops because write may take fewer bytes than asked. An interrupted call is retried, and any
  // other error drops the rest of the line.
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing standard output
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

}  // namespace security::detail
