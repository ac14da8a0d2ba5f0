/*
 * Exercises the SQLite-backed database layer from outside, with every test working on files in a
 * temporary directory. Work runs through Run and Transaction, which hand a Session to a callback,
 * while the testsupport helpers execute and count rows around it. The tests cover the data version
 * read from the file header, open failures, byte-exact storage, argument and constraint errors,
 * and the per-connection prepared-statement cache. They also cover rollback when a callback fails,
 * interruption by deadline or cancellation, and the connection pool's limits, hand-over, lifetime
 * and concurrency.
 */
#include "db/database.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "unit/db/test_support.hpp"

using namespace std::chrono_literals;
using testsupport::ExecElsewhere;
using testsupport::ExecSql;
using testsupport::QueryCount;
using testsupport::TempDir;

namespace {

// A query that runs for a long time (a large recursive count) unless interrupted.
constexpr const char* kLongQuery =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 2000000000) "
    "SELECT count(*) FROM c";

// The version must change after each committed write, including one made through another
// connection, and must stay the same across reads. It is nullopt while the file has no header and
// again once the file is in WAL mode.
TEST(DataVersion, ChangesWithEveryCommittedWriteFromAnyConnection) {
  TempDir dir;
  const auto file = dir.File("app.db");
  auto db = testsupport::OpenDb(file);
  EXPECT_EQ(db->DataVersion(), std::nullopt) << "a new file has no header yet";
  ExecSql(*db, "CREATE TABLE t (x)");
  const auto created = db->DataVersion();
  ASSERT_TRUE(created);
  EXPECT_EQ(QueryCount(*db, "SELECT count(*) FROM t"), 0);
  EXPECT_EQ(db->DataVersion(), created) << "reads change nothing";

  ExecSql(*db, "INSERT INTO t VALUES (1)");
  const auto written = db->DataVersion();
  ASSERT_TRUE(written);
  EXPECT_NE(*written, *created);

  // The write goes through a separate connection, so this checks that the header is read afresh
  // rather than tracked per connection.
  ExecElsewhere(file, "INSERT INTO t VALUES (2)");
  const auto elsewhere = db->DataVersion();
  ASSERT_TRUE(elsewhere);
  EXPECT_NE(*elsewhere, *written);

  // A write-ahead log keeps no counter in the file.
  ExecElsewhere(file, "PRAGMA journal_mode=WAL");
  EXPECT_EQ(db->DataVersion(), std::nullopt);
}

// An in-memory database has no file header to read a version from.
TEST(DataVersion, InMemoryDatabasesHaveNone) {
  auto db = testsupport::OpenDb(":memory:");
  ExecSql(*db, "CREATE TABLE t (x)");
  EXPECT_EQ(db->DataVersion(), std::nullopt);
}

TEST(DatabaseOpen, CreatesMissingFile) {
  TempDir dir;
  const auto file = dir.File("new.db");
  auto db = db::Database::Open(file);
  ASSERT_TRUE(db) << db.error().message;
  EXPECT_TRUE(std::filesystem::exists(file));
}

// The expected messages are SQLite's own texts, passed through unchanged.
TEST(DatabaseOpen, RefusesUnusableFiles) {
  TempDir dir;
  const auto garbage = dir.File("garbage.db");
  {
    std::ofstream out(garbage);
    // 4096 bytes of 'x' fill a file whose header SQLite does not recognise.
    out << std::string(4096, 'x');
  }
  const auto readOnly = dir.File("readonly.db");
  // The read-only file is first created as a valid database. Its later "attempt to write" error
  // shows that Open writes to the file while opening.
  ASSERT_TRUE(db::Database::Open(readOnly));
  ::chmod(readOnly.c_str(), 0444);
  const bool root = ::geteuid() == 0;  // root writes through file permissions

  const struct {
    std::string file;
    std::string message;
  } cases[] = {
      {garbage, "file is not a database"},
      {dir.File("missing/dir/app.db"), "unable to open database file"},
      {readOnly, "attempt to write a readonly database"},
  };
  for (const auto& c : cases) {
    // Root writes through file permissions, so the read-only case cannot fail and is skipped.
    if (root && c.file == readOnly) continue;
    auto db = db::Database::Open(c.file);
    ASSERT_FALSE(db) << c.file;
    EXPECT_EQ(db.error().message, c.message) << c.file;
  }
}

TEST(Session, StoresAnyBytesUnchanged) {
  TempDir dir;
  auto db = testsupport::OpenDb(dir.File("t.db"));
  ExecSql(*db, "CREATE TABLE t (v text)");
  // An embedded NUL, invalid UTF-8, a 10 MiB text, an empty text, and quotes with a question mark
  // all stored through a bound argument; the question mark inside the value is not a parameter.
  const std::string values[] = {
      std::string("a\0b", 3), std::string("\xff\xfe\xc3(", 4), std::string(10 * 1024 * 1024, 'z'),
      std::string(),          "O'Reilly \"quoted\" ? marker",
  };
  for (const auto& v : values) {
    ExecSql(*db, "DELETE FROM t");
    ExecSql(*db, "INSERT INTO t (v) VALUES (?)", {db::Value::Text(v)});
    auto back = testsupport::QueryTexts(*db, "SELECT v FROM t");
    ASSERT_EQ(back.size(), 1u);
    // Comparing with EXPECT_TRUE keeps a failure from printing the 10 MiB value, as EXPECT_EQ
    // would.
    EXPECT_TRUE(back[0] == v) << "size " << v.size();
  }
}

TEST(Session, ReportsWrongArgumentCountAndSqlErrors) {
  TempDir dir;
  auto db = testsupport::OpenDb(dir.File("t.db"));
  auto st = db->Run(util::Ctx(), [](db::Session& s) -> util::Status {
    auto r = s.Exec("SELECT ?", {});
    if (!r) return util::Fail(r.error());
    return util::Ok();
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "statement expects 1 arguments, got 0");

  st = db->Run(util::Ctx(), [](db::Session& s) -> util::Status {
    auto r = s.Exec("SELEC 1");
    if (!r) return util::Fail(r.error());
    return util::Ok();
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind, util::ErrorKind::kDatabase);
  EXPECT_NE(st.error().message.find("syntax error"), std::string::npos);
}

// Exec returns only that statement's changes, not a running total for the connection. Three rows
// are inserted, the update matches values 1 and 2, and both the index creation and the delete of a
// missing value give 0.
TEST(Session, ExecCountsOnlyItsOwnChanges) {
  TempDir dir;
  auto db = testsupport::OpenDb(dir.File("t.db"));
  ExecSql(*db, "CREATE TABLE t (v integer)");
  EXPECT_EQ(ExecSql(*db, "INSERT INTO t VALUES (1), (2), (3)"), 3);
  EXPECT_EQ(ExecSql(*db, "UPDATE t SET v = v + 10 WHERE v < 3"), 2);
  EXPECT_EQ(ExecSql(*db, "CREATE INDEX i ON t(v)"), 0);
  EXPECT_EQ(ExecSql(*db, "DELETE FROM t WHERE v = 99"), 0);
}

// A unique violation becomes kConflict, with SQLite's message kept as is.
TEST(Session, UniqueViolationIsAConflict) {
  TempDir dir;
  auto db = testsupport::OpenDb(dir.File("t.db"));
  ExecSql(*db, "CREATE TABLE t (v text UNIQUE)");
  ExecSql(*db, "INSERT INTO t VALUES ('a')");
  auto st = db->Run(util::Ctx(), [](db::Session& s) -> util::Status {
    auto r = s.Exec("INSERT INTO t VALUES ('a')");
    if (!r) return util::Fail(r.error());
    return util::Ok();
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind, util::ErrorKind::kConflict);
  EXPECT_EQ(st.error().message, "UNIQUE constraint failed: t.v");
}

// The inner query uses the same SQL text while the outer one is still stepping, so it must get its
// own statement, or the outer cursor would be reset. Each pair is v*10 plus the inner value; outer
// 2 with inner 3 gives 23, nine pairs in all.
TEST(Session, NestedQueryWithSameStatementGetsItsOwn) {
  TempDir dir;
  auto db = testsupport::OpenDb(dir.File("t.db"));
  ExecSql(*db, "CREATE TABLE t (v integer)");
  for (int i = 1; i <= 3; ++i) ExecSql(*db, "INSERT INTO t VALUES (?)", {db::Value::Int(i)});
  std::vector<std::int64_t> pairs;
  auto st = db->Run(util::Ctx(), [&](db::Session& s) {
    return s.Query("SELECT v FROM t ORDER BY v", {}, [&](const db::Row& outer) -> util::Status {
      const auto v = outer.Int(0);
      return s.Query("SELECT v FROM t ORDER BY v", {},
                     [&](const db::Row& inner) { pairs.push_back(v * 10 + inner.Int(0)); });
    });
  });
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(pairs, (std::vector<std::int64_t>{11, 12, 13, 21, 22, 23, 31, 32, 33}));
}

// Once the first handle goes out of scope it returns to the cache, and the next Prepare of the
// same text gets that same statement back.
TEST(Connection, CachesPreparedStatements) {
  TempDir dir;
  auto conn = db::Connection::Open(dir.File("t.db"));
  ASSERT_TRUE(conn);
  sqlite3_stmt* first = nullptr;
  {
    auto s = (*conn)->Prepare("SELECT 1");
    ASSERT_TRUE(s);
    first = s->Get();
  }
  auto again = (*conn)->Prepare("SELECT 1");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Get(), first);
  // The same text while the cached one is lent out is a separate statement.
  auto second = (*conn)->Prepare("SELECT 1");
  ASSERT_TRUE(second);
  EXPECT_NE(second->Get(), first);
  EXPECT_EQ((*conn)->CachedStatements(), 1u);
}

// Preparing kStatementCacheSize + 50 distinct texts must leave exactly kStatementCacheSize entries
// in the cache.
TEST(Connection, CacheStaysBounded) {
  TempDir dir;
  auto conn = db::Connection::Open(dir.File("t.db"));
  ASSERT_TRUE(conn);
  for (std::size_t i = 0; i < db::Connection::kStatementCacheSize + 50; ++i)
    ASSERT_TRUE((*conn)->Prepare("SELECT " + std::to_string(i)));
  EXPECT_EQ((*conn)->CachedStatements(), db::Connection::kStatementCacheSize);
}

// The callback's error is returned unchanged and undoes the insert made before it.
TEST(Transaction, HookStyleErrorRollsEverythingBack) {
  TempDir dir;
  auto db = testsupport::OpenDb(dir.File("t.db"));
  ExecSql(*db, "CREATE TABLE t (v integer)");
  auto st = db->Transaction(util::Ctx(), [](db::Session& s) -> util::Status {
    if (auto r = s.Exec("INSERT INTO t VALUES (1)"); !r) return util::Fail(r.error());
    return util::Fail("refused by hook", util::ErrorKind::kValidation);
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "refused by hook");
  EXPECT_EQ(QueryCount(*db, "SELECT count(*) FROM t"), 0);
  // The connection went back clean: a later transaction commits normally.
  ASSERT_TRUE(db->Transaction(util::Ctx(), [](db::Session& s) -> util::Status {
    if (auto r = s.Exec("INSERT INTO t VALUES (2)"); !r) return util::Fail(r.error());
    return util::Ok();
  }));
  EXPECT_EQ(QueryCount(*db, "SELECT count(*) FROM t"), 1);
}

// A deadline already in the past refuses the transaction before the callback runs.
TEST(Deadline, WorkAfterTheDeadlineDoesNotStart) {
  TempDir dir;
  auto db = testsupport::OpenDb(dir.File("t.db"));
  ExecSql(*db, "CREATE TABLE t (v integer)");
  const util::Ctx past = util::Ctx().WithDeadline(util::Ctx::Clock::now() - 1s);
  bool ran = false;
  auto st = db->Transaction(past, [&](db::Session&) {
    ran = true;
    return util::Ok();
  });
  ASSERT_FALSE(st);
  EXPECT_FALSE(ran);
  EXPECT_EQ(st.error().kind, util::ErrorKind::kDeadline);
  EXPECT_EQ(st.error().message, "context deadline exceeded");

  // Cancelling the child ends the work with "context canceled" even though its 1 h timeout has not
  // expired, and no row is written.
  const util::Ctx cancelled;
  auto child = cancelled.WithTimeout(1h);
  child.Cancel();
  st = db->Run(child, [](db::Session& s) -> util::Status {
    auto r = s.Exec("INSERT INTO t VALUES (1)");
    if (!r) return util::Fail(r.error());
    return util::Ok();
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "context canceled");
  EXPECT_EQ(QueryCount(*db, "SELECT count(*) FROM t"), 0);
}

// The long query is cut off after about 100 ms. The insert made earlier in the same transaction is
// rolled back, and the pool reports no connection left in use.
TEST(Deadline, RunningQueryIsInterruptedAndTransactionRolledBack) {
  TempDir dir;
  auto db = testsupport::OpenDb(dir.File("t.db"));
  ExecSql(*db, "CREATE TABLE t (v integer)");
  const util::Ctx ctx = util::Ctx().WithTimeout(100ms);
  auto st = db->Transaction(ctx, [](db::Session& s) -> util::Status {
    if (auto r = s.Exec("INSERT INTO t VALUES (1)"); !r) return util::Fail(r.error());
    auto n = s.QueryInt(kLongQuery);
    if (!n) return util::Fail(n.error());
    return util::Ok();
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind, util::ErrorKind::kDeadline);
  EXPECT_EQ(st.error().message, "context deadline exceeded");
  EXPECT_EQ(QueryCount(*db, "SELECT count(*) FROM t"), 0);
  // Every connection is usable again.
  EXPECT_EQ(db->ConnectionPool().GetStats().inUse, 0);
  ExecSql(*db, "INSERT INTO t VALUES (2)");
  EXPECT_EQ(QueryCount(*db, "SELECT count(*) FROM t"), 1);
}

// One INSERT stopped partway leaves only the row that existed before it, so the count stays at 1.
TEST(Deadline, InterruptedWriteLeavesNoPartialRows) {
  TempDir dir;
  auto db = testsupport::OpenDb(dir.File("t.db"));
  ExecSql(*db, "CREATE TABLE t (v integer)");
  ExecSql(*db, "INSERT INTO t VALUES (0)");
  const util::Ctx ctx = util::Ctx().WithTimeout(50ms);
  auto st = db->Transaction(ctx, [](db::Session& s) -> util::Status {
    auto r = s.Exec(
        "INSERT INTO t WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
        "WHERE x < 2000000000) SELECT x FROM c");
    if (!r) return util::Fail(r.error());
    return util::Ok();
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind, util::ErrorKind::kDeadline);
  EXPECT_EQ(QueryCount(*db, "SELECT count(*) FROM t"), 1);
}

TEST(Pool, KeepsLimitsAndHandsBackConnections) {
  TempDir dir;
  auto db = testsupport::OpenDb(dir.File("t.db"));
  auto& pool = db->ConnectionPool();
  pool.SetMaxOpenConns(2);
  pool.SetMaxIdleConns(1);
  {
    auto a = pool.Acquire(util::Ctx());
    auto b = pool.Acquire(util::Ctx());
    ASSERT_TRUE(a && b);
    // Two acquisitions fill the maximum of two open connections.
    EXPECT_EQ(pool.GetStats().open, 2);
    // A third waits; with a short deadline it gives up with the deadline error.
    auto c = pool.Acquire(util::Ctx().WithTimeout(30ms));
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().kind, util::ErrorKind::kDeadline);
  }
  // Of the two given back, one is kept idle and one closed.
  EXPECT_EQ(pool.GetStats().open, 1);
  EXPECT_EQ(pool.GetStats().idle, 1);
}

// With one connection allowed, the second Acquire waits until the other thread releases the first
// connection after 30 ms, well inside its 10 s deadline.
TEST(Pool, WaiterGetsTheConnectionGivenBack) {
  TempDir dir;
  auto db = testsupport::OpenDb(dir.File("t.db"));
  auto& pool = db->ConnectionPool();
  pool.SetMaxOpenConns(1);
  auto held = pool.Acquire(util::Ctx());
  ASSERT_TRUE(held);
  std::thread giver([&held] {
    std::this_thread::sleep_for(30ms);
    held->Release();
  });
  auto next = pool.Acquire(util::Ctx().WithTimeout(10s));
  giver.join();
  EXPECT_TRUE(next);
}

// With a 300 ms lifetime and one open connection, the query after a 600 ms sleep must run on a new
// connection, where the temporary marker table does not exist.
TEST(Pool, ExpiredConnectionsAreReplaced) {
  TempDir dir;
  auto db = testsupport::OpenDb(dir.File("t.db"));
  auto& pool = db->ConnectionPool();
  pool.SetMaxOpenConns(1);
  pool.SetConnMaxLifetime(300ms);
  // A temporary table lives in its connection only: it marks the connection.
  ExecSql(*db, "CREATE TEMP TABLE marker (v integer)");
  EXPECT_EQ(QueryCount(*db, "SELECT count(*) FROM sqlite_temp_master WHERE name = 'marker'"), 1);
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(QueryCount(*db, "SELECT count(*) FROM sqlite_temp_master WHERE name = 'marker'"), 0);
}

// 8 threads each commit 10 single-row transactions. All 80 must succeed and land, with no more
// than 10 connections open at the end.
TEST(Pool, ManyThreadsWriteConcurrently) {
  TempDir dir;
  auto db = testsupport::OpenDb(dir.File("t.db"));
  ExecSql(*db, "CREATE TABLE t (v integer)");
  constexpr int kThreads = 8, kEach = 10;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto st = db->Transaction(util::Ctx(), [&](db::Session& s) -> util::Status {
          auto r = s.Exec("INSERT INTO t VALUES (?)", {db::Value::Int(t * 1000 + i)});
          if (!r) return util::Fail(r.error());
          return util::Ok();
        });
        if (!st) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(QueryCount(*db, "SELECT count(*) FROM t"), kThreads * kEach);
  EXPECT_LE(db->ConnectionPool().GetStats().open, 10);
}

// Each SQLite connection to ":memory:" opens its own separate database, so the table is still seen
// only if the pool keeps using the one connection, despite the limits and the 1 ms duration set
// here.
TEST(Pool, PrivateMemoryDatabaseKeepsOneConnection) {
  auto db = db::Database::Open(":memory:");
  ASSERT_TRUE(db);
  (*db)->SetPoolLimits(10, 100, 1ms);
  ExecSql(**db, "CREATE TABLE t (v integer)");
  std::this_thread::sleep_for(5ms);
  ExecSql(**db, "INSERT INTO t VALUES (1)");
  EXPECT_EQ(QueryCount(**db, "SELECT count(*) FROM t"), 1);
}

}  // namespace
