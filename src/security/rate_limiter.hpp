#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace security {

// Counts admitted requests per key over a sliding window. One lock guards every key;
// a background task drops instants older than an hour every five minutes.
class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  using NowFn = std::function<Clock::time_point()>;

  struct Options {
    NowFn now;  // the monotonic clock; steady_clock when empty
    Clock::duration sweepEvery = std::chrono::seconds(300);
    bool background = true;  // run the sweep on its own thread
  };

  // How long an admitted instant is kept by the sweep, whatever the window of its filter.
  static constexpr Clock::duration kRetention = std::chrono::hours(1);

  explicit RateLimiter(Options options);
  // Stops the sweep task promptly.
  ~RateLimiter();
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // Admits a request under `key` when fewer than `limit` instants younger than `window`
  // are stored for it, and then records now; a refused request records nothing.
  bool Allow(std::string_view key, int limit, Clock::duration window);

  // One sweep: keeps each key's instants younger than an hour and drops emptied keys.
  void Sweep();

  std::size_t KeyCount() const;
  std::vector<Clock::time_point> Instants(std::string_view key) const;

 private:
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  void cleanup(std::stop_token stop);

  NowFn now_;
  Clock::duration sweepEvery_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::vector<Clock::time_point>, KeyHash, std::equal_to<>>
      requests_;
  std::mutex wakeMutex_;
  std::condition_variable_any wake_;
  // Last, so that it stops before the state it sweeps goes away.
  std::jthread sweeper_;
};

// A limiter on the steady clock whose sweep runs every 300 s in the background.
std::shared_ptr<RateLimiter> NewRateLimiter();
std::shared_ptr<RateLimiter> NewRateLimiter(RateLimiter::Options options);

}  // namespace security
