/*
 * Checks the time helpers around util::Instant, a UTC nanosecond time point paired with a zone
 * offset. Formatting renders the wall clock in that offset. It writes either RFC 3339 text with T
 * and Z, or the stored form with a space and a numeric offset, and ParseStored reads the stored
 * form back. Cases round-trip through formatting and parsing, and further cases fix which inputs
 * ParseStored accepts and refuses.
 */
#include "util/timefmt.hpp"

#include <gtest/gtest.h>

using namespace std::chrono;

namespace {

// The calendar fields are always UTC, and offset is stored beside the time point without shifting
// it. With 2h, 23:30 UTC therefore displays as 01:30 the next day.
util::Instant at(int y, unsigned mo, unsigned d, int h, int mi, int s, nanoseconds frac = {},
                 seconds offset = {}) {
  const util::SysNanos utc =
      sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} + frac;
  return util::Instant{utc, offset};
}

}  // namespace

TEST(TimeFormats, FractionTrimmedAndZone) {
  const struct {
    util::Instant t;
    const char* rfc3339;
    const char* stored;
  } cases[] = {
      {at(2026, 1, 31, 14, 5, 9, 500ms), "2026-01-31T14:05:09.5Z", "2026-01-31 14:05:09.5+00:00"},
      {at(2026, 1, 31, 14, 5, 9), "2026-01-31T14:05:09Z", "2026-01-31 14:05:09+00:00"},
      {at(2026, 1, 31, 14, 5, 9, 1ns), "2026-01-31T14:05:09.000000001Z",
       "2026-01-31 14:05:09.000000001+00:00"},
      {at(2026, 1, 31, 14, 5, 9, 123456789ns), "2026-01-31T14:05:09.123456789Z",
       "2026-01-31 14:05:09.123456789+00:00"},
      {at(2026, 1, 31, 14, 5, 9, 120ms), "2026-01-31T14:05:09.12Z", "2026-01-31 14:05:09.12+00:00"},
      // Shown in their own zone: the wall clock moves, the instant does not.
      {at(2026, 1, 31, 23, 30, 0, 0ns, 2h), "2026-02-01T01:30:00+02:00",
       "2026-02-01 01:30:00+02:00"},
      {at(2026, 1, 1, 3, 0, 0, 250ms, -(5h + 30min)), "2025-12-31T21:30:00.25-05:30",
       "2025-12-31 21:30:00.25-05:30"},
      {at(1970, 1, 1, 0, 0, 0), "1970-01-01T00:00:00Z", "1970-01-01 00:00:00+00:00"},
      {at(1960, 2, 29, 0, 0, 0, 10ns), "1960-02-29T00:00:00.00000001Z",
       "1960-02-29 00:00:00.00000001+00:00"},
  };
  // Trailing zeros of the fraction are dropped, and a zero fraction drops the dot as well: 500ms
  // prints .5, 120ms prints .12 and 10ns prints .00000001. UTC is Z in RFC 3339 but +00:00 in the
  // stored form. The -05:30 case moves 03:00 UTC back to 21:30 of the previous day and year.
  for (const auto& c : cases) {
    EXPECT_EQ(util::FormatRFC3339Nano(c.t), c.rfc3339);
    EXPECT_EQ(util::FormatStored(c.t), c.stored);
    auto back = util::ParseStored(c.stored);
    ASSERT_TRUE(back) << c.stored << ": " << back.error().message;
    // The parsed value must compare equal to the Instant that produced the text.
    EXPECT_EQ(*back, c.t) << c.stored;
  }
}

TEST(TimeFormats, SecondForms) {
  const util::Instant utc = at(2026, 1, 31, 14, 5, 9, 999999999ns);
  // The second-precision forms truncate rather than round, so 999999999ns still prints :09.
  EXPECT_EQ(util::FormatRFC3339(utc), "2026-01-31T14:05:09Z");
  EXPECT_EQ(util::FormatDateCreatedText(utc), "2026-01-31T14:05:09Z");
  // The views' text takes the time's own wall clock and always ends in a literal Z.
  const util::Instant plusTwo = at(2026, 1, 31, 14, 5, 9, 0ns, 2h);
  EXPECT_EQ(util::FormatRFC3339(plusTwo), "2026-01-31T16:05:09+02:00");
  // This is 14:05:09 UTC displayed at +02:00, so the text reads 16:05:09, two hours ahead of the
  // UTC reading.
  EXPECT_EQ(util::FormatDateCreatedText(plusTwo), "2026-01-31T16:05:09Z");
}

TEST(ParseStored, AcceptedVariants) {
  const struct {
    const char* text;
    util::Instant t;
  } cases[] = {
      {"2026-01-31 14:05:09.5+00:00", at(2026, 1, 31, 14, 5, 9, 500ms)},
      {"2026-01-31T14:05:09.5Z", at(2026, 1, 31, 14, 5, 9, 500ms)},
      {"2026-01-31 14:05:09", at(2026, 1, 31, 14, 5, 9)},
      {"2026-01-31 14:05", at(2026, 1, 31, 14, 5, 0)},
      {"2026-01-31", at(2026, 1, 31, 0, 0, 0)},
      {"2026-01-31 14:05:09.1234567891+00:00", at(2026, 1, 31, 14, 5, 9, 123456789ns)},
      {"2026-01-31 16:05:09+02:00", at(2026, 1, 31, 14, 5, 9, 0ns, 2h)},
  };
  // These cases show what ParseStored also accepts. The T and Z form is accepted. Missing seconds,
  // or a missing time, are read as zero. Ten fraction digits still parse, giving 123456789ns.
  for (const auto& c : cases) {
    auto t = util::ParseStored(c.text);
    ASSERT_TRUE(t) << c.text << ": " << t.error().message;
    EXPECT_EQ(*t, c.t) << c.text;
  }
}

TEST(ParseStored, Refusals) {
  const char* cases[] = {
      "",
      "2026",
      "2026-13-01",
      "2026-02-30",
      "2026-01-31 24:00:00",
      "2026-01-31 14:60:00",
      "2026-01-31 14:05:60",
      "2026-01-31 14:05:09.",
      "2026-01-31 14:05:09+0200",
      "2026-01-31 14:05:09+02:00x",
      "2026-01-31 14:05:09 +02:00",
      "2026-01-31X14:05:09",
      "26-01-31",
      "2026-01-31 14",
      "yesterday",
  };
  // Refused inputs include out-of-range fields (month 13, February 30, hour 24, minute or second
  // 60) and a dot without digits. Also refused are an offset without a colon, followed by text or
  // preceded by a space, any separator other than space or T, a two-digit year and an hour without
  // minutes.
  for (const char* c : cases) EXPECT_FALSE(util::ParseStored(c)) << c;
  // 10 << 20 is 10485760 digit characters, which must be refused as well.
  EXPECT_FALSE(util::ParseStored(std::string(10 << 20, '9')));
  // Beyond what 64-bit nanoseconds hold (the zero time of some drivers, far futures).
  EXPECT_FALSE(util::ParseStored("0001-01-01 00:00:00+00:00"));
  // Nanoseconds since the epoch in a signed 64-bit value reach only from late 1677 to spring 2262.
  // The year-1 and year-9999 times therefore fail, while the two values just inside that span
  // parse.
  EXPECT_FALSE(util::ParseStored("9999-12-31 23:59:59.999999999+00:00"));
  EXPECT_TRUE(util::ParseStored("2262-01-01 00:00:00+00:00"));
  EXPECT_TRUE(util::ParseStored("1678-01-01 00:00:00+00:00"));
}

TEST(Instant, NowReadings) {
  const util::Instant utc = util::Instant::NowUTC();
  EXPECT_EQ(utc.offset, 0s);
  const util::Instant local = util::Instant::NowLocal();
  // The two readings are taken moments apart, so they must lie within 5s. UTC() resets only the
  // offset to zero and keeps the time point.
  EXPECT_LT(abs(local.time - utc.time), 5s);
  EXPECT_EQ(local.UTC().time, local.time);
  EXPECT_EQ(local.UTC().offset, 0s);
}
