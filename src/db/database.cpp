#include "db/database.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

namespace db {
namespace {

util::Status bindAll(sqlite3* db, sqlite3_stmt* stmt, const Args& args) {
  const int want = sqlite3_bind_parameter_count(stmt);
  if (want != static_cast<int>(args.size()))
    return util::Fail("statement expects " + std::to_string(want) + " arguments, got " +
                          std::to_string(args.size()),
                      util::ErrorKind::kDatabase);
  for (int i = 0; i < want; ++i) {
    const Value& v = args[static_cast<std::size_t>(i)];
    int rc = SQLITE_OK;
    if (const auto* n = std::get_if<std::int64_t>(&v.v)) {
      rc = sqlite3_bind_int64(stmt, i + 1, *n);
    } else if (const auto* d = std::get_if<double>(&v.v)) {
      rc = sqlite3_bind_double(stmt, i + 1, *d);
    } else if (const auto* s = std::get_if<std::string>(&v.v)) {
      // The arguments outlive the statement's use (bindings are cleared on reset).
      rc = sqlite3_bind_text64(stmt, i + 1, s->data(), s->size(), SQLITE_STATIC, SQLITE_UTF8);
    } else {
      rc = sqlite3_bind_null(stmt, i + 1);
    }
    if (rc != SQLITE_OK) return util::Fail(SqliteError(db, rc));
  }
  return util::Ok();
}

bool isPrivateMemory(const std::string& name) {
  return name.empty() || name == ":memory:";
}

}  // namespace

util::Status Session::run(std::string_view sql, const Args& args,
                          std::optional<FnRef<util::Status(const Row&)>> each,
                          std::int64_t* changes, bool watched) {
  // Work that would start after the deadline does not start.
  if (watched) {
    if (auto err = ctx_.Err()) return util::Fail(*err);
  }
  const Tracer& tracer = db_.Trace();
  const auto started = std::chrono::steady_clock::now();
  std::int64_t rows = 0;
  util::Status result = util::Ok();

  auto stmt = conn_.Prepare(sql);
  if (!stmt) {
    result = util::Fail(stmt.error());
  } else if (auto bound = bindAll(conn_.Handle(), stmt->Get(), args); !bound) {
    result = bound;
  } else {
    conn_.Watch(watched ? &ctx_ : nullptr);
    // The difference of the connection's running total is this statement's
    // own count, also for statements after which sqlite3_changes is stale.
    const auto totalBefore = sqlite3_total_changes64(conn_.Handle());
    for (;;) {
      const int rc = sqlite3_step(stmt->Get());
      if (rc == SQLITE_ROW) {
        ++rows;
        if (each) {
          if (auto st = (*each)(Row(stmt->Get())); !st) {
            result = st;
            break;
          }
        }
        continue;
      }
      if (rc == SQLITE_DONE) {
        if (const auto changed = sqlite3_total_changes64(conn_.Handle()) - totalBefore; changed > 0)
          rows = changed;
        break;
      }
      util::Error err = SqliteError(conn_.Handle(), rc);
      if ((rc & 0xff) == SQLITE_INTERRUPT) {
        auto why = ctx_.Err();
        err = why ? *why : util::Error("context deadline exceeded", util::ErrorKind::kDeadline);
      }
      result = util::Fail(std::move(err));
      break;
    }
    conn_.Watch(nullptr);
  }
  if (changes != nullptr) *changes = rows;
  if (tracer.On())
    tracer.Record(sql, args, std::chrono::steady_clock::now() - started, result ? rows : 0,
                  result ? nullptr : &result.error());
  return result;
}

util::Result<std::int64_t> Session::Exec(std::string_view sql, const Args& args) {
  std::int64_t changed = 0;
  if (auto st = run(sql, args, std::nullopt, &changed, true); !st) return util::Fail(st.error());
  return changed;
}

util::Result<std::int64_t> Session::QueryInt(std::string_view sql, const Args& args) {
  std::optional<std::int64_t> value;
  auto st = Query(sql, args, [&value](const Row& r) {
    if (!value) value = r.Int(0);
  });
  if (!st) return util::Fail(st.error());
  if (!value) return util::Fail(NotFound());
  return *value;
}

Database::Database(std::string name, Options options, bool privateMemory)
    : name_(std::move(name)),
      privateMemory_(privateMemory),
      tracer_(options.trace, std::move(options.traceSink)),
      pool_([this] { return Connection::Open(name_); }) {}

util::Result<std::shared_ptr<Database>> Database::Open(const std::string& name, Options options) {
  const bool priv = isPrivateMemory(name);
  std::shared_ptr<Database> db(new Database(name, std::move(options), priv));
  auto conn = Connection::Open(name);
  if (!conn) return util::Fail(conn.error());
  // SQLite opens lazily: reading the schema is what finds a file that is not a
  // database. A file it could only open read-only is refused as well, as every
  // write would fail later.
  const int rc = sqlite3_exec((*conn)->Handle(), "SELECT count(*) FROM sqlite_master", nullptr,
                              nullptr, nullptr);
  if (rc != SQLITE_OK) return util::Fail(SqliteError((*conn)->Handle(), rc));
  if (sqlite3_db_readonly((*conn)->Handle(), "main") == 1)
    return util::Fail(sqlite3_errstr(SQLITE_READONLY), util::ErrorKind::kDatabase);
  if (priv) db->SetPoolLimits(1, 1, Clock::duration::zero());
  // The file SQLite itself resolved; empty for in-memory and temporary databases.
  if (const char* file = sqlite3_db_filename((*conn)->Handle(), "main"); file && *file)
    db->versionFd_ = ::open(file, O_RDONLY | O_CLOEXEC);
  db->pool_.Adopt(std::move(*conn));
  return db;
}

Database::~Database() {
  if (versionFd_ >= 0) ::close(versionFd_);
}

std::optional<std::uint32_t> Database::DataVersion() const {
  if (versionFd_ < 0) return std::nullopt;
  // Header: magic text, then at 18 and 19 the write and read versions (1:
  // rollback journal; 2: write-ahead log, which does not keep the counter), and
  // the big-endian change counter at 24.
  unsigned char h[28];
  if (::pread(versionFd_, h, sizeof h, 0) != static_cast<ssize_t>(sizeof h)) return std::nullopt;
  if (std::memcmp(h, "SQLite format 3", 16) != 0 || h[18] != 1 || h[19] != 1) return std::nullopt;
  return static_cast<std::uint32_t>(h[24]) << 24 | static_cast<std::uint32_t>(h[25]) << 16 |
         static_cast<std::uint32_t>(h[26]) << 8 | static_cast<std::uint32_t>(h[27]);
}

void Database::SetPoolLimits(int maxIdle, int maxOpen, Clock::duration maxLifetime) {
  if (privateMemory_) {
    maxIdle = 1;
    maxOpen = 1;
    maxLifetime = Clock::duration::zero();
  }
  pool_.SetMaxIdleConns(maxIdle);
  pool_.SetMaxOpenConns(maxOpen);
  pool_.SetConnMaxLifetime(maxLifetime);
}

util::Status Database::run(const util::Ctx& ctx, Mode mode, FnRef<util::Status(Session&)> fn) {
  if (auto err = ctx.Err()) return util::Fail(*err);
  auto lease = pool_.Acquire(ctx);
  if (!lease) return util::Fail(lease.error());
  Session s(*this, **lease, ctx);
  if (mode == Mode::kNone) return fn(s);

  // For writes, taking the write lock up front lets the busy timeout arbitrate
  // between writers instead of failing one of them on lock upgrade.
  const char* begin = mode == Mode::kWrite ? "BEGIN IMMEDIATE" : "BEGIN";
  if (auto st = s.run(begin, {}, std::nullopt, nullptr, true); !st) return st;
  util::Status result = fn(s);
  if (result) {
    if (auto err = ctx.Err()) result = util::Fail(*err);
  }
  if (result) {
    // Neither the commit nor a rollback is ever interrupted.
    if (auto st = s.run("COMMIT", {}, std::nullopt, nullptr, false); st)
      return util::Ok();
    else
      result = st;
  }
  // An interrupted write may already have rolled the transaction back.
  if ((*lease)->InTransaction()) {
    if (!s.run("ROLLBACK", {}, std::nullopt, nullptr, false)) lease->Discard();
  }
  return result;
}

}  // namespace db
