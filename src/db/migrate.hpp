#pragma once

#include <string>
#include <vector>

#include "db/database.hpp"
#include "model/schema.hpp"
#include "util/error.hpp"

namespace db {

// The statement that creates `table` with its columns in order, primary key,
// named unique constraints and named foreign keys.
std::string CreateTableSql(const model::schema::Table& table);
// One column's definition as CREATE TABLE and ADD COLUMN write it.
std::string ColumnSql(const model::schema::Column& column);
// The statements that create the table's named indexes.
std::vector<std::string> CreateIndexSql(const model::schema::Table& table);

// Brings the schema up to date in one transaction: missing tables are created;
// an existing table gets its missing columns (ADD COLUMN), a unique index for
// each missing unique constraint and its missing indexes. Nothing is dropped and
// every row stays.
util::Status MigrateSchema(Database& db);

// Start-up's migration: logs, MigrateSchema (a failure is fatal: Panic with
// "failed to migrate database models: ..."), then Seed with the settings from
// the environment. A seeding error is logged as a warning and start-up goes on.
void Migrate(Database& db);

}  // namespace db
