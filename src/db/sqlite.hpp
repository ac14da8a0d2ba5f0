#pragma once

// A thin RAII layer over the SQLite C API: one connection with its cache of
// prepared statements, and a view of the row a statement stands on.

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "util/ctx.hpp"
#include "util/error.hpp"

namespace db {

// SQLite's text for a failed call on `db`, with a kind callers can test:
// kConflict for unique and primary-key violations, kDeadline for an interrupt,
// kDatabase for everything else.
util::Error SqliteError(sqlite3* db, int rc);

// The current row of a statement; valid until the statement steps again.
class Row {
 public:
  explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}

  int Columns() const { return sqlite3_column_count(stmt_); }
  std::string_view Name(int i) const;
  bool IsNull(int i) const { return sqlite3_column_type(stmt_, i) == SQLITE_NULL; }
  std::int64_t Int(int i) const { return sqlite3_column_int64(stmt_, i); }
  double Real(int i) const { return sqlite3_column_double(stmt_, i); }
  bool Bool(int i) const;
  // The stored bytes unchanged (NUL bytes and invalid UTF-8 included).
  std::string_view TextView(int i) const;
  std::string Text(int i) const { return std::string(TextView(i)); }

 private:
  sqlite3_stmt* stmt_;
};

class Connection;

// A prepared statement lent by a connection. Destroying it resets the statement
// and clears its bindings, so a cached statement never keeps pointers to
// arguments that are gone.
class Stmt {
 public:
  Stmt() = default;
  Stmt(Stmt&& other) noexcept { *this = std::move(other); }
  Stmt& operator=(Stmt&& other) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt() { release(); }

  sqlite3_stmt* Get() const { return stmt_; }

 private:
  friend class Connection;
  Stmt(sqlite3_stmt* stmt, bool* busy) : stmt_(stmt), busy_(busy) {}
  void release();

  sqlite3_stmt* stmt_ = nullptr;
  bool* busy_ = nullptr;  // the cache entry's flag; null for an uncached statement
};

// One open SQLite connection. Used by one thread at a time (the pool sees to it).
class Connection {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kBusyTimeoutMs = 5000;
  static constexpr std::size_t kStatementCacheSize = 256;
  // Virtual-machine steps between two looks at the deadline.
  static constexpr int kProgressSteps = 1000;

  // Opens (or creates) the file with SQLite's defaults and the busy timeout;
  // nothing else is configured.
  static util::Result<std::unique_ptr<Connection>> Open(const std::string& name);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  sqlite3* Handle() const { return db_; }
  Clock::time_point Opened() const { return opened_; }

  // The statement for `sql`, prepared once and reused. A statement already lent
  // out (a query run from inside another's row loop) is prepared afresh.
  util::Result<Stmt> Prepare(std::string_view sql);
  std::size_t CachedStatements() const { return cache_.size(); }

  // The context whose end interrupts the statement running on this connection;
  // null to run without interruption (rollback must always complete).
  void Watch(const util::Ctx* ctx) { watch_.store(ctx, std::memory_order_relaxed); }

  bool InTransaction() const { return sqlite3_get_autocommit(db_) == 0; }

 private:
  struct Entry {
    std::string sql;
    sqlite3_stmt* stmt = nullptr;
    bool busy = false;
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct Eq {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return a == b; }
  };

  explicit Connection(sqlite3* db) : db_(db), opened_(Clock::now()) {}
  static int onProgress(void* self);
  void evict();

  sqlite3* db_;
  Clock::time_point opened_;
  std::atomic<const util::Ctx*> watch_{nullptr};
  std::list<Entry> lru_;  // most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator, Hash, Eq> cache_;
};

}  // namespace db
