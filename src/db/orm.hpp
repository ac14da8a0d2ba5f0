#pragma once

// Record operations over a session: insert, update and delete with the record's
// hooks, lookups, counting, relation loading and link replacement. Writes are
// meant to run inside the session's transaction (Database::Transaction), so
// that a hook error or a failed statement leaves nothing behind.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.hpp"
#include "db/query.hpp"
#include "db/records.hpp"
#include "model/base.hpp"
#include "util/error.hpp"

namespace db {

// The hooks' view of the session: counts only.
class SessionHookDB final : public model::HookDB {
 public:
  explicit SessionHookDB(Session& s) : s_(s) {}
  util::Result<std::int64_t> QueryCount(std::string_view sql,
                                        std::initializer_list<std::string_view> args) override;

 private:
  Session& s_;
};

namespace detail {
std::string InsertSql(const model::schema::Table& t, bool ignoreConflict);
std::string UpdateSql(const model::schema::Table& t);
}  // namespace detail

// The records of T whose `column` (a fixed name of the caller's, never outside
// input) equals `value`, which is bound.
template <Persisted T>
Query WhereEquals(std::string_view column, std::string_view value) {
  const std::string table(Record<T>::kTable.name);
  return Query(table).Where(QuoteIdent(table) + "." + QuoteIdent(column) + " = ?",
                            {Value::Text(std::string(value))});
}

// INSERT of every column, skipping the create hook: for a record whose caller
// has prepared and checked it under rules of its own.
template <Persisted T>
util::Status InsertWithoutHook(Session& s, const T& record) {
  static const std::string sql = detail::InsertSql(Record<T>::kTable, false);
  auto r = s.Exec(sql, Record<T>::Values(record));
  if (!r) return util::Fail(r.error());
  return util::Ok();
}

// BeforeCreate (when the record has one), then INSERT of every column.
template <Persisted T>
util::Status Insert(Session& s, T& record) {
  if constexpr (model::HasCreateHook<T>) {
    SessionHookDB hooks(s);
    if (auto st = record.BeforeCreate(hooks); !st) return st;
  }
  return InsertWithoutHook(s, record);
}

// BeforeUpdate (when the record has one), then UPDATE of every column by ID.
// Updating a row that does not exist is the not-found error.
template <Persisted T>
util::Status Update(Session& s, T& record) {
  if constexpr (model::HasUpdateHook<T>) {
    SessionHookDB hooks(s);
    if (auto st = record.BeforeUpdate(hooks); !st) return st;
  }
  static const std::string sql = detail::UpdateSql(Record<T>::kTable);
  Args args = Record<T>::Values(record);
  args.push_back(Value::Text(record.ID));
  auto r = s.Exec(sql, args);
  if (!r) return util::Fail(r.error());
  if (*r == 0) return util::Fail(NotFound());
  return util::Ok();
}

// The preloads of a query: "Roles" and "Roles.Permissions" on users,
// "Permissions" and "Users" on roles, "Roles" on permissions. Any other
// relation is an error.
util::Status ApplyPreloads(Session& s, std::vector<model::User>& rows,
                           const std::vector<std::string>& relations);
util::Status ApplyPreloads(Session& s, std::vector<model::Role>& rows,
                           const std::vector<std::string>& relations);
util::Status ApplyPreloads(Session& s, std::vector<model::Permission>& rows,
                           const std::vector<std::string>& relations);
util::Status UnsupportedRelation(std::string_view relation, std::string_view table);
template <Persisted T>
util::Status ApplyPreloads(Session&, std::vector<T>&, const std::vector<std::string>& relations) {
  if (relations.empty()) return util::Ok();
  return UnsupportedRelation(relations.front(), Record<T>::kTable.name);
}

// The records matching `q` (its conditions, joins, order, offset and limit),
// then the relations it preloads.
template <Persisted T>
util::Result<std::vector<T>> Find(Session& s, const Query& q) {
  Args args;
  auto sql = q.SelectSql(Columns<T>(), args);
  if (!sql) return util::Fail(sql.error());
  std::vector<T> out;
  auto st = s.Query(*sql, args, [&out](const Row& row) -> util::Status {
    auto rec = Record<T>::Read(row, 0);
    if (!rec) return util::Fail(rec.error());
    out.push_back(std::move(*rec));
    return util::Ok();
  });
  if (!st) return util::Fail(st.error());
  if (!q.Preloads().empty()) {
    if (auto p = ApplyPreloads(s, out, q.Preloads()); !p) return util::Fail(p.error());
  }
  return out;
}

// The first record by primary key among those matching `q`; nullopt for none.
template <Persisted T>
util::Result<std::optional<T>> First(Session& s, Query q) {
  q.Order("id", false).Limit(1);
  auto rows = Find<T>(s, q);
  if (!rows) return util::Fail(rows.error());
  if (rows->empty()) return std::optional<T>();
  return std::optional<T>(std::move(rows->front()));
}

// First, with no row being the not-found error.
template <Persisted T>
util::Result<T> Take(Session& s, Query q) {
  auto r = First<T>(s, std::move(q));
  if (!r) return util::Fail(r.error());
  if (!*r) return util::Fail(NotFound());
  return std::move(**r);
}

util::Result<std::int64_t> Count(Session& s, const Query& q);

// Makes the link table's rows for `owner` exactly the pairs with `others`:
// missing links are added, the rest removed. Two statements.
enum class Link { kUserRoles, kRolePermissions };
util::Status ReplaceLinks(Session& s, Link link, std::string_view owner,
                          const std::vector<std::string>& others);
// Adds the links that are missing, leaves existing ones alone.
util::Status AddLinks(Session& s, Link link, std::string_view owner,
                      const std::vector<std::string>& others);
// Removes every link of `owner`.
util::Status RemoveLinks(Session& s, Link link, std::string_view owner);

// Deletes the row with this ID. A record with a delete hook is loaded first and
// its hook decides; no row is no error. A user's role links and a role's
// permission links go with the row, so no link points at a deleted record.
template <Persisted T>
util::Status DeleteByID(Session& s, std::string_view id) {
  static const std::string sql =
      "DELETE FROM " + QuoteIdent(Record<T>::kTable.name) + " WHERE \"id\" = ?";
  if constexpr (model::HasDeleteHook<T>) {
    auto found = First<T>(s, WhereEquals<T>("id", id));
    if (!found) return util::Fail(found.error());
    if (!*found) return util::Ok();
    SessionHookDB hooks(s);
    if (auto st = (*found)->BeforeDelete(hooks); !st) return st;
  }
  if constexpr (std::is_same_v<T, model::User>) {
    if (auto st = RemoveLinks(s, Link::kUserRoles, id); !st) return st;
  } else if constexpr (std::is_same_v<T, model::Role>) {
    if (auto st = RemoveLinks(s, Link::kRolePermissions, id); !st) return st;
  }
  auto r = s.Exec(sql, {Value::Text(std::string(id))});
  if (!r) return util::Fail(r.error());
  return util::Ok();
}

// Relation loading, each one statement for the whole list, whatever its length.
// A loaded relation without members is an empty list.
util::Status LoadUserRoles(Session& s, std::vector<model::User*> users);
util::Status LoadRolePermissions(Session& s, std::vector<model::Role*> roles);
util::Status LoadRoleUsers(Session& s, std::vector<model::Role*> roles);
util::Status LoadPermissionRoles(Session& s, std::vector<model::Permission*> permissions);

// Roles, then the permissions of every loaded role: two statements.
util::Status LoadUserRolesAndPermissions(Session& s, std::vector<model::User*> users);

// A JSON array of texts, for binding a list as one argument (json_each).
std::string JsonTextArray(const std::vector<std::string>& items);

}  // namespace db
