/*
 * Checks the static table descriptions in model::schema for internal consistency: unique table and
 * column names, a primary key on every table, and unique, index and foreign-key constraints that
 * name existing columns. It also checks the naming pattern for constraints and the exact column
 * order of chosen tables. The helpers search kAllTables and each table's columns linearly by name.
 */
#include "model/schema.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

// Returns null when no table in kAllTables has the name, which the foreign-key check then turns
// into a test failure.
const model::schema::Table* findTable(std::string_view name) {
  for (const auto& t : model::schema::kAllTables)
    if (t.name == name) return &t;
  return nullptr;
}

bool hasColumn(const model::schema::Table& t, std::string_view column) {
  for (const auto& c : t.columns)
    if (c.name == column) return true;
  return false;
}

// Joins column names with commas so a whole ordering can be compared as one string.
std::string columnList(const model::schema::Table& t) {
  std::string out;
  for (const auto& c : t.columns) {
    if (!out.empty()) out += ",";
    out += c.name;
  }
  return out;
}

}  // namespace

// insert().second is false on a repeat, which flags duplicate table or column names. For table t
// and column c, a unique constraint must be named uni_t_c and an index idx_t_c. Each foreign key
// must point at a column of a listed table.
TEST(Schema, EveryConstraintNamesColumnsThatExist) {
  std::set<std::string_view> names;
  for (const auto& t : model::schema::kAllTables) {
    EXPECT_TRUE(names.insert(t.name).second) << t.name;
    std::set<std::string_view> columns;
    for (const auto& c : t.columns) EXPECT_TRUE(columns.insert(c.name).second) << c.name;
    ASSERT_FALSE(t.primaryKey.empty()) << t.name;
    for (const auto& k : t.primaryKey) EXPECT_TRUE(hasColumn(t, k)) << t.name << "." << k;
    for (const auto& u : t.uniques) {
      EXPECT_TRUE(hasColumn(t, u.column)) << u.name;
      EXPECT_EQ(u.name, "uni_" + std::string(t.name) + "_" + std::string(u.column));
    }
    for (const auto& i : t.indexes) {
      EXPECT_TRUE(hasColumn(t, i.column)) << i.name;
      EXPECT_EQ(i.name, "idx_" + std::string(t.name) + "_" + std::string(i.column));
    }
    for (const auto& fk : t.foreignKeys) {
      EXPECT_TRUE(hasColumn(t, fk.column)) << fk.name;
      const model::schema::Table* ref = findTable(fk.refTable);
      ASSERT_NE(ref, nullptr) << fk.name;
      EXPECT_TRUE(hasColumn(*ref, fk.refColumn)) << fk.name;
    }
  }
}

// Record tables share leading id, date_created and date_updated columns with a single-column
// primary key on id. id is varchar(36), the length of canonical UUID text.
TEST(Schema, RecordTablesBeginWithTheBaseColumns) {
  for (std::string_view name :
       {"users", "roles", "permissions", "system_configs", "audit_logs", "security_events"}) {
    const model::schema::Table* t = findTable(name);
    ASSERT_NE(t, nullptr) << name;
    ASSERT_GE(t->columns.size(), 3u);
    EXPECT_EQ(t->columns[0].name, "id");
    EXPECT_EQ(t->columns[0].type, "varchar(36)");
    EXPECT_EQ(t->columns[1].name, "date_created");
    EXPECT_TRUE(t->columns[1].notNull);
    EXPECT_EQ(t->columns[2].name, "date_updated");
    EXPECT_TRUE(t->columns[2].notNull);
    ASSERT_EQ(t->primaryKey.size(), 1u);
    EXPECT_EQ(t->primaryKey[0], "id");
  }
}

// user_roles holds only its two link columns, and the primary key of role_permissions spans two
// columns.
TEST(Schema, ColumnOrder) {
  EXPECT_EQ(columnList(model::schema::kUsers),
            "id,date_created,date_updated,email,username,name,password_hash,active,"
            "email_verified,email_verification_token,password_reset_token,"
            "password_reset_expires,last_login,login_attempts,locked_until,two_factor_enabled,"
            "two_factor_secret");
  EXPECT_EQ(columnList(model::schema::kSecurityEvents),
            "id,date_created,date_updated,event_type,severity,user_id,ip_address,user_agent,"
            "resource,action,success,blocked,message,details,session_id,request_id,country_code,"
            "city,resolved,resolved_by,resolved_at,notes");
  EXPECT_EQ(columnList(model::schema::kUserRoles), "user_id,role_id");
  EXPECT_EQ(model::schema::kRolePermissions.primaryKey.size(), 2u);
}
