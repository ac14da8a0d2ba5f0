/*
 * Gives the database tests a throwaway directory, plus helpers that open a database inside it,
 * migrate its schema, and run single statements or queries. Each helper turns a failed status into
 * a std::runtime_error carrying the SQL or the error message, so a test stops at the call that
 * went wrong. TempDir should be declared before any database opened from its File paths, because
 * its destructor deletes the whole directory. ExecElsewhere uses its own raw sqlite3 connection,
 * so its writes reach the file the way another process's would.
 */
#pragma once

// Shared by the database and repository tests: a fresh directory per test and a
// database file inside it.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "db/database.hpp"
#include "db/migrate.hpp"

namespace testsupport {

class TempDir {
 public:
  // The directory name gets a unique suffix for each instance, so tests running at the same time
  // never share files.
  TempDir() {
    // mkdtemp replaces the trailing XXXXXX in place, so the template must be a writable buffer;
    // after the call the string holds the created path.
    std::string tmpl = (std::filesystem::temp_directory_path() / "trellis-db-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    // Owner permissions are added first so remove_all can descend into a directory a test has made
    // unreadable or unwritable. The error_code overloads keep the destructor from throwing.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  // Copying is deleted because two copies would both delete the same directory.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline db::DatabasePtr OpenDb(const std::string& file, db::Options options = {}) {
  auto db = db::Database::Open(file, std::move(options));
  if (!db) throw std::runtime_error("open failed: " + db.error().message);
  (*db)->SetPoolLimits(10, 100, std::chrono::hours(1));
  return *db;
}

inline db::DatabasePtr OpenMigrated(const std::string& file, db::Options options = {}) {
  auto db = OpenDb(file, std::move(options));
  if (auto st = db::MigrateSchema(*db); !st)
    throw std::runtime_error("migrate failed: " + st.error().message);
  return db;
}

// Runs one statement outside any repository, for setting up and inspecting.
inline std::int64_t ExecSql(db::Database& db, const std::string& sql, db::Args args = {}) {
  // Captured by reference so the row count can leave the Run callback, whose own return value is
  // only a status.
  std::int64_t n = -1;
  auto st = db.Run(util::Ctx(), [&](db::Session& s) -> util::Status {
    auto r = s.Exec(sql, args);
    if (!r) return util::Fail(r.error());
    n = *r;
    return util::Ok();
  });
  if (!st) throw std::runtime_error(sql + ": " + st.error().message);
  return n;
}

inline std::int64_t QueryCount(db::Database& db, const std::string& sql, db::Args args = {}) {
  std::int64_t n = -1;
  auto st = db.Run(util::Ctx(), [&](db::Session& s) -> util::Status {
    auto r = s.QueryInt(sql, args);
    if (!r) return util::Fail(r.error());
    n = *r;
    return util::Ok();
  });
  if (!st) throw std::runtime_error(sql + ": " + st.error().message);
  return n;
}

// Runs SQL on a connection of its own, as another process would.
inline void ExecElsewhere(const std::string& file, const std::string& sql) {
  sqlite3* h = nullptr;
  const int rc = sqlite3_open(file.c_str(), &h);
  char* err = nullptr;
  // When open fails, its code stands in for the exec result, so one check below covers both
  // failures. The handle is closed either way.
  const int run = rc == SQLITE_OK ? sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &err) : rc;
  // SQLite's own message from exec is preferred, with the generic text for the result code as
  // fallback. It is copied into a string before sqlite3_free releases err.
  const std::string why = err ? err : sqlite3_errstr(run);
  sqlite3_free(err);
  sqlite3_close(h);
  if (run != SQLITE_OK) throw std::runtime_error(sql + ": " + why);
}

inline std::vector<std::string> QueryTexts(db::Database& db, const std::string& sql,
                                           db::Args args = {}) {
  std::vector<std::string> out;
  auto st = db.Run(util::Ctx(), [&](db::Session& s) {
    // Only column 0 of each row is read, as text, in the order the query returns rows.
    return s.Query(sql, args, [&out](const db::Row& r) { out.push_back(r.Text(0)); });
  });
  if (!st) throw std::runtime_error(sql + ": " + st.error().message);
  return out;
}

}  // namespace testsupport
