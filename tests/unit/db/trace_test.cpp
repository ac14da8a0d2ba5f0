/*
 * Tests the SQL trace output. ExpandSql inlines bound arguments into literal SQL, and the Tracer
 * formats each line with its duration, row count, slow mark and any error, and writes nothing when
 * switched off. An end-to-end case runs through a migrated database and checks that values marked
 * secret come out as '***' in every traced statement.
 */
#include "db/trace.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "db/orm.hpp"
#include "unit/db/test_support.hpp"

using namespace std::chrono_literals;

namespace {

TEST(ExpandSql, FillsMarkersWithLiterals) {
  const struct {
    const char* sql;
    db::Args args;
    const char* want;
  } cases[] = {
      {"SELECT ?", {db::Value::Int(42)}, "SELECT 42"},
      {"SELECT ?, ?", {db::Value::Text("it's"), db::Value::Null()}, "SELECT 'it''s', NULL"},
      {"SELECT ?", {db::Value::Real(1.5)}, "SELECT 1.5"},
      {"SELECT ?", {db::Value::Bool(true)}, "SELECT 1"},
      {"SELECT '?', \"a?\", ?", {db::Value::Text("x")}, "SELECT '?', \"a?\", 'x'"},
      {"UPDATE t SET h = ? WHERE id = ?",
       {db::Value::Secret("$2a$12$abcdefghijklmnopqrstuv"), db::Value::Text("id-1")},
       "UPDATE t SET h = '***' WHERE id = 'id-1'"},
      {"SELECT ?, ?", {db::Value::Int(1)}, "SELECT 1, ?"},
  };
  // The cases cover: quotes doubled inside text, NULL, reals, booleans as 1, markers inside quoted
  // strings or identifiers left alone, Secret values masked, and a surplus marker with no argument
  // kept as a bare ?.
  for (const auto& c : cases) EXPECT_EQ(db::ExpandSql(c.sql, c.args), c.want) << c.sql;
}

TEST(Tracer, EntryCarriesTimeRowsSlowMarkAndError) {
  std::vector<std::string> lines;
  db::Tracer tracer(true, [&lines](std::string_view l) { lines.emplace_back(l); });
  // 1500us prints as 1.500ms with three decimals. The 250ms entry reaches the 200ms threshold, so
  // the second line is expected to carry the SLOW mark.
  tracer.Record("SELECT ?", {db::Value::Int(1)}, 1500us, 3, nullptr);
  tracer.Record("SELECT 2", {}, 250ms, 1, nullptr);
  const util::Error err("no such table: x", util::ErrorKind::kDatabase);
  tracer.Record("SELECT * FROM x", {}, 10us, 0, &err);
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& l : lines) {
    // Every entry, including the error one, starts with a bracketed field and ends in a newline.
    EXPECT_EQ(l.front(), '[');
    EXPECT_EQ(l.back(), '\n');
  }
  EXPECT_NE(lines[0].find("[1.500ms] [rows:3] SELECT 1\n"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find("SLOW"), std::string::npos);
  EXPECT_NE(lines[1].find("[SLOW SQL >= 200ms] [250.000ms] [rows:1] SELECT 2"), std::string::npos)
      << lines[1];
  EXPECT_NE(lines[2].find("[error: no such table: x]"), std::string::npos) << lines[2];
}

TEST(Tracer, OffWritesNothing) {
  int calls = 0;
  db::Tracer tracer(false, [&calls](std::string_view) { ++calls; });
  tracer.Record("SELECT 1", {}, 1ms, 1, nullptr);
  EXPECT_EQ(calls, 0);
}

TEST(Tracer, SecretColumnsNeverAppear) {
  testsupport::TempDir dir;
  // The sink may be called from whichever thread runs a statement, so appending is guarded by a
  // mutex.
  std::mutex mu;
  std::string all;
  db::Options opts;
  opts.trace = true;
  opts.traceSink = [&](std::string_view l) {
    std::lock_guard lock(mu);
    all += l;
  };
  auto db = testsupport::OpenMigrated(dir.File("t.db"), opts);

  model::User u;
  u.Email = "trace@example.com";
  u.Username = "tracer";
  u.Name = "Trace User";
  u.PasswordHash = "$2a$04$SECRETHASHSECRETHASHSECRETHASHSECRETHASHSECRETHASHSECRE";
  u.PasswordResetToken = "reset-token-SECRET";
  u.EmailVerificationToken = "verify-token-SECRET";
  u.TwoFactorSecret = "totp-SECRET";
  // Both an insert and an update run, so both statement shapes that write the secret user fields
  // get traced.
  ASSERT_TRUE(db->Transaction(util::Ctx(), [&](db::Session& s) {
    if (auto st = db::Insert(s, u); !st) return st;
    return db::Update(s, u);
  }));
  model::SystemConfig c;
  c.Key = "mail.password";
  c.Value = "config-SECRET";
  c.DefaultValue = "default-SECRET";
  c.Category = "mail";
  c.DataType = "string";
  // The whole config row is flagged secret, so its value and its default must both be masked.
  c.IsSecret = true;
  ASSERT_TRUE(db->Transaction(util::Ctx(), [&](db::Session& s) { return db::Insert(s, c); }));

  EXPECT_NE(all.find("INSERT INTO \"users\""), std::string::npos);
  EXPECT_NE(all.find("'trace@example.com'"), std::string::npos);
  EXPECT_NE(all.find("'***'"), std::string::npos);
  // Every secret value contains SECRET, so finding none shows all were masked, while the email
  // check above shows ordinary text was not.
  EXPECT_EQ(all.find("SECRET"), std::string::npos) << all;
}

}  // namespace
