#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "db/sqlite.hpp"
#include "util/ctx.hpp"
#include "util/error.hpp"

namespace db {

class Pool;

// A connection lent by the pool; goes back (or is closed) when destroyed.
class Lease {
 public:
  Lease() = default;
  Lease(Lease&& other) noexcept = default;
  Lease& operator=(Lease&& other) noexcept;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() { Release(); }

  Connection* operator->() const { return conn_.get(); }
  Connection& operator*() const { return *conn_; }
  explicit operator bool() const { return conn_ != nullptr; }

  // Marks the connection unfit for reuse; it is closed instead of kept.
  void Discard() { broken_ = true; }
  void Release();

 private:
  friend class Pool;
  Lease(Pool* pool, std::unique_ptr<Connection> conn) : pool_(pool), conn_(std::move(conn)) {}

  Pool* pool_ = nullptr;
  std::unique_ptr<Connection> conn_;
  bool broken_ = false;
};

// A thread-safe pool of connections to one database: at most `maxOpen` open at
// once, at most `maxIdle` kept between uses, none older than `maxLifetime`.
class Pool {
 public:
  using Factory = std::function<util::Result<std::unique_ptr<Connection>>()>;
  using Clock = std::chrono::steady_clock;

  struct Stats {
    int open = 0;
    int idle = 0;
    int inUse = 0;
  };

  explicit Pool(Factory factory) : factory_(std::move(factory)) {}
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Zero or less means no limit.
  void SetMaxOpenConns(int n);
  void SetMaxIdleConns(int n);
  // Zero means connections never expire.
  void SetConnMaxLifetime(Clock::duration d);

  // An idle connection, a new one, or (at the limit) the next one given back;
  // waiting ends with the context's error when its deadline passes.
  util::Result<Lease> Acquire(const util::Ctx& ctx);

  // Hands an already open connection to the pool as idle (start-up's probe).
  void Adopt(std::unique_ptr<Connection> conn);

  Stats GetStats() const;

 private:
  friend class Lease;
  void giveBack(std::unique_ptr<Connection> conn, bool broken);
  bool expired(const Connection& c, Clock::time_point now) const;

  Factory factory_;
  mutable std::mutex mu_;
  std::condition_variable freed_;
  std::vector<std::unique_ptr<Connection>> idle_;
  int open_ = 0;
  int maxOpen_ = 0;
  int maxIdle_ = 2;
  Clock::duration maxLifetime_{0};
};

}  // namespace db
