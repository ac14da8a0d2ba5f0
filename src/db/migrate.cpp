/*
 * Generates SQL from the schema model and applies it so that an existing SQLite file matches the
 * model without anything being dropped. MigrateSchema sends every table of kAllTables through
 * migrateTable inside one write transaction, so one failed statement rolls back the changes to all
 * tables. migrateTable either creates a missing table whole, or adds the columns and unique
 * indexes an existing table lacks. For both kinds of table it then issues CREATE INDEX IF NOT
 * EXISTS for each named index. Migrate wraps this for start-up and runs seeding afterwards.
 */
#include "db/migrate.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "db/query.hpp"
#include "db/seed.hpp"
#include "util/logging.hpp"

namespace db {

// The name goes through QuoteIdent, but the type and the default text are pasted in verbatim, so a
// default such as a string literal must already carry its own SQL quotes in the model.
std::string ColumnSql(const model::schema::Column& c) {
  std::string out = QuoteIdent(c.name);
  out += ' ';
  out += c.type;
  if (c.notNull) out += " NOT NULL";
  if (!c.defaultValue.empty()) {
    out += " DEFAULT ";
    out += c.defaultValue;
  }
  return out;
}

std::string CreateTableSql(const model::schema::Table& t) {
  std::string sql = "CREATE TABLE " + QuoteIdent(t.name) + " (";
  bool first = true;
  // Puts a comma before every element except the very first, whichever group (columns, key,
  // uniques, foreign keys) that element belongs to.
  auto sep = [&] {
    if (!first) sql += ',';
    first = false;
  };
  for (const auto& c : t.columns) {
    sep();
    sql += ColumnSql(c);
  }
  if (!t.primaryKey.empty()) {
    sep();
    sql += "PRIMARY KEY (";
    // A composite key lists its columns in model order, e.g. primaryKey {a, b} gives PRIMARY KEY
    // (a,b) with each name quoted.
    for (std::size_t i = 0; i < t.primaryKey.size(); ++i) {
      if (i > 0) sql += ',';
      sql += QuoteIdent(t.primaryKey[i]);
    }
    sql += ')';
  }
  for (const auto& u : t.uniques) {
    sep();
    sql += fmt::format("CONSTRAINT {} UNIQUE ({})", QuoteIdent(u.name), QuoteIdent(u.column));
  }
  for (const auto& f : t.foreignKeys) {
    sep();
    sql += fmt::format("CONSTRAINT {} FOREIGN KEY ({}) REFERENCES {}({})", QuoteIdent(f.name),
                       QuoteIdent(f.column), QuoteIdent(f.refTable), QuoteIdent(f.refColumn));
  }
  sql += ')';
  return sql;
}

std::vector<std::string> CreateIndexSql(const model::schema::Table& t) {
  std::vector<std::string> out;
  // IF NOT EXISTS lets this run on every migration, for new and existing tables alike, without
  // failing on indexes made earlier.
  for (const auto& i : t.indexes)
    out.push_back(fmt::format("CREATE INDEX IF NOT EXISTS {} ON {}({})", QuoteIdent(i.name),
                              QuoteIdent(t.name), QuoteIdent(i.column)));
  return out;
}

namespace {

util::Result<bool> tableExists(Session& s, std::string_view table) {
  auto n = s.QueryInt("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?",
                      {Value::Text(std::string(table))});
  if (!n) return util::Fail(n.error());
  return *n > 0;
}

util::Result<std::set<std::string, std::less<>>> columnsOf(Session& s, std::string_view table) {
  std::set<std::string, std::less<>> cols;
  auto st = s.Query("SELECT name FROM pragma_table_info(?)", {Value::Text(std::string(table))},
                    [&cols](const Row& r) { cols.insert(r.Text(0)); });
  if (!st) return util::Fail(st.error());
  return cols;
}

// True when some unique index (a constraint's or a created one) covers exactly
// this one column.
util::Result<bool> hasUniqueOn(Session& s, std::string_view table, std::string_view column) {
  // Counts unique indexes with exactly one column, where that column is the one asked for. A
  // multi-column unique index that merely includes the column does not count.
  auto n = s.QueryInt(
      "SELECT count(*) FROM pragma_index_list(?) AS l WHERE l.\"unique\" = 1 AND "
      "(SELECT count(*) FROM pragma_index_info(l.name)) = 1 AND "
      "(SELECT name FROM pragma_index_info(l.name)) = ?",
      {Value::Text(std::string(table)), Value::Text(std::string(column))});
  if (!n) return util::Fail(n.error());
  return *n > 0;
}

util::Status exec(Session& s, const std::string& sql) {
  auto r = s.Exec(sql);
  if (!r) return util::Fail(r.error());
  return util::Ok();
}

util::Status migrateTable(Session& s, const model::schema::Table& t) {
  auto exists = tableExists(s, t.name);
  if (!exists) return util::Fail(exists.error());
  // A new table gets all its columns and constraints from CREATE TABLE, so the column and unique
  // checks below are skipped.
  if (!*exists) {
    if (auto st = exec(s, CreateTableSql(t)); !st) return st;
  } else {
    auto have = columnsOf(s, t.name);
    if (!have) return util::Fail(have.error());
    for (const auto& c : t.columns) {
      // Only absent names are added; a column that exists with another type or constraint is left
      // as it is.
      if (have->contains(c.name)) continue;
      if (auto st = exec(s, "ALTER TABLE " + QuoteIdent(t.name) + " ADD COLUMN " + ColumnSql(c));
          !st)
        return st;
    }
    // A table constraint cannot be added to an existing table; a unique index
    // under the constraint's name enforces the same.
    for (const auto& u : t.uniques) {
      auto has = hasUniqueOn(s, t.name, u.column);
      if (!has) return util::Fail(has.error());
      // This check is what lets a second run skip the index, since CREATE UNIQUE INDEX here has no
      // IF NOT EXISTS. If existing rows already hold duplicates, SQLite refuses the index and the
      // whole migration rolls back.
      if (*has) continue;
      if (auto st = exec(s, fmt::format("CREATE UNIQUE INDEX {} ON {}({})", QuoteIdent(u.name),
                                        QuoteIdent(t.name), QuoteIdent(u.column)));
          !st)
        return st;
    }
  }
  for (const auto& sql : CreateIndexSql(t)) {
    if (auto st = exec(s, sql); !st) return st;
  }
  return util::Ok();
}

}  // namespace

util::Status MigrateSchema(Database& db) {
  const util::Ctx ctx;
  // One transaction for all tables: a failure part way leaves the schema exactly as it was.
  return db.Transaction(ctx, [](Session& s) -> util::Status {
    for (const auto& t : model::schema::kAllTables) {
      if (auto st = migrateTable(s, t); !st) return st;
    }
    return util::Ok();
  });
}

// The schema goes first because seeding writes into these tables. Only the schema step can stop
// start-up.
void Migrate(Database& db) {
  logging::Info("Starting database migration...");
  if (auto st = MigrateSchema(db); !st)
    logging::Panic("failed to migrate database models: " + st.error().message);
  logging::Info("Database migration completed successfully");
  if (auto st = Seed(db, SeedSettingsFromEnv()); !st)
    logging::Warn("Database seeding stopped: {}", st.error().message);
}

}  // namespace db
