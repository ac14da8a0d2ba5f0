/*
 * Tests the sliding-window rate limiter: for each key it keeps the instants of admitted requests,
 * and Allow admits a request only while fewer than the limit lie within the window ending now. The
 * fixture drives its clock by hand and calls Sweep directly. The free tests build limiters with
 * NewRateLimiter to cover the background sweep, its shutdown and separate instances.
 */
#include "security/rate_limiter.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace security {
namespace {

using namespace std::chrono;
using Clock = RateLimiter::Clock;

// A limiter on a clock that moves only when the test moves it; no sweep thread.
class RateLimiterTest : public ::testing::Test {
 protected:
  // now_ is declared before limiter_, so it is initialised before the clock lambda can read it.
  RateLimiterTest()
      : limiter_(RateLimiter::Options{.now = [this] { return now_.load(); }, .background = false}) {
  }
  void Advance(Clock::duration d) { now_ = now_.load() + d; }
  // Equals now_'s starting value, so expected instants read as offsets from it.
  Clock::time_point Start() const { return Clock::time_point{} + hours(1000); }

  std::atomic<Clock::time_point> now_{Clock::time_point{} + hours(1000)};
  RateLimiter limiter_;
};

// A hundred admissions 100 ms apart span 9.9 s, all inside 60 s, so the 101st is refused while
// another key is untouched.
TEST_F(RateLimiterTest, AdmitsUpToTheLimitWithinTheWindow) {
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(limiter_.Allow("rate_limit:1.2.3.4", 100, 60s)) << i;
    Advance(100ms);
  }
  EXPECT_FALSE(limiter_.Allow("rate_limit:1.2.3.4", 100, 60s));
  EXPECT_TRUE(limiter_.Allow("rate_limit:5.6.7.8", 100, 60s));
  EXPECT_EQ(limiter_.Instants("rate_limit:1.2.3.4").size(), 100u);
}

// The window is half-open: at 60 s minus 1 ns all 100 still count, and at exactly 60 s none do.
TEST_F(RateLimiterTest, AnInstantExactlyOneWindowOldNoLongerCounts) {
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(limiter_.Allow("k", 100, 60s));
  Advance(60s - 1ns);
  EXPECT_FALSE(limiter_.Allow("k", 100, 60s));
  Advance(1ns);
  EXPECT_TRUE(limiter_.Allow("k", 100, 60s));
  // The stale ones went when the admission rewrote the list.
  EXPECT_EQ(limiter_.Instants("k"), std::vector<Clock::time_point>{Start() + 60s});
}

// The 50 refusals add no instants. At 10 s the first instant leaves the window, freeing one slot
// that the next call fills; at 15 s the instant from 5 s leaves too.
TEST_F(RateLimiterTest, RefusalsNeitherRecordNorProlongABlock) {
  ASSERT_TRUE(limiter_.Allow("k", 2, 10s));
  Advance(5s);
  ASSERT_TRUE(limiter_.Allow("k", 2, 10s));
  for (int i = 0; i < 50; ++i) {
    Advance(50ms);
    ASSERT_FALSE(limiter_.Allow("k", 2, 10s));
  }
  EXPECT_EQ(limiter_.Instants("k"), (std::vector<Clock::time_point>{Start(), Start() + 5s}));
  now_ = Start() + 10s;
  EXPECT_TRUE(limiter_.Allow("k", 2, 10s));
  EXPECT_FALSE(limiter_.Allow("k", 2, 10s));
  now_ = Start() + 15s;
  EXPECT_TRUE(limiter_.Allow("k", 2, 10s));
}

// A refused call creates no key.
TEST_F(RateLimiterTest, ALimitOfZeroOrLessRefusesEverything) {
  EXPECT_FALSE(limiter_.Allow("k", 0, 60s));
  EXPECT_FALSE(limiter_.Allow("k", -1, 60s));
  EXPECT_EQ(limiter_.KeyCount(), 0u);
}

// The sweep drops instants an hour old or more, whatever window Allow used, and removes keys left
// empty; mixed keeps only its 30-minute instant.
TEST_F(RateLimiterTest, SweepKeepsOnlyTheLastHour) {
  ASSERT_TRUE(limiter_.Allow("old", 10, 60s));
  ASSERT_TRUE(limiter_.Allow("mixed", 10, 2h));
  Advance(30min);
  ASSERT_TRUE(limiter_.Allow("mixed", 10, 2h));
  ASSERT_TRUE(limiter_.Allow("recent", 10, 60s));
  Advance(30min);  // "old" and the first of "mixed" are now exactly an hour old

  limiter_.Sweep();
  EXPECT_EQ(limiter_.KeyCount(), 2u);
  EXPECT_TRUE(limiter_.Instants("old").empty());
  EXPECT_EQ(limiter_.Instants("mixed"), std::vector<Clock::time_point>{Start() + 30min});
  EXPECT_EQ(limiter_.Instants("recent").size(), 1u);

  Advance(2h);
  limiter_.Sweep();
  EXPECT_EQ(limiter_.KeyCount(), 0u);
}

// Eight threads make 4000 attempts at one instant against a limit of 1000, and exactly 1000 pass,
// so checking and recording happen together.
TEST_F(RateLimiterTest, ConcurrentRequestsAdmitExactlyTheLimit) {
  std::atomic<int> admitted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i)
        if (limiter_.Allow("shared", 1000, 60s)) ++admitted;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(admitted.load(), 1000);
}

// With a 1 ms period the thread empties the key once the clock jumps 2 h; the loop polls for up to
// 30 s of real time.
TEST(RateLimiterSweep, RunsInTheBackgroundAndStopsOnDestruction) {
  std::atomic<Clock::time_point> now{Clock::time_point{} + hours(1000)};
  auto limiter = NewRateLimiter({.now = [&] { return now.load(); }, .sweepEvery = 1ms});
  ASSERT_TRUE(limiter->Allow("k", 1, 60s));
  now = now.load() + 2h;
  const auto giveUp = steady_clock::now() + 30s;
  while (limiter->KeyCount() != 0 && steady_clock::now() < giveUp) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(limiter->KeyCount(), 0u);
  limiter.reset();
}

TEST(RateLimiterSweep, DestroyingAFreshLimiterDoesNotWaitForATick) {
  // With a 300-second period, a destructor that waited for the tick would hang here.
  auto limiter = NewRateLimiter();
  EXPECT_TRUE(limiter->Allow("k", 1, 60s));
  limiter.reset();
}

// Two limiters given the same key keep separate counts.
TEST(RateLimiterSweep, LimitersCountSeparately) {
  auto server = NewRateLimiter({.now = {}, .background = false});
  auto auth = NewRateLimiter({.now = {}, .background = false});
  ASSERT_TRUE(server->Allow("rate_limit:1.2.3.4", 1, 60s));
  EXPECT_TRUE(auth->Allow("rate_limit:1.2.3.4", 1, 60s));
  EXPECT_FALSE(server->Allow("rate_limit:1.2.3.4", 1, 60s));
}

}  // namespace
}  // namespace security
