/*
 * Lends connections from a mutex-guarded pool that caps how many are open and how many sit idle
 * between uses, and retires those past their lifetime. Acquire reuses the most recently returned
 * idle connection, else opens one through the factory, else waits on freed_. A Lease carries the
 * connection and hands it back through giveBack when it is released or destroyed. open_ counts
 * idle connections, leased ones and ones still being opened, so each path here that closes a
 * connection lowers it.
 */
#include "db/pool.hpp"

#include <algorithm>

namespace db {

Lease& Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    // The connection this lease already holds goes back to the pool before the other lease's
    // connection is taken over.
    Release();
    pool_ = other.pool_;
    conn_ = std::move(other.conn_);
    broken_ = other.broken_;
  }
  return *this;
}

void Lease::Release() {
  if (conn_ && pool_ != nullptr) pool_->giveBack(std::move(conn_), broken_);
  // With no pool the connection is simply closed here, and the reset makes a second Release do
  // nothing.
  conn_.reset();
}

Pool::~Pool() {
  std::lock_guard lock(mu_);
  idle_.clear();
}

void Pool::SetMaxOpenConns(int n) {
  std::lock_guard lock(mu_);
  maxOpen_ = n;
  // Unblocks waiters when the limit grows.
  freed_.notify_all();
}

void Pool::SetMaxIdleConns(int n) {
  std::vector<std::unique_ptr<Connection>> surplus;
  {
    std::lock_guard lock(mu_);
    maxIdle_ = std::max(n, 0);
    // Removes from the front, where the longest-idle connections sit, because giveBack appends and
    // Acquire takes from the back. With 5 idle and n = 2, 3 are removed and open_ drops by 3; they
    // close when surplus goes out of scope, after the lock is released.
    while (static_cast<int>(idle_.size()) > maxIdle_) {
      surplus.push_back(std::move(idle_.front()));
      idle_.erase(idle_.begin());
      --open_;
    }
  }
  freed_.notify_all();
}

void Pool::SetConnMaxLifetime(Clock::duration d) {
  std::lock_guard lock(mu_);
  maxLifetime_ = d;
}

bool Pool::expired(const Connection& c, Clock::time_point now) const {
  // A zero or negative lifetime turns expiry off; otherwise a connection exactly maxLifetime_ old
  // already counts as expired.
  return maxLifetime_ > Clock::duration::zero() && now - c.Opened() >= maxLifetime_;
}

util::Result<Lease> Pool::Acquire(const util::Ctx& ctx) {
  std::vector<std::unique_ptr<Connection>> stale;  // closed outside the lock
  // Declared after stale so it is destroyed first: on every return the lock is released before the
  // expired connections close.
  std::unique_lock lock(mu_);
  for (;;) {
    if (auto err = ctx.Err()) return util::Fail(*err);
    const auto now = Clock::now();
    while (!idle_.empty()) {
      std::unique_ptr<Connection> c = std::move(idle_.back());
      idle_.pop_back();
      if (expired(*c, now)) {
        --open_;
        stale.push_back(std::move(c));
        continue;
      }
      return Lease(this, std::move(c));
    }
    if (maxOpen_ <= 0 || open_ < maxOpen_) {
      // The slot is reserved before unlocking so that concurrent callers count the connection
      // still being opened.
      ++open_;
      lock.unlock();
      stale.clear();
      auto conn = factory_();
      if (!conn) {
        lock.lock();
        // The reserved slot is handed back and one waiter is woken to try in its place.
        --open_;
        freed_.notify_one();
        return util::Fail(conn.error());
      }
      return Lease(this, std::move(*conn));
    }
    // At the limit: wait for a connection to come back. A cancelled context
    // cannot signal us, so the wait is sliced.
    auto until = now + std::chrono::milliseconds(50);
    if (auto d = ctx.Deadline(); d && *d < until) until = *d;
    freed_.wait_until(lock, until);
  }
}

void Pool::Adopt(std::unique_ptr<Connection> conn) {
  {
    std::lock_guard lock(mu_);
    ++open_;
  }
  giveBack(std::move(conn), false);
}

void Pool::giveBack(std::unique_ptr<Connection> conn, bool broken) {
  // A connection must never return to the pool inside a transaction.
  if (!broken && conn->InTransaction()) {
    conn->Watch(nullptr);
    sqlite3_exec(conn->Handle(), "ROLLBACK", nullptr, nullptr, nullptr);
    // A rollback that leaves the transaction open marks the connection broken, so it is closed
    // below.
    broken = conn->InTransaction();
  }
  std::unique_lock lock(mu_);
  // A maxIdle_ of 0 keeps nothing idle.
  if (broken || expired(*conn, Clock::now()) || static_cast<int>(idle_.size()) >= maxIdle_) {
    --open_;
    lock.unlock();
    conn.reset();
    freed_.notify_one();
    return;
  }
  idle_.push_back(std::move(conn));
  lock.unlock();
  freed_.notify_one();
}

Pool::Stats Pool::GetStats() const {
  std::lock_guard lock(mu_);
  Stats s;
  s.open = open_;
  s.idle = static_cast<int>(idle_.size());
  // inUse also counts connections the factory is still opening; open 5 with idle 2 gives 3.
  s.inUse = open_ - s.idle;
  return s;
}

}  // namespace db
