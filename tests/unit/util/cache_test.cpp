/*
 * Exercises util::InMemoryCache through Get, Set with a lifetime, Delete, DeletePrefix and typed
 * GetAs. Timed tests inject a lambda that reads a FakeClock, so expiry is driven by bumping an
 * integer rather than waiting on real time.
 */
#include "util/cache.hpp"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

// Current time in the same units as Set durations: adding 10 matches a 10ns lifetime.
struct FakeClock {
  std::int64_t now = 1'000'000'000;
};

}  // namespace

TEST(InMemoryCache, MissingKeyAndDelete) {
  util::InMemoryCache cache;
  EXPECT_FALSE(cache.Get("nope"));
  cache.Delete("nope");  // a missing key is not an error
  cache.Set("k", std::string("v"), 0ns);
  ASSERT_TRUE(cache.Get("k"));
  EXPECT_EQ(std::any_cast<std::string>(*cache.Get("k")), "v");
  cache.Delete("k");
  EXPECT_FALSE(cache.Get("k"));
}

TEST(InMemoryCache, ZeroOrNegativeDurationNeverExpires) {
  FakeClock clock;
  util::InMemoryCache cache([&] { return clock.now; });
  cache.Set("zero", 1, 0ns);
  cache.Set("negative", 2, -5s);
  // Jumps 2^60 ticks ahead, far past any finite lifetime, so only never-expiring entries can still
  // read as present.
  clock.now += std::int64_t{1} << 60;
  EXPECT_TRUE(cache.Get("zero"));
  EXPECT_TRUE(cache.Get("negative"));
}

TEST(InMemoryCache, LiveUntilAndIncludingExpiryThenRevivedBySet) {
  FakeClock clock;
  util::InMemoryCache cache([&] { return clock.now; });
  cache.Set("k", 1, 10ns);
  // Set at t with 10ns expires at t+10, and the entry is still returned at t+10, so the bound is
  // inclusive.
  clock.now += 10;
  EXPECT_TRUE(cache.Get("k")) << "live at exactly the expiry moment";
  clock.now += 1;
  EXPECT_FALSE(cache.Get("k"));
  cache.Set("k", 2, 10ns);
  EXPECT_EQ(std::any_cast<int>(*cache.Get("k")), 2);
}

TEST(InMemoryCache, SharesStoredObjectsAndDeletesByPrefix) {
  util::InMemoryCache cache;
  auto value = std::make_shared<const std::string>("shared");
  cache.Set("userinfo:a", value, 1h);
  cache.Set("userinfo:b", value, 1h);
  cache.Set("other", value, 1h);
  // Pointer equality shows GetAs hands back the stored shared object itself.
  EXPECT_EQ(cache.GetAs<std::string>("userinfo:a").get(), value.get());
  EXPECT_EQ(cache.GetAs<int>("userinfo:a"), nullptr) << "wrong type reads as absent";
  cache.DeletePrefix("userinfo:");
  EXPECT_FALSE(cache.Get("userinfo:a"));
  EXPECT_FALSE(cache.Get("userinfo:b"));
  EXPECT_TRUE(cache.Get("other"));
}
