/*
 * Renders a signed nanosecond count as short text, choosing the unit by magnitude. Below a
 * microsecond it prints whole ns. Below a second it prints µs or ms with up to three or six
 * fraction digits. From a second up it uses an h/m/s form whose seconds carry up to nine fraction
 * digits.
 */
#include "util/duration.hpp"

#include <cstdint>

namespace util {
namespace {

// Appends "whole[.frac]" where frac has `digits` digits with trailing zeros dropped.
void appendDecimal(std::string& out, std::uint64_t whole, std::uint64_t frac, int digits) {
  out += std::to_string(whole);
  if (frac == 0) return;
  std::string f(static_cast<std::size_t>(digits), '0');
  // Digits are filled from the right so leading zeros survive: frac 42 with 3 digits gives "042".
  // Trailing zeros are then dropped, so 500 ends as "5".
  for (int i = digits - 1; i >= 0; --i, frac /= 10) f[static_cast<std::size_t>(i)] = char('0' + frac % 10);
  while (!f.empty() && f.back() == '0') f.pop_back();
  out += '.';
  out += f;
}

}  // namespace

std::string DurationText(std::chrono::nanoseconds d) {
  const std::int64_t n = d.count();
  if (n == 0) return "0s";
  std::string out;
  if (n < 0) out += '-';
  // Two's complement: the magnitude of the most negative value still fits unsigned.
  const std::uint64_t u = n < 0 ? ~static_cast<std::uint64_t>(n) + 1 : static_cast<std::uint64_t>(n);
  constexpr std::uint64_t kUs = 1000, kMs = 1000 * kUs, kS = 1000 * kMs;
  if (u < kUs) {
    out += std::to_string(u) + "ns";
  } else if (u < kMs) {
    appendDecimal(out, u / kUs, u % kUs, 3);
    out += "\u00b5s";
  } else if (u < kS) {
    appendDecimal(out, u / kMs, u % kMs, 6);
    out += "ms";
  } else {
    const std::uint64_t secs = u / kS;
    // Minutes print whenever hours do, so 3605 s becomes "1h0m5s" rather than skipping the zero
    // minutes.
    const std::uint64_t hours = secs / 3600, minutes = secs / 60 % 60;
    if (hours > 0) out += std::to_string(hours) + "h";
    if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
    appendDecimal(out, secs % 60, u % kS, 9);
    out += 's';
  }
  return out;
}

}  // namespace util
