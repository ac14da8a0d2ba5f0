#pragma once

// A small pool of threads for bcrypt work. Hashing costs ~0.2 s at cost 12, so it
// runs here, on threads of lower scheduling priority, and a flood of log-ins can
// neither stall the request threads nor starve them of the CPU.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "util/ctx.hpp"
#include "util/error.hpp"

namespace service {

class HashPool {
 public:
  // `threads` 0: one per core.
  explicit HashPool(std::size_t threads = 0);
  // Runs what was already queued, then joins the threads.
  ~HashPool();
  HashPool(const HashPool&) = delete;
  HashPool& operator=(const HashPool&) = delete;

  std::size_t Size() const { return threads_.size(); }
  // Jobs run to their end so far.
  std::uint64_t Completed() const { return completed_.load(std::memory_order_relaxed); }

  // Runs `fn` on a pool thread and waits for its result. When the context ends
  // first (deadline or cancellation), its error is returned at once; `fn` is then
  // skipped if it has not started, and its result dropped if it has. `fn` must
  // therefore own everything it uses.
  template <class R>
  util::Result<R> Run(const util::Ctx& ctx, std::function<R()> fn) {
    auto slot = std::make_shared<std::optional<R>>();
    auto st = runJob(ctx, [slot, fn = std::move(fn)] { slot->emplace(fn()); });
    if (!st) return util::Fail(std::move(st.error()));
    return std::move(**slot);
  }

 private:
  struct Job;
  util::Status runJob(const util::Ctx& ctx, std::function<void()> work);
  void workerLoop();

  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::shared_ptr<Job>> queue_;
  bool stopping_ = false;
  std::atomic<std::uint64_t> completed_{0};
  std::vector<std::thread> threads_;
};

std::shared_ptr<HashPool> NewHashPool(std::size_t threads = 0);

}  // namespace service
