#pragma once

// How each record maps to its table: the values of its columns in schema order
// and the record read back from a row. Secret columns (password hash, tokens,
// the two-factor secret, the value of a secret setting) are bound as secrets so
// that the statement trace masks them.

#include <string>
#include <string_view>

#include "db/sqlite.hpp"
#include "db/value.hpp"
#include "model/entities.hpp"
#include "model/schema.hpp"
#include "model/security_event.hpp"
#include "model/system_config.hpp"
#include "util/error.hpp"

namespace db {

template <class T>
struct Record;

#define TRELLIS_DB_RECORD(Type, TableConst)                                          \
  template <>                                                                        \
  struct Record<model::Type> {                                                       \
    static constexpr const model::schema::Table& kTable = model::schema::TableConst; \
    static Args Values(const model::Type& r);                                        \
    /* Reads the record from the row's columns first..first+n-1, in schema order. */ \
    static util::Result<model::Type> Read(const Row& row, int first = 0);            \
  }

TRELLIS_DB_RECORD(User, kUsers);
TRELLIS_DB_RECORD(Role, kRoles);
TRELLIS_DB_RECORD(Permission, kPermissions);
TRELLIS_DB_RECORD(SystemConfig, kSystemConfigs);
TRELLIS_DB_RECORD(AuditLog, kAuditLogs);
TRELLIS_DB_RECORD(SecurityEvent, kSecurityEvents);

#undef TRELLIS_DB_RECORD

template <class T>
concept Persisted = requires(const T& t, const Row& row) {
  { Record<T>::Values(t) } -> std::same_as<Args>;
  { Record<T>::Read(row, 0) } -> std::same_as<util::Result<T>>;
};

// The columns of `table`, each qualified and quoted, comma-separated, in schema
// order: what Record<T>::Read expects.
std::string ColumnList(const model::schema::Table& table);
template <Persisted T>
const std::string& Columns() {
  static const std::string list = ColumnList(Record<T>::kTable);
  return list;
}

}  // namespace db
