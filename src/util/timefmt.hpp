#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace util {

using SysNanos = std::chrono::sys_time<std::chrono::nanoseconds>;

// A point in time together with the zone offset it is shown in. Model-made times are
// UTC (offset 0); times read back from the database keep the offset they were stored with.
struct Instant {
  SysNanos time{};
  std::chrono::seconds offset{0};  // east of UTC

  // The current wall-clock time in UTC, nanosecond precision.
  static Instant NowUTC();
  // The current wall-clock time in the server's local zone.
  static Instant NowLocal();
  static Instant FromUTC(SysNanos t) { return Instant{t, std::chrono::seconds{0}}; }

  // The same instant shown in UTC.
  Instant UTC() const { return FromUTC(time); }

  // Same instant and same offset.
  friend bool operator==(const Instant&, const Instant&) = default;
};

// RFC 3339 with the fraction to nanoseconds, trailing zeros dropped, no fraction when it is
// zero, and "Z" for a zero offset: "2026-01-31T14:05:09.5Z", "2026-01-31T16:05:09+02:00".
std::string FormatRFC3339Nano(const Instant& t);
void AppendRFC3339Nano(std::string& out, const Instant& t);

// RFC 3339 to the whole second in the instant's own offset: "2026-01-31T14:05:09Z".
std::string FormatRFC3339(const Instant& t);

// The wall-clock time in the instant's own zone to the second followed by a literal "Z",
// whatever the offset: "2026-01-31T14:05:09Z". This is the views' dateCreated text.
std::string FormatDateCreatedText(const Instant& t);

// The form instants take in the database: "2026-01-31 14:05:09.5+00:00".
std::string FormatStored(const Instant& t);

// Reads the stored form back, keeping its offset. Also accepts "T" for the blank, "Z" for
// the offset, no offset (UTC), no fraction, no seconds, and a bare date.
Result<Instant> ParseStored(std::string_view text);

}  // namespace util
