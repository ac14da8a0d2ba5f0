#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.hpp"
#include "model/entities.hpp"
#include "model/membership_filter.hpp"
#include "repository/base_repository.hpp"
#include "repository/snapshots.hpp"
#include "util/ctx.hpp"
#include "util/error.hpp"

namespace repository {

// Users, roles and permissions. Lookups that find nothing fail with the
// not-found error (db::NotFound, kind kNotFound); other errors are the data
// layer's own. Relations are loaded with one statement per level for the whole
// result. Writes and their link changes form one transaction.
class MembershipRepository : public BaseRepository<model::User, model::MembershipFilter> {
 public:
  explicit MembershipRepository(db::DatabasePtr db);

  // Exact, case-sensitive user name; roles and their permissions loaded.
  util::Result<model::User> FindUserByUsername(const util::Ctx& ctx, std::string_view username);
  // The ID text is bound unchanged; roles and their permissions loaded. Served
  // from the last such read of this user while the database has not changed.
  util::Result<model::User> FindUserByIDWithPermissions(const util::Ctx& ctx,
                                                        std::string_view userID);
  // FindUserByIDWithPermissions when it can answer without reading the database;
  // null otherwise. Never waits, so it may run where blocking may not.
  std::shared_ptr<const model::User> PeekUserByIDWithPermissions(std::string_view userID) const;
  // Roles loaded, their permissions not.
  util::Result<model::User> FindUserByID(const util::Ctx& ctx, std::string_view userID);

  // Inserts the user (create hook first) and a link to each role of its list;
  // existing links and the role rows are left alone.
  util::Status CreateUser(const util::Ctx& ctx, model::User& user);
  // Writes every column (update hook first) and, when the role list is loaded,
  // makes the user's links exactly that list. A user that no longer exists is
  // the not-found error.
  util::Status UpdateUser(const util::Ctx& ctx, model::User& user);
  // Removes the user's row and its role links.
  util::Status DeleteUser(const util::Ctx& ctx, std::string_view userID);

  util::Result<model::Role> FindRoleByName(const util::Ctx& ctx, std::string_view name);
  util::Result<model::Role> FindRoleByID(const util::Ctx& ctx, std::string_view roleID);
  util::Status CreateRole(const util::Ctx& ctx, model::Role& role);
  // A standard role whose name others compare exactly ("Super Admin"): the
  // name is trimmed but keeps its letter case, single spaces between words are
  // allowed, and the role is marked as a system role. Otherwise as CreateRole:
  // ID and time stamps when new, trimmed description, the role rules, and a
  // taken name is the conflict error.
  util::Status CreateSystemRole(const util::Ctx& ctx, model::Role& role);

  util::Result<model::Permission> FindPermissionByName(const util::Ctx& ctx, std::string_view name);
  util::Status CreatePermission(const util::Ctx& ctx, model::Permission& permission);
  // Every permission row, without relations.
  util::Result<std::vector<model::Permission>> ListPermissions(const util::Ctx& ctx);

  // Makes the role's permission links exactly `permissions`.
  util::Status AssignPermissionsToRole(const util::Ctx& ctx, const model::Role& role,
                                       const std::vector<model::Permission>& permissions);

  // The distinct permission names the user holds through its roles, in no
  // particular order; Active flags are not consulted.
  util::Result<std::vector<std::string>> GetUserPermissions(const util::Ctx& ctx,
                                                            std::string_view userID);

  // All users with their roles (no order clause).
  util::Result<std::vector<model::User>> ListUsers(const util::Ctx& ctx);
  util::Result<std::vector<model::User>> ListUsersWithFilter(const util::Ctx& ctx,
                                                             model::MembershipFilter& filter);
  util::Result<std::vector<model::Role>> ListRoles(const util::Ctx& ctx);

 private:
  static constexpr std::size_t kSnapshotCapacity = 4096;
  db::DatabasePtr db_;
  Snapshots<model::User> usersWithPermissions_{kSnapshotCapacity};
};

std::shared_ptr<MembershipRepository> NewMembershipRepository(db::DatabasePtr db);

}  // namespace repository
