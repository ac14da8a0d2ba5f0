/*
 * Holds the non-template parts of the record layer: INSERT and UPDATE text, counting, JSON
 * encoding of lists, relation preloading, and upkeep of the link tables. A list is bound as one
 * JSON text parameter and expanded in SQL with json_each, so a statement's parameter count stays
 * fixed however long the list is. loadRelation runs one join query per relation and hands each row
 * to its owners through an Owners index. ApplyPreloads turns relation names into those loaders for
 * each record type. ReplaceLinks, AddLinks and RemoveLinks rewrite one owner's rows in user_roles
 * or role_permissions.
 */
#include "db/orm.hpp"

#include <fmt/format.h>

#include <unordered_map>
#include <unordered_set>

namespace db {

util::Result<std::int64_t> SessionHookDB::QueryCount(std::string_view sql,
                                                     std::initializer_list<std::string_view> args) {
  Args bound;
  bound.reserve(args.size());
  // Every hook argument is bound as text, in the order given.
  for (auto a : args) bound.push_back(Value::Text(std::string(a)));
  return s_.QueryInt(sql, bound);
}

namespace detail {

// The ? marks are positional, so the bound values must follow t.columns' order; two columns give
// VALUES (?,?). With ignoreConflict, a row that breaks a uniqueness constraint is skipped silently
// instead of failing.
std::string InsertSql(const model::schema::Table& t, bool ignoreConflict) {
  std::string cols, marks;
  for (const auto& c : t.columns) {
    if (!cols.empty()) {
      cols += ',';
      marks += ',';
    }
    cols += QuoteIdent(c.name);
    marks += '?';
  }
  return fmt::format("INSERT INTO {} ({}) VALUES ({}){}", QuoteIdent(t.name), cols, marks,
                     ignoreConflict ? " ON CONFLICT DO NOTHING" : "");
}

// Every column, id included, is set. The final ? belongs to the WHERE clause, so the caller binds
// the ID after all column values.
std::string UpdateSql(const model::schema::Table& t) {
  std::string sets;
  for (const auto& c : t.columns) {
    if (!sets.empty()) sets += ',';
    sets += QuoteIdent(c.name);
    sets += "=?";
  }
  return fmt::format("UPDATE {} SET {} WHERE \"id\" = ?", QuoteIdent(t.name), sets);
}

}  // namespace detail

util::Result<std::int64_t> Count(Session& s, const Query& q) {
  Args args;
  // CountSql appends to args the values for its own placeholders, which is why args is filled
  // before the statement runs.
  const std::string sql = q.CountSql(args);
  return s.QueryInt(sql, args);
}

std::string JsonTextArray(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += '"';
    for (unsigned char c : items[i]) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c < 0x20) {
        out += fmt::format("\\u{:04x}", c);
      } else {
        out += static_cast<char>(c);
      }
    }
    out += '"';
  }
  out += ']';
  return out;
}

namespace {

// Distinct IDs of the owners, and where each ID's owners are.
template <class T>
struct Owners {
  std::vector<std::string> ids;
  // The keys are views into the owners' own ID strings, so the owners must stay alive and keep
  // their IDs while this index is used.
  std::unordered_map<std::string_view, std::vector<T*>> byID;

  explicit Owners(const std::vector<T*>& owners) {
    byID.reserve(owners.size());
    for (T* o : owners) {
      auto& slot = byID[o->ID];
      // ids stays distinct in first-seen order, while several objects sharing one ID all land in
      // the same slot.
      if (slot.empty()) ids.push_back(o->ID);
      slot.push_back(o);
    }
  }
};

// One statement: "SELECT link.owner, <related columns> FROM link JOIN related
// WHERE link.owner IN (ids)"; each related row is read once and copied to every
// owner with that ID.
template <class Related, class Owner, class Member>
util::Status loadRelation(Session& s, const std::vector<Owner*>& owners, std::string_view link,
                          std::string_view ownerCol, std::string_view relatedCol,
                          Member Owner::*member) {
  // Each owner's member is reset to an empty list before the query, so an owner with no related
  // rows still reads as loaded.
  for (Owner* o : owners) (o->*member).emplace();
  if (owners.empty()) return util::Ok();
  const std::string sql = fmt::format(
      "SELECT {0}.{1}, {2} FROM {0} JOIN {3} ON {3}.\"id\" = {0}.{4} "
      "WHERE {0}.{1} IN (SELECT value FROM json_each(?))",
      QuoteIdent(link), QuoteIdent(ownerCol), Columns<Related>(),
      QuoteIdent(Record<Related>::kTable.name), QuoteIdent(relatedCol));
  Owners<Owner> index(owners);
  // Rows come grouped by owner: the last owner found is usually the next one too.
  auto last = index.byID.end();
  return s.Query(sql, {Value::Text(JsonTextArray(index.ids))}, [&](const Row& row) -> util::Status {
    const std::string_view owner = row.TextView(0);
    // Reuses the previous lookup when the row has the same owner, saving a hash lookup for
    // consecutive rows.
    auto it = last != index.byID.end() && last->first == owner ? last : index.byID.find(owner);
    if (it == index.byID.end()) return util::Ok();
    last = it;
    auto rec = Record<Related>::Read(row, 1);
    if (!rec) return util::Fail(rec.error());
    // Every slot holds at least one owner. All but the last get a copy and the last gets the
    // record moved, which saves one copy per row.
    for (std::size_t i = 0; i + 1 < it->second.size(); ++i)
      (it->second[i]->*member)->push_back(*rec);
    (it->second.back()->*member)->push_back(std::move(*rec));
    return util::Ok();
  });
}

struct LinkTable {
  std::string_view table, owner, other;
};
LinkTable linkTable(Link link) {
  // Any value other than kUserRoles maps to role_permissions.
  return link == Link::kUserRoles ? LinkTable{"user_roles", "user_id", "role_id"}
                                  : LinkTable{"role_permissions", "role_id", "permission_id"};
}

}  // namespace

util::Status LoadUserRoles(Session& s, std::vector<model::User*> users) {
  return loadRelation<model::Role>(s, users, "user_roles", "user_id", "role_id",
                                   &model::User::Roles);
}

util::Status LoadRolePermissions(Session& s, std::vector<model::Role*> roles) {
  return loadRelation<model::Permission>(s, roles, "role_permissions", "role_id", "permission_id",
                                         &model::Role::Permissions);
}

util::Status LoadRoleUsers(Session& s, std::vector<model::Role*> roles) {
  return loadRelation<model::User>(s, roles, "user_roles", "role_id", "user_id",
                                   &model::Role::Users);
}

util::Status LoadPermissionRoles(Session& s, std::vector<model::Permission*> permissions) {
  return loadRelation<model::Role>(s, permissions, "role_permissions", "permission_id", "role_id",
                                   &model::Permission::Roles);
}

util::Status LoadUserRolesAndPermissions(Session& s, std::vector<model::User*> users) {
  if (auto st = LoadUserRoles(s, users); !st) return st;
  std::vector<model::Role*> roles;
  for (auto* u : users)
    for (auto& r : *u->Roles) roles.push_back(&r);
  return LoadRolePermissions(s, std::move(roles));
}

util::Status UnsupportedRelation(std::string_view relation, std::string_view table) {
  return util::Fail(fmt::format("{}: unsupported relations for schema {}", relation, table),
                    util::ErrorKind::kDatabase);
}

namespace {
template <class T>
std::vector<T*> pointers(std::vector<T>& rows) {
  std::vector<T*> out;
  out.reserve(rows.size());
  for (auto& r : rows) out.push_back(&r);
  return out;
}
}  // namespace

util::Status ApplyPreloads(Session& s, std::vector<model::User>& rows,
                           const std::vector<std::string>& relations) {
  bool roles = false, permissions = false;
  for (const auto& rel : relations) {
    // "Roles.Permissions" implies Roles, and that path loads both, so roles are never loaded
    // twice.
    if (rel == "Roles")
      roles = true;
    else if (rel == "Roles.Permissions")
      roles = permissions = true;
    else
      return UnsupportedRelation(rel, "users");
  }
  if (permissions) return LoadUserRolesAndPermissions(s, pointers(rows));
  if (roles) return LoadUserRoles(s, pointers(rows));
  return util::Ok();
}

util::Status ApplyPreloads(Session& s, std::vector<model::Role>& rows,
                           const std::vector<std::string>& relations) {
  // Every name is checked first, so an unsupported one fails before any query runs.
  for (const auto& rel : relations) {
    if (rel != "Permissions" && rel != "Users") return UnsupportedRelation(rel, "roles");
  }
  for (const auto& rel : relations) {
    auto st = rel == "Permissions" ? LoadRolePermissions(s, pointers(rows))
                                   : LoadRoleUsers(s, pointers(rows));
    if (!st) return st;
  }
  return util::Ok();
}

util::Status ApplyPreloads(Session& s, std::vector<model::Permission>& rows,
                           const std::vector<std::string>& relations) {
  for (const auto& rel : relations) {
    if (rel != "Roles") return UnsupportedRelation(rel, "permissions");
  }
  // However many times "Roles" is listed, it loads once.
  if (!relations.empty()) return LoadPermissionRoles(s, pointers(rows));
  return util::Ok();
}

util::Status ReplaceLinks(Session& s, Link link, std::string_view owner,
                          const std::vector<std::string>& others) {
  const LinkTable t = linkTable(link);
  // Existing {r1,r2} with others {r2,r3}: this deletes r1, then AddLinks inserts r3 while r2 is
  // skipped as a conflict. An empty list deletes every link, and AddLinks then returns early.
  const std::string sql =
      fmt::format("DELETE FROM {} WHERE {} = ? AND {} NOT IN (SELECT value FROM json_each(?))",
                  QuoteIdent(t.table), QuoteIdent(t.owner), QuoteIdent(t.other));
  auto r = s.Exec(sql, {Value::Text(std::string(owner)), Value::Text(JsonTextArray(others))});
  if (!r) return util::Fail(r.error());
  return AddLinks(s, link, owner, others);
}

util::Status AddLinks(Session& s, Link link, std::string_view owner,
                      const std::vector<std::string>& others) {
  if (others.empty()) return util::Ok();
  const LinkTable t = linkTable(link);
  // SQLite needs a WHERE clause on INSERT ... SELECT before an ON CONFLICT clause, hence WHERE
  // true. Pairs already present are skipped rather than failing.
  const std::string sql = fmt::format(
      "INSERT INTO {} ({}, {}) SELECT ?, value FROM json_each(?) WHERE true "
      "ON CONFLICT DO NOTHING",
      QuoteIdent(t.table), QuoteIdent(t.owner), QuoteIdent(t.other));
  auto r = s.Exec(sql, {Value::Text(std::string(owner)), Value::Text(JsonTextArray(others))});
  if (!r) return util::Fail(r.error());
  return util::Ok();
}

util::Status RemoveLinks(Session& s, Link link, std::string_view owner) {
  const LinkTable t = linkTable(link);
  const std::string sql =
      fmt::format("DELETE FROM {} WHERE {} = ?", QuoteIdent(t.table), QuoteIdent(t.owner));
  auto r = s.Exec(sql, {Value::Text(std::string(owner))});
  if (!r) return util::Fail(r.error());
  return util::Ok();
}

}  // namespace db
