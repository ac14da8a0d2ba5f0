/*
 * Turns a MembershipFilter into conditions, joins and relation preloads on a query. Each set field
 * adds its own Where call with bound values, while empty strings and unset optional flags add
 * nothing. Role name and role ID conditions first request the join tables they compare against.
 */
#include "repository/filter.hpp"

namespace repository {
namespace {

constexpr const char* kJoinUserRoles =
    R"(JOIN "user_roles" ON "users"."id" = "user_roles"."user_id")";
constexpr const char* kJoinRoles = R"(JOIN "roles" ON "user_roles"."role_id" = "roles"."id")";

}  // namespace

db::Query ApplyFilter(db::Query q, const model::MembershipFilter* f) {
  if (f == nullptr) return q;
  // The prefix is the query's own table name, quoted, so col("email") gives that quoted table
  // name, a dot and the quoted column, which keeps the column unambiguous once role tables are
  // joined.
  const std::string t = db::QuoteIdent(q.Table()) + ".";
  auto col = [&t](const char* name) { return t + db::QuoteIdent(name); };
  auto text = [](const std::string& s) { return db::Value::Text(s); };
  auto equal = [&](const char* column, db::Value v) {
    q.Where(col(column) + " = ?", {std::move(v)});
  };

  // A search for "ann" becomes the pattern "%ann%". It is bound three times in a single Where
  // call, once for each of the three columns.
  if (!f->Search.empty()) {
    const std::string pattern = "%" + f->Search + "%";
    q.Where(
        col("username") + " LIKE ? OR " + col("email") + " LIKE ? OR " + col("name") + " LIKE ?",
        {text(pattern), text(pattern), text(pattern)});
  }
  if (!f->Username.empty()) equal("username", text(f->Username));
  if (!f->Email.empty()) equal("email", text(f->Email));
  // These flags are optionals: false is a condition of its own, and only an unset flag adds none.
  if (f->Active) equal("active", db::Value::Bool(*f->Active));
  if (f->EmailVerified) equal("email_verified", db::Value::Bool(*f->EmailVerified));
  if (!f->RoleID.empty()) {
    q.Join(kJoinUserRoles);
    q.Where(R"("user_roles"."role_id" = ?)", {text(f->RoleID)});
  }
  if (!f->RoleName.empty()) {
    q.Join(kJoinUserRoles);
    q.Join(kJoinRoles);
    q.Where(R"("roles"."name" = ?)", {text(f->RoleName)});
  }
  if (f->RoleActive) equal("active", db::Value::Bool(*f->RoleActive));
  if (f->RoleSystem) equal("system", db::Value::Bool(*f->RoleSystem));
  if (!f->PermissionName.empty()) equal("name", text(f->PermissionName));
  if (!f->PermissionCategory.empty()) equal("category", text(f->PermissionCategory));
  if (f->PermissionActive) equal("active", db::Value::Bool(*f->PermissionActive));
  if (f->PermissionSystem) equal("system", db::Value::Bool(*f->PermissionSystem));
  // The date bounds are bound as text, and both ends are inclusive.
  if (!f->CreatedAfter.empty()) q.Where(col("date_created") + " >= ?", {text(f->CreatedAfter)});
  if (!f->CreatedBefore.empty()) q.Where(col("date_created") + " <= ?", {text(f->CreatedBefore)});
  if (!f->UpdatedAfter.empty()) q.Where(col("date_updated") + " >= ?", {text(f->UpdatedAfter)});
  if (!f->UpdatedBefore.empty()) q.Where(col("date_updated") + " <= ?", {text(f->UpdatedBefore)});
  // Any preload makes GetAll read inside a read transaction instead of a plain run.
  if (f->WithRoles) q.Preload("Roles");
  if (f->WithPermissions) q.Preload("Permissions");
  if (f->WithUsers) q.Preload("Users");
  return q;
}

}  // namespace repository
