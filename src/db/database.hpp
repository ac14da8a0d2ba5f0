#pragma once

// The database handle: a pool of connections to one SQLite file, statements with
// bound parameters, transactions, the request deadline and the statement trace.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "db/pool.hpp"
#include "db/sqlite.hpp"
#include "db/trace.hpp"
#include "db/value.hpp"
#include "util/ctx.hpp"
#include "util/error.hpp"

namespace db {

// The message of a lookup that matched no row.
inline constexpr std::string_view kRecordNotFound = "record not found";
inline util::Error NotFound() {
  return util::Error(std::string(kRecordNotFound), util::ErrorKind::kNotFound);
}
inline bool IsNotFound(const util::Error& e) {
  return e.kind == util::ErrorKind::kNotFound;
}

// A non-owning reference to a callable, cheap enough for per-statement use.
template <class Sig>
class FnRef;
template <class R, class... A>
class FnRef<R(A...)> {
 public:
  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, FnRef>)
      FnRef(F&& f)  // NOLINT: implicit by design
      : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* o, A... a) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<A>(a)...);
        }) {}
  R operator()(A... a) const { return call_(obj_, std::forward<A>(a)...); }

 private:
  void* obj_;
  R (*call_)(void*, A...);
};

class Database;

// What one operation works through: a leased connection (inside a transaction
// when the operation writes) and the operation's context. Every statement first
// checks the context, and a statement still running when the deadline passes is
// interrupted.
class Session {
 public:
  Session(const Database& db, Connection& conn, const util::Ctx& ctx)
      : db_(db), conn_(conn), ctx_(ctx) {}

  const util::Ctx& Context() const { return ctx_; }
  Connection& Conn() { return conn_; }

  // Runs a statement to its end; the number of rows it changed.
  util::Result<std::int64_t> Exec(std::string_view sql, const Args& args = {});

  // Runs a query, handing each row to `each` (returning void or util::Status; an
  // error stops the query and is returned).
  template <class F>
  util::Status Query(std::string_view sql, const Args& args, F&& each) {
    if constexpr (std::is_void_v<std::invoke_result_t<F&, const Row&>>) {
      auto wrap = [&each](const Row& r) -> util::Status {
        each(r);
        return util::Ok();
      };
      return run(sql, args, FnRef<util::Status(const Row&)>(wrap), nullptr, true);
    } else {
      return run(sql, args, FnRef<util::Status(const Row&)>(each), nullptr, true);
    }
  }

  // The first column of the first row as an integer; not-found when no row.
  util::Result<std::int64_t> QueryInt(std::string_view sql, const Args& args = {});

 private:
  friend class Database;
  util::Status run(std::string_view sql, const Args& args,
                   std::optional<FnRef<util::Status(const Row&)>> each, std::int64_t* changes,
                   bool watched);

  const Database& db_;
  Connection& conn_;
  const util::Ctx& ctx_;
};

struct Options {
  bool trace = false;
  // Where trace entries go; standard output when empty.
  Tracer::Sink traceSink;
};

class Database {
 public:
  using Clock = std::chrono::steady_clock;

  // Opens `name` (created when absent) and proves it is a writable SQLite
  // database with a first query; the connection used for that stays pooled.
  static util::Result<std::shared_ptr<Database>> Open(const std::string& name,
                                                      Options options = {});

  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  const std::string& Name() const { return name_; }
  Pool& ConnectionPool() { return pool_; }
  const Tracer& Trace() const { return tracer_; }

  // Pool limits. A private in-memory database lives in its one connection, so
  // for it the pool keeps exactly one connection that never expires.
  void SetPoolLimits(int maxIdle, int maxOpen, Clock::duration maxLifetime);

  // A number that changes whenever a write to the database file commits, from
  // this process or any other: SQLite's file change counter, read from the file
  // header without a lock or a connection. A read made after taking a version
  // saw that state or a later one. None when the file keeps no such counter (an
  // in-memory database, a new empty file, write-ahead logging) or the header
  // cannot be read: then no read result may be reused.
  std::optional<std::uint32_t> DataVersion() const;

  // `fn(Session&) -> util::Status` on one connection, without a transaction.
  template <class F>
  util::Status Run(const util::Ctx& ctx, F&& fn) {
    return run(ctx, Mode::kNone, FnRef<util::Status(Session&)>(fn));
  }
  // `fn(Session&) -> util::Status` as one read transaction: its statements see
  // one state of the database and share one acquisition of the file lock.
  template <class F>
  util::Status Read(const util::Ctx& ctx, F&& fn) {
    return run(ctx, Mode::kRead, FnRef<util::Status(Session&)>(fn));
  }
  // `fn(Session&) -> util::Status` in one transaction: committed when it
  // succeeds and the deadline has not passed, rolled back otherwise.
  template <class F>
  util::Status Transaction(const util::Ctx& ctx, F&& fn) {
    return run(ctx, Mode::kWrite, FnRef<util::Status(Session&)>(fn));
  }

 private:
  enum class Mode { kNone, kRead, kWrite };
  Database(std::string name, Options options, bool privateMemory);
  util::Status run(const util::Ctx& ctx, Mode mode, FnRef<util::Status(Session&)> fn);

  std::string name_;
  bool privateMemory_;
  int versionFd_ = -1;  // the database file, read-only, for DataVersion
  Tracer tracer_;
  Pool pool_;
};

using DatabasePtr = std::shared_ptr<Database>;

}  // namespace db
