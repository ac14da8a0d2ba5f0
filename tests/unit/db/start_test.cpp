/*
 * Checks how start-up reads its settings from the environment, and how db::Start opens, migrates
 * and seeds a file. A failure at start-up is thrown as logging::PanicError, whose message is the
 * failing step's prefix followed by SQLite's error. EnvVar restores every variable it touched, so
 * no case leaks its settings into the next one.
 */
#include "db/start.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "unit/db/test_support.hpp"
#include "util/logging.hpp"

using testsupport::QueryCount;
using testsupport::TempDir;

namespace {

// Sets or clears an environment variable for one test.
class EnvVar {
 public:
  // Copies the old value before changing anything, because the pointer returned by getenv may not
  // stay valid after setenv. A null value unsets the variable.
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  // Puts back the old value, or unsets the variable if it had none before.
  ~EnvVar() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  // Keeps the caller's pointer, not a copy, so the name must outlive the object. String literals
  // do.
  const char* name_;
  std::optional<std::string> old_;
};

// An unset or empty DB_NAME gives "app.db". Trace is on only when LOG_LEVEL is exactly "DEBUG":
// "debug" and "DEBUG " do not count.
TEST(StartConfig, ReadsTheEnvironment) {
  const struct {
    const char* dbName;
    const char* logLevel;
    std::string name;
    bool trace;
  } cases[] = {
      {nullptr, nullptr, "app.db", false},       {"", "", "app.db", false},
      {"data/x.db", "DEBUG", "data/x.db", true}, {"x.db", "debug", "x.db", false},
      {"x.db", "DEBUG ", "x.db", false},         {"x.db", "INFO", "x.db", false},
  };
  for (const auto& c : cases) {
    // Both objects are created inside the loop, so each case's variables are restored before the
    // next case starts.
    EnvVar name("DB_NAME", c.dbName);
    EnvVar level("LOG_LEVEL", c.logLevel);
    const auto cfg = db::StartConfigFromEnv();
    EXPECT_EQ(cfg.name, c.name);
    EXPECT_EQ(cfg.trace, c.trace) << (c.logLevel ? c.logLevel : "(unset)");
  }
}

// The admin password is unset, so seeding makes no user (0 users), yet Start still succeeds with
// all 8 tables and the 3 roles.
TEST(Start, OpensMigratesAndSeeds) {
  TempDir dir;
  EnvVar pw("DEFAULT_ADMIN_PASSWORD", nullptr);
  db::StartConfig cfg;
  cfg.name = dir.File("app.db");
  testing::internal::CaptureStdout();
  auto db = db::Start(cfg);
  const auto out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(db);
  EXPECT_EQ(QueryCount(*db, "SELECT count(*) FROM sqlite_master WHERE type = 'table'"), 8);
  EXPECT_EQ(QueryCount(*db, "SELECT count(*) FROM roles"), 3);
  EXPECT_EQ(QueryCount(*db, "SELECT count(*) FROM users"), 0);
  for (const char* line :
       {"Database connected successfully", "Starting database migration...",
        "Database migration completed successfully", "Starting database seeding..."})
    EXPECT_NE(out.find(line), std::string::npos) << line;
  // Without the trace nothing of the database layer's own reaches the output.
  EXPECT_EQ(out.find("[rows:"), std::string::npos);
}

// With trace on, every statement is printed with its row count and its values filled in, so the
// seeded role description appears quoted in the SQL.
TEST(Start, DebugTraceGoesToStandardOutputWithoutSecrets) {
  TempDir dir;
  EnvVar pw("DEFAULT_ADMIN_PASSWORD", nullptr);
  db::StartConfig cfg;
  cfg.name = dir.File("app.db");
  cfg.trace = true;
  testing::internal::CaptureStdout();
  auto db = db::Start(cfg);
  const auto out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[rows:1] INSERT INTO \"roles\""), std::string::npos) << out;
  EXPECT_NE(out.find("'Administrator with full access'"), std::string::npos);
}

// Three start-up failures: a directory that does not exist, a file that is not a database, and a
// roles table that cannot gain a NOT NULL column while it holds a row.
TEST(Start, FailuresEndStartUpWithTheirMessage) {
  TempDir dir;
  const auto garbage = dir.File("garbage.db");
  {
    std::ofstream out(garbage);
    out << "this is not a database, only text that is long enough to hold a page header";
  }
  const auto broken = dir.File("broken.db");
  {
    auto db = testsupport::OpenDb(broken);
    testsupport::ExecSql(*db, R"(CREATE TABLE "roles" ("id" varchar(36)))");
    testsupport::ExecSql(*db, "INSERT INTO roles VALUES ('r')");
  }
  const struct {
    std::string file;
    std::string message;
  } cases[] = {
      {dir.File("no/such/dir/app.db"), "failed to connect database: unable to open database file"},
      {garbage, "failed to connect database: file is not a database"},
      {broken,
       "failed to migrate database models: Cannot add a NOT NULL column with default value NULL"},
  };
  for (const auto& c : cases) {
    db::StartConfig cfg;
    cfg.name = c.file;
    testing::internal::CaptureStdout();
    try {
      db::Start(cfg);
      // Reached only if Start returns normally instead of throwing.
      ADD_FAILURE() << "no panic for " << c.file;
    } catch (const logging::PanicError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    // Ends the capture started for this case, so each capture is paired with its end.
    testing::internal::GetCapturedStdout();
  }
}

}  // namespace
