#pragma once

// The decisions and texts of the request filters, apart from the request itself.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/timefmt.hpp"

namespace security::detail {

// An answer a filter gives instead of passing the request on.
struct Refusal {
  int status = 0;
  std::string body;  // encoded JSON
};

// POST, PUT and PATCH, as written: the methods whose size, type and body are checked.
bool isBodyMethod(std::string_view method);

// {"error": text}
std::string errorBody(std::string_view text);
// The 429 bodies; the first states the whole window in seconds.
std::string rateLimitBody(std::chrono::nanoseconds window);
std::string authRateLimitBody();

// 400 for a missing agent, 403 when it names a known scanning tool (ignoring case).
std::optional<Refusal> checkUserAgent(std::string_view userAgent);

// For body methods: 400 without a type, 415 when no allowed type is contained in it.
std::optional<Refusal> checkContentType(std::string_view method, std::string_view contentType,
                                        const std::vector<std::string>& allowedTypes);

// For body methods: 413 when the declared length exceeds `maxSize`. `declared` is the
// Content-Length value, absent without the header; a value that is not a decimal number
// is judged by the length actually received.
std::optional<Refusal> checkRequestSize(std::string_view method,
                                        std::optional<std::string_view> declared,
                                        std::size_t received, std::int64_t maxSize);

// 401, 403 and 429: the answers the security log records.
bool isSecurityStatus(int status);

// "[SECURITY] <time> <ip> <method> <status> <elapsed> <path>\n", the time to the second in
// the instant's own offset.
std::string securityLine(const util::Instant& now, std::string_view ip, std::string_view method,
                         int status, std::chrono::nanoseconds elapsed, std::string_view path);

// Writes `line` to `fd` in one write(2) where the kernel takes it whole.
void writeLine(int fd, std::string_view line);

}  // namespace security::detail
