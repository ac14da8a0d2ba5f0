/*
 * Checks what db::MigrateSchema leaves in a SQLite file. It covers a fresh file, a second run, the
 * declared column defaults, an older file that is missing columns, indexes, a unique constraint
 * and whole tables, and a run that fails. The helpers read sqlite_master into maps keyed by name,
 * and each map is compared whole against the hand-written expectations, so an extra, missing or
 * differently spelled table or index fails the test. schemaText flattens every schema entry into
 * one sorted text, so a before-and-after comparison catches any change at all.
 */
#include "db/migrate.hpp"

#include <gtest/gtest.h>

#include <map>

#include "unit/db/test_support.hpp"

using testsupport::ExecSql;
using testsupport::QueryCount;
using testsupport::QueryTexts;
using testsupport::TempDir;

namespace {

// The schema as the database file must hold it, written out by hand.
const std::map<std::string, std::string> kExpectedTables = {
    {"users", R"(CREATE TABLE "users" ("id" varchar(36),"date_created" datetime NOT NULL,)"
              R"("date_updated" datetime NOT NULL,"email" varchar(255) NOT NULL,)"
              R"("username" varchar(100) NOT NULL,"name" varchar(255) NOT NULL,)"
              R"("password_hash" text NOT NULL,"active" numeric DEFAULT true,)"
              R"("email_verified" numeric DEFAULT false,"email_verification_token" varchar(255),)"
              R"("password_reset_token" varchar(255),"password_reset_expires" datetime,)"
              R"("last_login" datetime,"login_attempts" integer DEFAULT 0,"locked_until" datetime,)"
              R"("two_factor_enabled" numeric DEFAULT false,"two_factor_secret" varchar(255),)"
              R"(PRIMARY KEY ("id"),CONSTRAINT "uni_users_email" UNIQUE ("email"),)"
              R"(CONSTRAINT "uni_users_username" UNIQUE ("username")))"},
    {"roles", R"(CREATE TABLE "roles" ("id" varchar(36),"date_created" datetime NOT NULL,)"
              R"("date_updated" datetime NOT NULL,"name" varchar(100) NOT NULL,"description" text,)"
              R"("active" numeric DEFAULT true,"system" numeric DEFAULT false,PRIMARY KEY ("id"),)"
              R"(CONSTRAINT "uni_roles_name" UNIQUE ("name")))"},
    {"permissions",
     R"(CREATE TABLE "permissions" ("id" varchar(36),"date_created" datetime NOT NULL,)"
     R"("date_updated" datetime NOT NULL,"name" varchar(100) NOT NULL,"description" text,)"
     R"("category" varchar(50),"active" numeric DEFAULT true,"system" numeric DEFAULT false,)"
     R"(PRIMARY KEY ("id"),CONSTRAINT "uni_permissions_name" UNIQUE ("name")))"},
    {"system_configs",
     R"(CREATE TABLE "system_configs" ("id" varchar(36),"date_created" datetime NOT NULL,)"
     R"("date_updated" datetime NOT NULL,"key" varchar(255) NOT NULL,"value" text,)"
     R"("default_value" text,"description" text,"category" varchar(100),)"
     R"("data_type" varchar(50),"is_editable" numeric DEFAULT true,)"
     R"("is_secret" numeric DEFAULT false,"date_modified" varchar(50),PRIMARY KEY ("id"),)"
     R"(CONSTRAINT "uni_system_configs_key" UNIQUE ("key")))"},
    {"audit_logs",
     R"(CREATE TABLE "audit_logs" ("id" varchar(36),"date_created" datetime NOT NULL,)"
     R"("date_updated" datetime NOT NULL,"user_id" varchar(36),)"
     R"("action" varchar(100) NOT NULL,"resource" varchar(100) NOT NULL,)"
     R"("resource_id" varchar(36),"details" text,"ip_address" varchar(45),"user_agent" text,)"
     R"("success" numeric DEFAULT true,"error_msg" text,"duration" integer,)"
     R"("session_id" varchar(255),"request_id" varchar(255),PRIMARY KEY ("id"),)"
     R"(CONSTRAINT "fk_users_audit_logs" FOREIGN KEY ("user_id") REFERENCES "users"("id")))"},
    {"security_events",
     R"(CREATE TABLE "security_events" ("id" varchar(36),"date_created" datetime NOT NULL,)"
     R"("date_updated" datetime NOT NULL,"event_type" varchar(100) NOT NULL,)"
     R"("severity" varchar(20) NOT NULL,"user_id" varchar(36),"ip_address" varchar(45),)"
     R"("user_agent" text,"resource" varchar(100),"action" varchar(100),"success" numeric,)"
     R"("blocked" numeric DEFAULT false,"message" text,"details" text,)"
     R"("session_id" varchar(255),"request_id" varchar(255),"country_code" varchar(2),)"
     R"("city" varchar(100),"resolved" numeric DEFAULT false,"resolved_by" varchar(36),)"
     R"("resolved_at" datetime,"notes" text,PRIMARY KEY ("id"),)"
     R"(CONSTRAINT "fk_security_events_user" FOREIGN KEY ("user_id") REFERENCES "users"("id"),)"
     R"(CONSTRAINT "fk_security_events_resolver" FOREIGN KEY ("resolved_by") )"
     R"(REFERENCES "users"("id")))"},
    {"user_roles",
     R"(CREATE TABLE "user_roles" ("user_id" varchar(36),"role_id" varchar(36),)"
     R"(PRIMARY KEY ("user_id","role_id"),)"
     R"(CONSTRAINT "fk_user_roles_user" FOREIGN KEY ("user_id") REFERENCES "users"("id"),)"
     R"(CONSTRAINT "fk_user_roles_role" FOREIGN KEY ("role_id") REFERENCES "roles"("id")))"},
    {"role_permissions",
     R"(CREATE TABLE "role_permissions" ("role_id" varchar(36),"permission_id" varchar(36),)"
     R"(PRIMARY KEY ("role_id","permission_id"),)"
     R"(CONSTRAINT "fk_role_permissions_role" FOREIGN KEY ("role_id") REFERENCES "roles"("id"),)"
     R"(CONSTRAINT "fk_role_permissions_permission" FOREIGN KEY ("permission_id") )"
     R"(REFERENCES "permissions"("id")))"},
};

// Each index here covers a single column. indexes() overwrites its map entry once per indexed
// column, so an index on several columns would show up with only the last column it returns.
const std::map<std::string, std::string> kExpectedIndexes = {
    {"idx_audit_logs_user_id", "audit_logs(user_id)"},
    {"idx_audit_logs_action", "audit_logs(action)"},
    {"idx_audit_logs_resource", "audit_logs(resource)"},
    {"idx_audit_logs_resource_id", "audit_logs(resource_id)"},
    {"idx_audit_logs_success", "audit_logs(success)"},
    {"idx_security_events_event_type", "security_events(event_type)"},
    {"idx_security_events_severity", "security_events(severity)"},
    {"idx_security_events_user_id", "security_events(user_id)"},
    {"idx_security_events_ip_address", "security_events(ip_address)"},
    {"idx_security_events_success", "security_events(success)"},
    {"idx_security_events_blocked", "security_events(blocked)"},
    {"idx_security_events_resolved", "security_events(resolved)"},
};

// Returns the stored CREATE TABLE text of every table, keyed by table name. The test compares
// these texts exactly, so quoting, spacing and column order all count, and any table SQLite adds
// on its own would also break the comparison.
std::map<std::string, std::string> tables(db::Database& db) {
  std::map<std::string, std::string> out;
  auto st = db.Run(util::Ctx(), [&](db::Session& s) {
    return s.Query("SELECT name, sql FROM sqlite_master WHERE type = 'table'", {},
                   [&](const db::Row& r) { out[r.Text(0)] = r.Text(1); });
  });
  // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions that
  // return void.
  EXPECT_TRUE(st);
  return out;
}

// Explicitly created indexes as "table(column)", by name.
std::map<std::string, std::string> indexes(db::Database& db) {
  std::map<std::string, std::string> out;
  auto st = db.Run(util::Ctx(), [&](db::Session& s) {
    return s.Query(
        "SELECT m.name, m.tbl_name, i.name FROM sqlite_master m, pragma_index_info(m.name) i "
        "WHERE m.type = 'index' AND m.sql IS NOT NULL",
        {}, [&](const db::Row& r) { out[r.Text(0)] = r.Text(1) + "(" + r.Text(2) + ")"; });
  });
  EXPECT_TRUE(st);
  return out;
}

// Writes one line per schema entry as "type name sql", ordered by type and then name, so creation
// order does not matter. ifnull is needed because automatic indexes have NULL sql, and
// concatenating NULL would turn the whole line into NULL.
std::string schemaText(db::Database& db) {
  std::string all;
  for (const auto& s : QueryTexts(db,
                                  "SELECT type || ' ' || name || ' ' || ifnull(sql, '') "
                                  "FROM sqlite_master ORDER BY type, name"))
    all += s + "\n";
  return all;
}

// Starts from a new file in a fresh directory. Both maps must match exactly, so the migration may
// create nothing beyond the listed tables and indexes.
TEST(Migrate, CreatesExactlyTheSchemaOnAnEmptyFile) {
  TempDir dir;
  auto db = testsupport::OpenMigrated(dir.File("app.db"));
  EXPECT_EQ(tables(*db), kExpectedTables);
  EXPECT_EQ(indexes(*db), kExpectedIndexes);
}

// Running the migration again must not recreate, retype or duplicate anything. Any difference in
// the stored text of tables or indexes would change schemaText.
TEST(Migrate, SecondRunChangesNothing) {
  TempDir dir;
  auto db = testsupport::OpenMigrated(dir.File("app.db"));
  const auto before = schemaText(*db);
  ASSERT_TRUE(db::MigrateSchema(*db));
  EXPECT_EQ(schemaText(*db), before);
}

// The insert gives only the NOT NULL columns, so the other four take their declared defaults.
// These are packed into one number: active 1, email_verified 0, login_attempts 0 and
// two_factor_enabled 0 give 1*1000 + 0 + 0 + 0 = 1000.
TEST(Migrate, DeclaredDefaultsApplyToBareInserts) {
  TempDir dir;
  auto db = testsupport::OpenMigrated(dir.File("app.db"));
  ExecSql(*db,
          "INSERT INTO users (id, date_created, date_updated, email, username, name, "
          "password_hash) VALUES ('u', 'd', 'd', 'e', 'n', 'x', 'h')");
  EXPECT_EQ(QueryCount(*db,
                       "SELECT active * 1000 + email_verified * 100 + login_attempts * 10 + "
                       "two_factor_enabled FROM users"),
            1000);
}

// Builds an older file by hand and then migrates it. Existing rows must survive, and the missing
// columns, indexes, unique constraint and tables must all appear.
TEST(Migrate, OlderFileGainsMissingColumnsAndIndexesAndKeepsRows) {
  TempDir dir;
  const auto file = dir.File("old.db");
  {
    // Kept inside its own scope so this handle is released before the same file is opened and
    // migrated below.
    auto old = testsupport::OpenDb(file);
    // An older users table: no two-factor secret column and no unique user name.
    ExecSql(*old,
            R"(CREATE TABLE "users" ("id" varchar(36),"date_created" datetime NOT NULL,)"
            R"("date_updated" datetime NOT NULL,"email" varchar(255) NOT NULL,)"
            R"("username" varchar(100) NOT NULL,"name" varchar(255) NOT NULL,)"
            R"("password_hash" text NOT NULL,"active" numeric DEFAULT true,)"
            R"("email_verified" numeric DEFAULT false,"email_verification_token" varchar(255),)"
            R"("password_reset_token" varchar(255),"password_reset_expires" datetime,)"
            R"("last_login" datetime,"login_attempts" integer DEFAULT 0,)"
            R"("locked_until" datetime,"two_factor_enabled" numeric DEFAULT false,)"
            R"(PRIMARY KEY ("id"),CONSTRAINT "uni_users_email" UNIQUE ("email")))");
    // An older audit log: no request_id column and only one of its indexes.
    ExecSql(*old, R"(CREATE TABLE "audit_logs" ("id" varchar(36),"date_created" datetime NOT NULL,)"
                  R"("date_updated" datetime NOT NULL,"user_id" varchar(36),)"
                  R"("action" varchar(100) NOT NULL,"resource" varchar(100) NOT NULL,)"
                  R"("resource_id" varchar(36),"details" text,"ip_address" varchar(45),)"
                  R"("user_agent" text,"success" numeric DEFAULT true,"error_msg" text,)"
                  R"("duration" integer,"session_id" varchar(255),PRIMARY KEY ("id")))");
    // Only one of the five audit_logs indexes exists already. The migration must add the other
    // four without touching or duplicating this one.
    ExecSql(*old, R"(CREATE INDEX "idx_audit_logs_user_id" ON "audit_logs"("user_id"))");
    // A row in each old table that must still be there after the migration.
    ExecSql(*old,
            "INSERT INTO users (id, date_created, date_updated, email, username, name, "
            "password_hash) VALUES ('u1', '2025-01-01 00:00:00+00:00', "
            "'2025-01-01 00:00:00+00:00', 'a@example.com', 'alice', 'Alice', 'h1')");
    ExecSql(*old,
            "INSERT INTO audit_logs (id, date_created, date_updated, action, resource) "
            "VALUES ('a1', 'd', 'd', 'login', 'session')");
  }

  auto db = testsupport::OpenMigrated(file);
  EXPECT_EQ(QueryTexts(*db, "SELECT username FROM users"), std::vector<std::string>{"alice"});
  EXPECT_EQ(QueryTexts(*db, "SELECT action FROM audit_logs"), std::vector<std::string>{"login"});
  // Checking the type as well proves the added column keeps its declared type, not just its name.
  EXPECT_EQ(QueryCount(*db,
                       "SELECT count(*) FROM pragma_table_info('users') "
                       "WHERE name = 'two_factor_secret' AND type = 'varchar(255)'"),
            1);
  EXPECT_EQ(QueryCount(*db,
                       "SELECT count(*) FROM pragma_table_info('audit_logs') "
                       "WHERE name = 'request_id'"),
            1);
  // New columns come last in an existing table; reads go by name.
  EXPECT_EQ(QueryTexts(*db,
                       "SELECT name FROM pragma_table_info('users') ORDER BY cid DESC "
                       "LIMIT 1"),
            std::vector<std::string>{"two_factor_secret"});
  // operator[] yields an empty string for an index that is missing, so a missing index fails with
  // its name in the message instead of crashing.
  auto idx = indexes(*db);
  for (const auto& [name, where] : kExpectedIndexes) EXPECT_EQ(idx[name], where) << name;
  // The missing unique constraint is enforced by an index of its name.
  EXPECT_EQ(idx["uni_users_username"], "users(username)");
  // A second user named 'alice' must be rejected by the added unique index. ExecSql reports the
  // failed statement by throwing std::runtime_error.
  EXPECT_THROW(ExecSql(*db,
                       "INSERT INTO users (id, date_created, date_updated, email, username, "
                       "name, password_hash) VALUES ('u2', 'd', 'd', 'b@example.com', 'alice', "
                       "'B', 'h')"),
               std::runtime_error);
  // The tables that did not exist are created whole.
  auto t = tables(*db);
  // Tables that were absent must match the fresh-file text exactly, just as in the empty-file
  // test.
  for (const char* name : {"roles", "permissions", "system_configs", "security_events",
                           "user_roles", "role_permissions"})
    EXPECT_EQ(t[name], kExpectedTables.at(name)) << name;
}

// A migration that cannot finish must return an error and undo everything it did. The file keeps
// its schema and its rows.
TEST(Migrate, FailureLeavesTheFileAsItWas) {
  TempDir dir;
  auto db = testsupport::OpenDb(dir.File("old.db"));
  // A roles table without its required name column cannot gain one: existing
  // rows would have no value for it.
  ExecSql(*db, R"(CREATE TABLE "roles" ("id" varchar(36), "date_created" datetime NOT NULL))");
  // Because this row exists, SQLite refuses to add the NOT NULL name column without a default, and
  // the migration fails at that step.
  ExecSql(*db, "INSERT INTO roles VALUES ('r1', 'd')");
  const auto before = schemaText(*db);
  auto st = db::MigrateSchema(*db);
  ASSERT_FALSE(st);
  // The failing status carries SQLite's own refusal, which mentions NOT NULL.
  EXPECT_NE(st.error().message.find("NOT NULL"), std::string::npos) << st.error().message;
  // The schema text is identical, so no table, column or index created earlier in the failed run
  // survives.
  EXPECT_EQ(schemaText(*db), before);
  EXPECT_EQ(QueryCount(*db, "SELECT count(*) FROM roles"), 1);
}

}  // namespace
