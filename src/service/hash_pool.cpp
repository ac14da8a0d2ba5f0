/*
 * Runs queued work on a fixed set of lower-priority worker threads, while callers wait with a
 * deadline. runJob pushes a shared Job onto the queue under mu_, then waits on that job's own
 * mutex and condition variable. A worker pops the job and skips it if the caller has marked it
 * abandoned; otherwise it runs the job and sets finished. Caller and worker share the Job, so
 * whichever is done last frees it. The destructor sets stopping_, and the workers keep draining
 * the queue until it is empty.
 */
#include "service/hash_pool.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "util/logging.hpp"

namespace service {
namespace {

// Nice value of the pool's threads: below the request threads, which stay at 0.
constexpr int kNice = 10;
// How often a waiting caller looks at its context for a cancellation, which
// nothing signals.
constexpr auto kCancelPoll = std::chrono::milliseconds(50);

void lowerPriority() {
  // With PRIO_PROCESS and a thread id from gettid, this changes only the calling thread's nice
  // value on Linux. A failure is logged once per process, through the static flag, rather than
  // once per thread.
  if (::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kNice) != 0) {
    static std::atomic<bool> warned{false};
    if (!warned.exchange(true)) logging::Warn("Hash pool: cannot lower thread priority");
  }
}

}  // namespace

struct HashPool::Job {
  std::function<void()> work;
  std::mutex mu;
  std::condition_variable done;
  bool finished = false;
  bool abandoned = false;  // the caller stopped waiting
};

HashPool::HashPool(std::size_t threads) {
  // hardware_concurrency may return 0, so the pool always gets at least one thread.
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { workerLoop(); });
}

HashPool::~HashPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (auto& t : threads_) t.join();
}

std::shared_ptr<HashPool> NewHashPool(std::size_t threads) {
  return std::make_shared<HashPool>(threads);
}

void HashPool::workerLoop() {
  lowerPriority();
  for (;;) {
    std::shared_ptr<Job> job;
    {
      std::unique_lock lock(mu_);
      ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // A worker returns only when the queue is empty: jobs still queued when stopping_ is set
      // still run.
      if (queue_.empty()) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    {
      std::lock_guard lock(job->mu);
      // abandoned is read under the job's lock, the same lock the caller holds when it sets it. A
      // job abandoned before this check therefore never runs.
      if (job->abandoned) continue;
    }
    job->work();
    completed_.fetch_add(1, std::memory_order_relaxed);
    {
      std::lock_guard lock(job->mu);
      job->finished = true;
    }
    job->done.notify_one();
  }
}

util::Status HashPool::runJob(const util::Ctx& ctx, std::function<void()> work) {
  if (auto err = ctx.Err()) return util::Fail(std::move(*err));
  auto job = std::make_shared<Job>();
  job->work = std::move(work);
  {
    std::lock_guard lock(mu_);
    queue_.push_back(job);
  }
  ready_.notify_one();

  std::unique_lock lock(job->mu);
  for (;;) {
    auto until = util::Ctx::Clock::now() + kCancelPoll;
    if (auto deadline = ctx.Deadline(); deadline && *deadline < until) until = *deadline;
    // Each wait ends at the earlier of 50 ms from now and the context deadline; for example, a
    // deadline 20 ms away gives a 20 ms wait.
    if (job->done.wait_until(lock, until, [&] { return job->finished; })) return util::Ok();
    if (auto err = ctx.Err()) {
      // abandoned is set while job->mu is held. A worker either sees it before starting, or runs
      // the job while the caller has already gone.
      job->abandoned = true;
      return util::Fail(std::move(*err));
    }
  }
}

}  // namespace service
