#pragma once

#include <chrono>
#include <string>

namespace util {

// The duration text of log lines: "0s", "999ns", "12.5µs", "1.5ms", "2.003s", "1m5.25s", "1h0m0s".
std::string DurationText(std::chrono::nanoseconds d);

}  // namespace util
