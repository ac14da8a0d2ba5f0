/*
 * Applies the same normalize-then-validate hooks to roles that permission.cpp applies to
 * permissions, and manages a role's optional list of loaded permissions. An absent list and an
 * empty list differ: HasPermission and RemovePermission treat absence as nothing to find,
 * AddPermission creates the list on first use, and WriteJSON writes null for absence but [] for an
 * empty list. ToRoleInfo and RoleInfo::WriteJSON produce a summary in which the permission array
 * is always written.
 */
#include <algorithm>

#include "model/entities.hpp"
#include "util/timefmt.hpp"
#include "util/utf8.hpp"

namespace model {
namespace {

// Counts users linked through user_roles to the role ID bound to the placeholder.
constexpr std::string_view kCountLinkedUsers =
    "SELECT count(*) FROM users JOIN user_roles ON users.id = user_roles.user_id "
    "WHERE user_roles.role_id = ?";

}  // namespace

util::Status Role::BeforeCreate(HookDB&) {
  if (ID.empty()) Init();
  Name = util::TrimLower(Name);
  Description = std::string(util::TrimSpace(Description));
  return Validate();
}

util::Status Role::BeforeUpdate(HookDB&) {
  UpdateTimestamp();
  if (!Name.empty()) Name = util::TrimLower(Name);
  if (!Description.empty()) Description = std::string(util::TrimSpace(Description));
  return Validate();
}

util::Status Role::BeforeDelete(HookDB& db) {
  // Checked before the link count, so system roles are refused without a query.
  if (System) return util::Fail("system roles cannot be deleted", util::ErrorKind::kForbidden);
  return RefuseWhileLinked(db, kCountLinkedUsers, ID,
                           "cannot delete role that is assigned to users");
}

util::Status Role::Validate() const {
  // isValidRoleName accepts an empty string, so this check is what rejects an empty name.
  if (Name.empty()) return Invalid("role name is required");
  if (Name.size() < 3 || Name.size() > 100)
    return Invalid("role name must be between 3 and 100 characters");
  if (!isValidRoleName(Name))
    return Invalid("role name can only contain letters, numbers, underscores, and hyphens");
  if (Description.size() > 500) return Invalid("role description must not exceed 500 characters");
  return util::Ok();
}

bool Role::HasPermission(std::string_view permissionName) const {
  // Matching is by exact, case-sensitive name; an absent list answers false.
  if (!Permissions) return false;
  return std::ranges::any_of(*Permissions,
                             [&](const Permission& p) { return p.Name == permissionName; });
}

void Role::AddPermission(const Permission& permission) {
  // Names stay unique within the list: adding one that is already present does nothing.
  if (HasPermission(permission.Name)) return;
  if (!Permissions) Permissions.emplace();
  Permissions->push_back(permission);
}

void Role::RemovePermission(std::string_view permissionName) {
  if (!Permissions) return;
  const auto it = std::ranges::find_if(
      *Permissions, [&](const Permission& p) { return p.Name == permissionName; });
  // Only the first match is erased, which is enough while AddPermission keeps names unique.
  if (it != Permissions->end()) Permissions->erase(it);
}

std::vector<std::string> Role::GetPermissionNames() const {
  std::vector<std::string> names;
  if (!Permissions) return names;
  names.reserve(Permissions->size());
  for (const Permission& p : *Permissions) names.push_back(p.Name);
  return names;
}

RoleInfo Role::ToRoleInfo() const {
  RoleInfo info{
      .ID = ID,
      .Name = Name,
      .Description = Description,
      .Active = Active,
      .System = System,
      .Permissions = {},
      .UserCount = 0,
      .DateCreated = util::FormatDateCreatedText(DateCreated),
  };
  // Permission order is kept, and each permission is converted with RoleCount 0.
  if (Permissions) {
    info.Permissions.reserve(Permissions->size());
    for (const Permission& p : *Permissions) info.Permissions.push_back(p.ToPermissionInfo());
  }
  return info;
}

void Role::WriteJSON(util::JsonWriter& w) const {
  w.BeginObject()
      .Field("id", ID)
      .Field("dateCreated", DateCreated)
      .Field("dateUpdated", DateUpdated)
      .Field("name", Name)
      .Field("description", Description)
      .Field("active", Active)
      .Field("system", System)
      .Key("permissions");
  // An absent list is written as null rather than an empty array, so a reader can tell not-loaded
  // from none.
  if (Permissions) {
    w.BeginArray();
    for (const Permission& p : *Permissions) p.WriteJSON(w);
    w.EndArray();
  } else {
    w.Null();
  }
  w.EndObject();
}

std::string Role::ToJSON() const {
  util::JsonWriter w;
  WriteJSON(w);
  return w.Take();
}

void RoleInfo::WriteJSON(util::JsonWriter& w) const {
  w.BeginObject()
      .Field("id", ID)
      .Field("name", Name)
      .Field("description", Description)
      .Field("active", Active)
      .Field("system", System)
      .Key("permissions")
      .BeginArray();
  // Permissions is a plain vector here, so the array is always written, empty when the role had
  // none loaded.
  for (const PermissionInfo& p : Permissions) p.WriteJSON(w);
  w.EndArray().Field("userCount", UserCount).Field("dateCreated", DateCreated).EndObject();
}

std::string RoleInfo::ToJSON() const {
  util::JsonWriter w;
  WriteJSON(w);
  return w.Take();
}

}  // namespace model
