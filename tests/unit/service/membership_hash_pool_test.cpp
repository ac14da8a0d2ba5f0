/*
 * Tests HashPool, a set of worker threads whose Run blocks the caller until its job finishes, then
 * returns the job's value. BlockedPool makes a one-thread pool and fills its only worker with a
 * job that waits on a promise, so later jobs stay queued until Release. That lets tests end a
 * context while a job is still waiting. The tests check the default size and lower priority of the
 * workers, that concurrent callers get their own results, and that an ended context makes Run fail
 * with a deadline-kind error without the queued job running.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "service/hash_pool.hpp"

namespace {

using namespace std::chrono_literals;

// Occupies the only thread of a one-thread pool until released.
class BlockedPool {
 public:
  // Run blocks, so it is called from std::async. The constructor waits on started so the worker is
  // busy before any test job is queued.
  BlockedPool() : pool_(1) {
    auto started = std::make_shared<std::promise<void>>();
    auto startedFuture = started->get_future();
    blocker_ = std::async(std::launch::async, [this, started] {
      return pool_.Run<int>(util::Ctx::Background(), [this, started] {
        started->set_value();
        release_.get_future().wait();
        return 0;
      });
    });
    startedFuture.wait();
  }
  ~BlockedPool() { Release(); }

  // released_ lets this run twice harmlessly. Waiting on blocker_ ensures the blocking job and its
  // Run have finished before the pool is used again or destroyed.
  void Release() {
    if (!released_) {
      released_ = true;
      release_.set_value();
      blocker_.wait();
    }
  }
  service::HashPool& Pool() { return pool_; }

 private:
  // Declared first, so it is destroyed last, after the future and the promise.
  service::HashPool pool_;
  std::promise<void> release_;
  bool released_ = false;
  std::future<util::Result<int>> blocker_;
};

TEST(MembershipHashPool, RunsOnLowerPriorityThreadsOnePerCoreByDefault) {
  service::HashPool pool;
  // One thread per core, or one when hardware_concurrency reports 0.
  EXPECT_EQ(pool.Size(), std::max(1u, std::thread::hardware_concurrency()));

  // errno is cleared because getpriority can legitimately return -1, so its result alone cannot
  // signal failure.
  errno = 0;
  const int callerNice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  const auto callerThread = std::this_thread::get_id();
  auto r = pool.Run<std::pair<int, bool>>(util::Ctx::Background(), [callerThread] {
    return std::pair(::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())),
                     std::this_thread::get_id() != callerThread);
  });
  ASSERT_TRUE(r);
  // A higher nice value means a lower scheduling priority.
  EXPECT_GT(r->first, callerNice) << "pool threads are nicer than the caller";
  EXPECT_TRUE(r->second) << "the work runs on a pool thread";
  EXPECT_EQ(pool.Completed(), 1u);
}

// Four callers each submit 50 jobs to two workers. Each job returns t*1000+i, for example 3002 for
// caller 3's third job, so a result delivered to the wrong caller would show as a mismatch. In
// total 200 jobs complete.
TEST(MembershipHashPool, ManyCallersGetTheirOwnResults) {
  service::HashPool pool(2);
  std::vector<std::future<bool>> callers;
  for (int t = 0; t < 4; ++t) {
    callers.push_back(std::async(std::launch::async, [&pool, t] {
      for (int i = 0; i < 50; ++i) {
        const int expected = t * 1000 + i;
        auto r = pool.Run<int>(util::Ctx::Background(), [expected] { return expected; });
        if (!r || *r != expected) return false;
      }
      return true;
    }));
  }
  for (auto& c : callers) EXPECT_TRUE(c.get());
  EXPECT_EQ(pool.Completed(), 200u);
}

TEST(MembershipHashPool, AnEndedContextStopsTheWaitAndSkipsWorkNotYetStarted) {
  struct Case {
    const char* name;
    std::function<util::Ctx()> makeCtx;
    std::function<void(const util::Ctx&)> whileWaiting;
    const char* message;
  };
  // Three ways a context ends: a 50 ms deadline that passes while the job waits behind the
  // blocker, a deadline already one second past when the job is submitted, and a cancel from
  // another thread after 30 ms. Each must give the kDeadline kind; only the message differs.
  const Case cases[] = {
      {"deadline passes while queued", [] { return util::Ctx::Background().WithTimeout(50ms); },
       nullptr, "context deadline exceeded"},
      {"already past its deadline", [] { return util::Ctx::Background().WithTimeout(-1s); },
       nullptr, "context deadline exceeded"},
      {"cancelled while queued", [] { return util::Ctx::Background().WithTimeout(1h); },
       [](const util::Ctx& ctx) {
         std::this_thread::sleep_for(30ms);
         ctx.Cancel();
       },
       "context canceled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BlockedPool blocked;
    auto ran = std::make_shared<std::atomic<bool>>(false);
    const util::Ctx ctx = c.makeCtx();
    std::thread canceller;
    // The canceller must start before Run, because Run blocks this thread until the context ends.
    if (c.whileWaiting) canceller = std::thread([&] { c.whileWaiting(ctx); });
    auto r = blocked.Pool().Run<int>(ctx, [ran] {
      ran->store(true);
      return 1;
    });
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(r.error().kind, util::ErrorKind::kDeadline);

    // Frees the worker so the abandoned job, if still queued, would be picked up now.
    blocked.Release();
    // A job queued after the abandoned one has run, so the abandoned one was
    // looked at first.
    ASSERT_TRUE(blocked.Pool().Run<int>(util::Ctx::Background(), [] { return 2; }));
    // ran is shared, so the job's lambda would still point at a live flag even if the pool ran it
    // later.
    EXPECT_FALSE(ran->load());
  }
}

}  // namespace
