/*
 * Turns SQLite failures into typed errors, reads the current row's columns and lends prepared
 * statements from a per-connection cache. Open configures the handle and points the progress
 * handler at the new Connection, so a watched context can interrupt running work. Prepare hands
 * out a Stmt that either holds a cache entry's busy flag or owns a fresh statement. Releasing it
 * resets the cached statement and clears the flag, or finalizes the fresh one. evict drops the
 * least recently used entry that is not lent out.
 */
#include "db/sqlite.hpp"

namespace db {

util::Error SqliteError(sqlite3* db, int rc) {
  const char* text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  util::ErrorKind kind = util::ErrorKind::kDatabase;
  const int ext = db != nullptr ? sqlite3_extended_errcode(db) : rc;
  // Extended codes, switched on in Open, tell unique and primary-key violations apart from other
  // constraint failures; rc & 0xff strips the extended bits, so an interrupt raised through
  // onProgress still maps to kDeadline.
  if (ext == SQLITE_CONSTRAINT_UNIQUE || ext == SQLITE_CONSTRAINT_PRIMARYKEY)
    kind = util::ErrorKind::kConflict;
  else if ((rc & 0xff) == SQLITE_INTERRUPT)
    kind = util::ErrorKind::kDeadline;
  return util::Error(text != nullptr ? text : "unknown database error", kind);
}

std::string_view Row::Name(int i) const {
  const char* n = sqlite3_column_name(stmt_, i);
  return n != nullptr ? std::string_view(n) : std::string_view();
}

bool Row::Bool(int i) const {
  switch (sqlite3_column_type(stmt_, i)) {
    case SQLITE_NULL:
      return false;
    case SQLITE_INTEGER:
      return sqlite3_column_int64(stmt_, i) != 0;
    case SQLITE_FLOAT:
      return sqlite3_column_double(stmt_, i) != 0.0;
    default: {
      // Text written by other tools: accept the usual spellings of true.
      const auto t = TextView(i);
      return t == "1" || t == "t" || t == "T" || t == "true" || t == "TRUE" || t == "True";
    }
  }
}

std::string_view Row::TextView(int i) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
  if (p == nullptr) return {};
  // The length comes from sqlite3_column_bytes, read after the text call, so embedded NUL bytes
  // stay in the view.
  return std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)));
}

Stmt& Stmt::operator=(Stmt&& other) noexcept {
  if (this != &other) {
    release();
    stmt_ = std::exchange(other.stmt_, nullptr);
    busy_ = std::exchange(other.busy_, nullptr);
  }
  return *this;
}

void Stmt::release() {
  if (stmt_ == nullptr) return;
  if (busy_ != nullptr) {
    // A cached statement stays compiled: the reset and the cleared bindings make it ready for
    // reuse, and the cleared flag lets Prepare lend it again.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    *busy_ = false;
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  busy_ = nullptr;
}

util::Result<std::unique_ptr<Connection>> Connection::Open(const std::string& name) {
  sqlite3* db = nullptr;
  // Each connection is used by one thread at a time, so SQLite's own mutexes
  // would only cost time.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    util::Error err = db != nullptr ? SqliteError(db, rc) : SqliteError(nullptr, rc);
    sqlite3_close_v2(db);
    return util::Fail(std::move(err));
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  std::unique_ptr<Connection> conn(new Connection(db));
  // This is registered after the Connection exists because the handler receives its address; the
  // object lives on the heap, so moving the unique_ptr keeps that address valid.
  sqlite3_progress_handler(db, kProgressSteps, &Connection::onProgress, conn.get());
  return conn;
}

Connection::~Connection() {
  for (auto& e : lru_) sqlite3_finalize(e.stmt);
  sqlite3_close_v2(db_);
}

int Connection::onProgress(void* self) {
  const util::Ctx* ctx = static_cast<Connection*>(self)->watch_.load(std::memory_order_relaxed);
  // A nonzero return makes SQLite abort the running statement with SQLITE_INTERRUPT.
  return ctx != nullptr && ctx->Done() ? 1 : 0;
}

util::Result<Stmt> Connection::Prepare(std::string_view sql) {
  if (auto it = cache_.find(sql); it != cache_.end()) {
    auto entry = it->second;
    if (!entry->busy) {
      lru_.splice(lru_.begin(), lru_, entry);
      entry->busy = true;
      return Stmt(entry->stmt, &entry->busy);
    }
    sqlite3_stmt* fresh = nullptr;
    const int rc =
        sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &fresh, nullptr);
    if (rc != SQLITE_OK) return util::Fail(SqliteError(db_, rc));
    return Stmt(fresh, nullptr);
  }
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                    SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return util::Fail(SqliteError(db_, rc));
  }
  if (stmt == nullptr) return util::Fail("empty statement", util::ErrorKind::kDatabase);
  lru_.push_front(Entry{std::string(sql), stmt, true});
  cache_.emplace(lru_.front().sql, lru_.begin());
  // The new entry is busy, so eviction never removes it; when every entry is lent out, nothing is
  // removed and the cache stays above the limit.
  if (cache_.size() > kStatementCacheSize) evict();
  return Stmt(stmt, &lru_.front().busy);
}

void Connection::evict() {
  // Walks from the least recently used end toward the front; the list is never empty here because
  // Prepare has just added an entry.
  for (auto it = std::prev(lru_.end());; --it) {
    if (!it->busy) {
      sqlite3_finalize(it->stmt);
      cache_.erase(it->sql);
      lru_.erase(it);
      return;
    }
    if (it == lru_.begin()) return;
  }
}

}  // namespace db
