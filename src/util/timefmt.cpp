/*
 * Formats and parses Instant values by shifting the UTC time point by the instant's own offset and
 * splitting it into a calendar date and a time of day. The format functions share localFields and
 * the append helpers, and differ only in the date-time separator, whether a fraction is written,
 * and how the offset appears. ParseStored reads the stored shape and its looser variants field by
 * field with digitsAt, checks each range, and turns the wall-clock fields back into UTC by
 * subtracting the offset.
 */
#include "util/timefmt.hpp"

#include <fmt/format.h>

#include <ctime>

namespace util {
namespace {

using namespace std::chrono;

struct Fields {
  year_month_day ymd;
  hh_mm_ss<nanoseconds> hms;
};

// The wall-clock fields of `t` in its own zone.
Fields localFields(const Instant& t) {
  // floor rounds toward the past, so times before 1970 still split correctly: one nanosecond
  // before the epoch at offset 0 gives 1969-12-31 and 23:59:59.999999999.
  const SysNanos local = t.time + t.offset;
  const auto day = floor<days>(local);
  return Fields{year_month_day{day}, hh_mm_ss<nanoseconds>{local - day}};
}

// Writes exactly `width` digits from the low end, padding with zeros: 7 at width 2 gives "07".
// Digits beyond the width are dropped.
void appendDigits(std::string& out, long long v, int width) {
  char buf[8];
  for (int i = width - 1; i >= 0; --i, v /= 10) buf[i] = static_cast<char>('0' + v % 10);
  out.append(buf, static_cast<std::size_t>(width));
}

// Written by hand: every record of a listing carries two instants.
void appendDateTime(std::string& out, const Fields& f, char sep) {
  const int year = static_cast<int>(f.ymd.year());
  if (year < 0 || year > 9999) {
    fmt::format_to(std::back_inserter(out), "{:04d}", year);
  } else {
    appendDigits(out, year, 4);
  }
  out += '-';
  appendDigits(out, static_cast<unsigned>(f.ymd.month()), 2);
  out += '-';
  appendDigits(out, static_cast<unsigned>(f.ymd.day()), 2);
  out += sep;
  appendDigits(out, f.hms.hours().count(), 2);
  out += ':';
  appendDigits(out, f.hms.minutes().count(), 2);
  out += ':';
  appendDigits(out, f.hms.seconds().count(), 2);
}

// ".5" for half a second, nothing for a whole second.
void appendFraction(std::string& out, nanoseconds sub) {
  auto ns = sub.count();
  if (ns == 0) return;
  char digits[9];
  // All nine digits are written zero-padded and trailing zeros are then cut: 500000000 ns gives
  // "500000000", kept as "5". Because ns is not zero, at least one digit survives.
  for (int i = 8; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + ns % 10);
    ns /= 10;
  }
  int len = 9;
  while (digits[len - 1] == '0') --len;
  out += '.';
  out.append(digits, static_cast<std::size_t>(len));
}

void appendOffset(std::string& out, seconds offset) {
  auto s = offset.count();
  const char sign = s < 0 ? '-' : '+';
  if (s < 0) s = -s;
  // Offset seconds below a minute are dropped: -19800 s gives "-05:30", from 19800 / 3600 = 5 and
  // 330 % 60 = 30.
  fmt::format_to(std::back_inserter(out), "{}{:02d}:{:02d}", sign, s / 3600, (s / 60) % 60);
}

seconds localOffsetAt(SysNanos t) {
  // tm_gmtoff is the zone's offset east of UTC at that instant, so the daylight saving in force at
  // `t` is used; if localtime_r fails, UTC is assumed.
  const std::time_t tt = system_clock::to_time_t(time_point_cast<system_clock::duration>(t));
  std::tm tm{};
  if (localtime_r(&tt, &tm) == nullptr) return seconds{0};
  return seconds{tm.tm_gmtoff};
}

bool digitsAt(std::string_view s, std::size_t pos, std::size_t n, int& value) {
  if (pos + n > s.size()) return false;
  value = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

Instant Instant::NowUTC() {
  return FromUTC(time_point_cast<nanoseconds>(system_clock::now()));
}

Instant Instant::NowLocal() {
  const SysNanos now = time_point_cast<nanoseconds>(system_clock::now());
  return Instant{now, localOffsetAt(now)};
}

void AppendRFC3339Nano(std::string& out, const Instant& t) {
  const Fields f = localFields(t);
  appendDateTime(out, f, 'T');
  appendFraction(out, f.hms.subseconds());
  if (t.offset == seconds{0})
    out += 'Z';
  else
    appendOffset(out, t.offset);
}

std::string FormatRFC3339Nano(const Instant& t) {
  std::string out;
  // 35 is the longest result: 19 for date and time, 10 for a nine-digit fraction, 6 for the
  // offset.
  out.reserve(35);
  AppendRFC3339Nano(out, t);
  return out;
}

std::string FormatRFC3339(const Instant& t) {
  std::string out;
  out.reserve(25);
  appendDateTime(out, localFields(t), 'T');
  if (t.offset == seconds{0})
    out += 'Z';
  else
    appendOffset(out, t.offset);
  return out;
}

std::string FormatDateCreatedText(const Instant& t) {
  std::string out;
  out.reserve(20);
  appendDateTime(out, localFields(t), 'T');
  out += 'Z';
  return out;
}

std::string FormatStored(const Instant& t) {
  std::string out;
  out.reserve(35);
  const Fields f = localFields(t);
  appendDateTime(out, f, ' ');
  appendFraction(out, f.hms.subseconds());
  appendOffset(out, t.offset);
  return out;
}

Result<Instant> ParseStored(std::string_view text) {
  const auto bad = [&] {
    return Fail(fmt::format("invalid time value: {:?}", text.substr(0, 64)),
                ErrorKind::kValidation);
  };
  int y, mo, d, h = 0, mi = 0, sec = 0;
  // The size check must come before text[4] and text[7] are read, since digitsAt alone only
  // guarantees four bytes.
  if (!digitsAt(text, 0, 4, y) || text.size() < 10 || text[4] != '-' || !digitsAt(text, 5, 2, mo) ||
      text[7] != '-' || !digitsAt(text, 8, 2, d))
    return bad();
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)},
                           day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) return bad();
  std::size_t pos = 10;
  nanoseconds frac{0};
  seconds offset{0};
  if (pos < text.size() && (text[pos] == ' ' || text[pos] == 'T')) {
    if (!digitsAt(text, pos + 1, 2, h) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !digitsAt(text, pos + 4, 2, mi))
      return bad();
    pos += 6;
    if (pos < text.size() && text[pos] == ':') {
      if (!digitsAt(text, pos + 1, 2, sec)) return bad();
      pos += 3;
      if (pos < text.size() && text[pos] == '.') {
        ++pos;
        std::int64_t ns = 0;
        int n = 0;
        // Digits past the ninth are read and ignored, so the fraction is truncated, not rounded.
        for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos, ++n)
          if (n < 9) ns = ns * 10 + (text[pos] - '0');
        if (n == 0) return bad();
        // Pads to nanoseconds: ".5" has n = 1, so 5 becomes 500000000.
        for (int k = n; k < 9; ++k) ns *= 10;
        frac = nanoseconds{ns};
      }
    }
    if (h > 23 || mi > 59 || sec > 59) return bad();
    if (pos < text.size()) {
      if (text[pos] == 'Z' && pos + 1 == text.size()) {
        pos += 1;
      } else if ((text[pos] == '+' || text[pos] == '-') && pos + 6 == text.size()) {
        int oh, om;
        if (!digitsAt(text, pos + 1, 2, oh) || text[pos + 3] != ':' ||
            !digitsAt(text, pos + 4, 2, om) || oh > 23 || om > 59)
          return bad();
        offset = seconds{(oh * 3600 + om * 60) * (text[pos] == '-' ? -1 : 1)};
        pos += 6;
      } else {
        return bad();
      }
    }
  }
  // Rejects anything left over; an offset is only read after a time, so a bare date is midnight
  // UTC.
  if (pos != text.size()) return bad();
  // Nanoseconds in 64 bits reach from 1677 to 2262; outside that the sum would overflow.
  const sys_seconds utcSeconds = sys_days{ymd} + hours{h} + minutes{mi} + seconds{sec} - offset;
  // The limit stays one second inside the range so that adding the sub-second fraction below
  // cannot overflow.
  constexpr auto kLimit = duration_cast<seconds>(nanoseconds::max()) - seconds{1};
  if (utcSeconds.time_since_epoch() > kLimit || utcSeconds.time_since_epoch() < -kLimit)
    return Fail(fmt::format("time out of range: {:?}", text.substr(0, 64)), ErrorKind::kValidation);
  return Instant{SysNanos{utcSeconds} + frac, offset};
}

}  // namespace util
