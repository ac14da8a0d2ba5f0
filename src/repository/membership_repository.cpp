/*
 * Stores and reads users, roles and permissions through the shared database handle. Lookups go
 * through small helpers that run one statement, or one read transaction when relations are loaded,
 * and every write runs inside a transaction together with its link changes.
 * FindUserByIDWithPermissions keeps copies of loaded users in a snapshot store keyed by user ID
 * and the database's data version, and PeekUserByIDWithPermissions answers from that store alone.
 * Filtered listing is handed to the generic repository's GetAll.
 */
#include "repository/membership_repository.hpp"

#include <unordered_set>

#include "db/orm.hpp"
#include "util/utf8.hpp"

namespace repository {
namespace {

// The user with its roles, and their permissions too when asked, from one read
// transaction.
enum class Relations { kRoles, kRolesAndPermissions };

// Fails with Take's error when no user matches. The relations are loaded in the same read
// transaction, so the user and its roles come from one state of the database, and user is only
// dereferenced after the transaction succeeded.
util::Result<model::User> findUser(db::Database& db, const util::Ctx& ctx, db::Query q,
                                   Relations rel) {
  std::optional<model::User> user;
  auto st = db.Read(ctx, [&](db::Session& s) -> util::Status {
    auto r = db::Take<model::User>(s, std::move(q));
    if (!r) return util::Fail(r.error());
    user = std::move(*r);
    if (rel == Relations::kRoles) return db::LoadUserRoles(s, {&*user});
    return db::LoadUserRolesAndPermissions(s, {&*user});
  });
  if (!st) return util::Fail(st.error());
  return std::move(*user);
}

template <class T>
util::Result<T> take(db::Database& db, const util::Ctx& ctx, db::Query q) {
  std::optional<T> found;
  // A single statement with no relations needs no read transaction, so a plain run suffices.
  auto st = db.Run(ctx, [&](db::Session& s) -> util::Status {
    auto r = db::Take<T>(s, std::move(q));
    if (!r) return util::Fail(r.error());
    found = std::move(*r);
    return util::Ok();
  });
  if (!st) return util::Fail(st.error());
  return std::move(*found);
}

template <class T>
util::Result<std::vector<T>> findAll(db::Database& db, const util::Ctx& ctx, const db::Query& q) {
  std::vector<T> rows;
  auto fn = [&](db::Session& s) -> util::Status {
    auto r = db::Find<T>(s, q);
    if (!r) return util::Fail(r.error());
    rows = std::move(*r);
    return util::Ok();
  };
  // Rows and their relations are read from one state of the database.
  auto st = q.Preloads().empty() ? db.Run(ctx, fn) : db.Read(ctx, fn);
  if (!st) return util::Fail(st.error());
  return rows;
}

// The role rules applied to a system role's name: a single space between two
// words counts as an underscore; any other space still breaks the rules.
util::Status validateSystemRole(const model::Role& role) {
  // Works on a copy so that only validation sees underscores and the caller's role keeps its
  // spaces. "Super Admin" is checked as "Super_Admin", while "Super  Admin" keeps both spaces and
  // is checked as written.
  model::Role probe = role;
  std::string& name = probe.Name;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const bool single =
        name[i] == ' ' && i > 0 && name[i - 1] != ' ' && i + 1 < name.size() && name[i + 1] != ' ';
    if (single) name[i] = '_';
  }
  return probe.Validate();
}

// Empty when the role list was never loaded, so CreateUser then passes an empty list of links.
std::vector<std::string> roleIDs(const model::User& user) {
  std::vector<std::string> ids;
  if (user.Roles)
    for (const auto& r : *user.Roles) ids.push_back(r.ID);
  return ids;
}

}  // namespace

// The base repository and this class each hold the same database handle, because the base keeps
// its copy private.
MembershipRepository::MembershipRepository(db::DatabasePtr db)
    : BaseRepository(db, model::User{}), db_(std::move(db)) {}

std::shared_ptr<MembershipRepository> NewMembershipRepository(db::DatabasePtr db) {
  return std::make_shared<MembershipRepository>(std::move(db));
}

util::Result<model::User> MembershipRepository::FindUserByUsername(const util::Ctx& ctx,
                                                                   std::string_view username) {
  return findUser(*db_, ctx, db::WhereEquals<model::User>("username", username),
                  Relations::kRolesAndPermissions);
}

util::Result<model::User> MembershipRepository::FindUserByIDWithPermissions(
    const util::Ctx& ctx, std::string_view userID) {
  // Checked first so that a context already reporting an error fails even when the snapshot store
  // could have answered.
  if (auto err = ctx.Err()) return util::Fail(*err);
  // Taken before the read: a write landing during it leaves the entry unused.
  const auto version = db_->DataVersion();
  // Without a data version the snapshot store is neither read nor written, and every call reads
  // the database.
  if (version) {
    if (auto hit = usersWithPermissions_.Get(userID, *version)) return *hit;
  }
  auto user = findUser(*db_, ctx, db::WhereEquals<model::User>("id", userID),
                       Relations::kRolesAndPermissions);
  // Only successful reads are stored, so a missing user is looked up again on each call.
  if (user && version) usersWithPermissions_.Put(userID, *version, *user);
  return user;
}

std::shared_ptr<const model::User> MembershipRepository::PeekUserByIDWithPermissions(
    std::string_view userID) const {
  const auto version = db_->DataVersion();
  // Without a version no snapshot can be shown to be current, so the caller must fall back to the
  // database.
  if (!version) return nullptr;
  return usersWithPermissions_.Get(userID, *version);
}

util::Result<model::User> MembershipRepository::FindUserByID(const util::Ctx& ctx,
                                                             std::string_view userID) {
  return findUser(*db_, ctx, db::WhereEquals<model::User>("id", userID), Relations::kRoles);
}

util::Status MembershipRepository::CreateUser(const util::Ctx& ctx, model::User& user) {
  return db_->Transaction(ctx, [&user](db::Session& s) -> util::Status {
    if (auto st = db::Insert(s, user); !st) return st;
    // The links use the user's ID as it stands after the insert, and a failing link write fails
    // the transaction along with the insert.
    return db::AddLinks(s, db::Link::kUserRoles, user.ID, roleIDs(user));
  });
}

util::Status MembershipRepository::UpdateUser(const util::Ctx& ctx, model::User& user) {
  return db_->Transaction(ctx, [&user](db::Session& s) -> util::Status {
    if (auto st = db::Update(s, user); !st) return st;
    // A role list that was never loaded says nothing about the links.
    if (!user.Roles) return util::Ok();
    // An empty loaded list removes all of the user's role links, whereas an unloaded list has
    // already returned above with its links untouched.
    return db::ReplaceLinks(s, db::Link::kUserRoles, user.ID, roleIDs(user));
  });
}

util::Status MembershipRepository::DeleteUser(const util::Ctx& ctx, std::string_view userID) {
  return db_->Transaction(
      ctx, [userID](db::Session& s) { return db::DeleteByID<model::User>(s, userID); });
}

util::Result<model::Role> MembershipRepository::FindRoleByName(const util::Ctx& ctx,
                                                               std::string_view name) {
  return take<model::Role>(*db_, ctx, db::WhereEquals<model::Role>("name", name));
}

util::Result<model::Role> MembershipRepository::FindRoleByID(const util::Ctx& ctx,
                                                             std::string_view roleID) {
  return take<model::Role>(*db_, ctx, db::WhereEquals<model::Role>("id", roleID));
}

util::Status MembershipRepository::CreateRole(const util::Ctx& ctx, model::Role& role) {
  return db_->Transaction(ctx, [&role](db::Session& s) { return db::Insert(s, role); });
}

util::Status MembershipRepository::CreateSystemRole(const util::Ctx& ctx, model::Role& role) {
  // Only a role without an ID gets a new one and fresh time stamps, so a prepared ID is kept.
  if (role.ID.empty()) role.Init();
  role.Name = std::string(util::TrimSpace(role.Name));
  role.Description = std::string(util::TrimSpace(role.Description));
  // Set before validation so the rules see a system role.
  role.System = true;
  if (auto st = validateSystemRole(role); !st) return st;
  // The create hook would lower-case the name, so the role goes in as prepared.
  return db_->Transaction(ctx, [&role](db::Session& s) { return db::InsertWithoutHook(s, role); });
}

util::Result<model::Permission> MembershipRepository::FindPermissionByName(const util::Ctx& ctx,
                                                                           std::string_view name) {
  return take<model::Permission>(*db_, ctx, db::WhereEquals<model::Permission>("name", name));
}

util::Status MembershipRepository::CreatePermission(const util::Ctx& ctx,
                                                    model::Permission& permission) {
  return db_->Transaction(ctx, [&permission](db::Session& s) { return db::Insert(s, permission); });
}

util::Status MembershipRepository::AssignPermissionsToRole(
    const util::Ctx& ctx, const model::Role& role,
    const std::vector<model::Permission>& permissions) {
  std::vector<std::string> ids;
  ids.reserve(permissions.size());
  // The IDs are gathered before the transaction starts. An empty list leaves the role with no
  // permission links.
  for (const auto& p : permissions) ids.push_back(p.ID);
  return db_->Transaction(ctx, [&](db::Session& s) {
    return db::ReplaceLinks(s, db::Link::kRolePermissions, role.ID, ids);
  });
}

util::Result<std::vector<std::string>> MembershipRepository::GetUserPermissions(
    const util::Ctx& ctx, std::string_view userID) {
  auto user = findUser(*db_, ctx, db::WhereEquals<model::User>("id", userID),
                       Relations::kRolesAndPermissions);
  if (!user) return util::Fail(user.error());
  std::vector<std::string> names;
  // The set holds views into names owned by user, which outlives the loop. Two roles granting the
  // same permission yield its name once, at its first occurrence.
  std::unordered_set<std::string_view> seen;
  for (const auto& role : *user->Roles)
    for (const auto& p : *role.Permissions)
      if (seen.insert(p.Name).second) names.push_back(p.Name);
  return names;
}

util::Result<std::vector<model::User>> MembershipRepository::ListUsers(const util::Ctx& ctx) {
  db::Query q("users");
  // The preload makes findAll use a read transaction, so the users and their roles come from one
  // state of the database.
  q.Preload("Roles");
  return findAll<model::User>(*db_, ctx, q);
}

util::Result<std::vector<model::User>> MembershipRepository::ListUsersWithFilter(
    const util::Ctx& ctx, model::MembershipFilter& filter) {
  // GetAll applies the filter's conditions, then paging and sorting, and may normalise the filter
  // in place.
  return GetAll(ctx, filter);
}

util::Result<std::vector<model::Role>> MembershipRepository::ListRoles(const util::Ctx& ctx) {
  // There are no preloads here, so this is a single plain run.
  return findAll<model::Role>(*db_, ctx, db::Query("roles"));
}

util::Result<std::vector<model::Permission>> MembershipRepository::ListPermissions(
    const util::Ctx& ctx) {
  return findAll<model::Permission>(*db_, ctx, db::Query("permissions"));
}

}  // namespace repository
