/*
 * Keeps, for each string key, the instants of admitted requests and decides admission by counting
 * those still inside the caller's window. Allow and Sweep both take the one mutex and read the
 * time from the injected clock, so a test clock drives admission and sweeping alike. The
 * background jthread does nothing but call Sweep on a fixed schedule. The destructor stops and
 * joins that thread before any of the state it touches is destroyed.
 */
#include "security/rate_limiter.hpp"

#include <algorithm>
#include <utility>

namespace security {

// An empty `now` falls back to steady_clock. The sweep thread is started in the body, after every
// field it reads has been built.
RateLimiter::RateLimiter(Options options)
    : now_(options.now ? std::move(options.now) : NowFn([] { return Clock::now(); })),
      sweepEvery_(options.sweepEvery) {
  if (options.background) sweeper_ = std::jthread([this](std::stop_token stop) { cleanup(stop); });
}

RateLimiter::~RateLimiter() {
  // The stop request wakes the wait_until in cleanup through its stop_token, so the join does not
  // have to wait for the next tick.
  sweeper_.request_stop();
  if (sweeper_.joinable()) sweeper_.join();
}

bool RateLimiter::Allow(std::string_view key, int limit, Clock::duration window) {
  std::lock_guard lock(mutex_);
  const Clock::time_point now = now_();
  auto it = requests_.find(key);
  std::size_t live = 0;
  if (it != requests_.end()) {
    const auto& stored = it->second;
    live = static_cast<std::size_t>(std::count_if(
        stored.begin(), stored.end(), [&](Clock::time_point t) { return now - t < window; }));
  }
  // Example: limit 3, window 60 s, stored instants at now−70 s, now−30 s and now−10 s give live 2,
  // so the request is admitted. The erase below then drops the now−70 s instant before now is
  // appended. A limit of zero or less refuses every request.
  if (limit <= 0 || live >= static_cast<std::size_t>(limit)) return false;
  // Only an admission rewrites the list; a refusal leaves stale instants where they are.
  if (it == requests_.end())
    it = requests_.emplace(std::string(key), std::vector<Clock::time_point>{}).first;
  auto& stored = it->second;
  std::erase_if(stored, [&](Clock::time_point t) { return now - t >= window; });
  stored.push_back(now);
  return true;
}

void RateLimiter::Sweep() {
  std::lock_guard lock(mutex_);
  const Clock::time_point now = now_();
  for (auto it = requests_.begin(); it != requests_.end();) {
    std::erase_if(it->second, [&](Clock::time_point t) { return now - t >= kRetention; });
    // A key left with no instants younger than kRetention is removed from the map. erase returns
    // the following iterator, so the walk goes on from there.
    it = it->second.empty() ? requests_.erase(it) : std::next(it);
  }
}

std::size_t RateLimiter::KeyCount() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

std::vector<RateLimiter::Clock::time_point> RateLimiter::Instants(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = requests_.find(key);
  return it == requests_.end() ? std::vector<Clock::time_point>{} : it->second;
}

void RateLimiter::cleanup(std::stop_token stop) {
  // Ticks at fixed steps from creation, so a slow sweep does not shift the ones after it.
  auto next = std::chrono::steady_clock::now() + sweepEvery_;
  std::unique_lock lock(wakeMutex_);
  while (true) {
    // The predicate is always false, so a notify on wake_ never ends the wait. Only the deadline
    // or a stop request ends it.
    wake_.wait_until(lock, stop, next, [] { return false; });
    if (stop.stop_requested()) return;
    // wakeMutex_ is released during Sweep, which takes mutex_ instead.
    lock.unlock();
    Sweep();
    lock.lock();
    next += sweepEvery_;
    // After a long stall, sweep once rather than once per missed tick.
    if (const auto now = std::chrono::steady_clock::now(); next < now) next = now + sweepEvery_;
  }
}

std::shared_ptr<RateLimiter> NewRateLimiter() {
  return NewRateLimiter(RateLimiter::Options{});
}

std::shared_ptr<RateLimiter> NewRateLimiter(RateLimiter::Options options) {
  return std::make_shared<RateLimiter>(std::move(options));
}

}  // namespace security
