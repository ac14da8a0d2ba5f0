/*
 * Checks util::DurationText against expected strings. Zero prints "0s", sub-second values use ns,
 * µs or ms, longer ones use h/m/s, and trailing fractional zeros are dropped (65250ms gives
 * "1m5.25s").
 */
#include "util/duration.hpp"

#include <gtest/gtest.h>

using namespace std::chrono;

TEST(DurationText, MatchesLogForm) {
  const struct {
    nanoseconds d;
    const char* text;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {850ns, "850ns"},
      {1000ns, "1\u00b5s"},
      {12500ns, "12.5\u00b5s"},
      {850us, "850\u00b5s"},
      {1500us, "1.5ms"},
      {1234567ns, "1.234567ms"},
      {999999999ns, "999.999999ms"},
      {1s, "1s"},
      {2003ms, "2.003s"},
      {2500ms, "2.5s"},
      {60s, "1m0s"},
      {65250ms, "1m5.25s"},
      {90250ms, "1m30.25s"},
      {3600s, "1h0m0s"},
      {3605s, "1h0m5s"},
      {seconds(1) + nanoseconds(1), "1.000000001s"},
      {-1500us, "-1.5ms"},
  };
  // Streams the raw count on failure to identify the case.
  for (const auto& c : cases) EXPECT_EQ(util::DurationText(c.d), c.text) << c.d.count();
}
