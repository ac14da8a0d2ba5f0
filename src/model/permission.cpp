/*
 * Keeps permission records normalized and checked before they are stored, guards their deletion,
 * and converts them to summary and JSON forms. The create and update hooks trim and lowercase text
 * first and then run Validate, so the length and format checks apply to the stored form. Deletion
 * is refused for system permissions and is checked against roles that still link to the
 * permission.
 */
#include "model/entities.hpp"
#include "util/timefmt.hpp"
#include "util/utf8.hpp"

namespace model {
namespace {

// Counts roles linked through role_permissions to the permission whose ID is bound to the
// placeholder.
constexpr std::string_view kCountLinkedRoles =
    "SELECT count(*) FROM roles JOIN role_permissions ON roles.id = role_permissions.role_id "
    "WHERE role_permissions.permission_id = ?";

}  // namespace

util::Status Permission::BeforeCreate(HookDB&) {
  // Init runs only when no ID is set, so an ID the caller already provided is kept.
  if (ID.empty()) Init();
  Name = util::TrimLower(Name);
  Description = std::string(util::TrimSpace(Description));
  Category = util::TrimLower(Category);
  return Validate();
}

util::Status Permission::BeforeUpdate(HookDB&) {
  UpdateTimestamp();
  // Only non-empty fields are normalized; an empty Name or Category is left as is and then refused
  // by Validate.
  if (!Name.empty()) Name = util::TrimLower(Name);
  if (!Description.empty()) Description = std::string(util::TrimSpace(Description));
  if (!Category.empty()) Category = util::TrimLower(Category);
  return Validate();
}

util::Status Permission::BeforeDelete(HookDB& db) {
  // The system flag is checked before the link count, so a system permission gets kForbidden
  // without a database query.
  if (System)
    return util::Fail("system permissions cannot be deleted", util::ErrorKind::kForbidden);
  return RefuseWhileLinked(db, kCountLinkedRoles, ID,
                           "cannot delete permission that is assigned to roles");
}

util::Status Permission::Validate() const {
  if (Name.empty()) return Invalid("permission name is required");
  // Sizes are in bytes. The format check also requires both halves to hold 2 to 50 characters, so
  // the shortest accepted name, such as "ab:cd", has 5.
  if (Name.size() < 3 || Name.size() > 100)
    return Invalid("permission name must be between 3 and 100 characters");
  if (!isValidPermissionName(Name))
    return Invalid(
        "permission name must follow the format 'resource:action' (e.g., 'user:create')");
  if (Category.empty()) return Invalid("permission category is required");
  if (Category.size() > 50) return Invalid("permission category must not exceed 50 characters");
  if (Description.size() > 500)
    return Invalid("permission description must not exceed 500 characters");
  return util::Ok();
}

std::string Permission::GetResource() const {
  // Without a colon, find returns npos and the whole name is the resource: "user:create" gives
  // "user", and "audit" gives "audit".
  return Name.substr(0, Name.find(':'));
}

std::string Permission::GetAction() const {
  const std::size_t colon = Name.find(':');
  if (colon == std::string::npos) return {};
  const std::size_t next = Name.find(':', colon + 1);
  // Takes text only up to a second colon if there is one, so "user:create:all" would give
  // "create", although Validate refuses such names.
  return Name.substr(colon + 1, next == std::string::npos ? std::string::npos : next - colon - 1);
}

PermissionInfo Permission::ToPermissionInfo() const {
  // RoleCount starts at 0 and DateCreated becomes display text, whereas Permission::WriteJSON
  // writes the stored value.
  return PermissionInfo{
      .ID = ID,
      .Name = Name,
      .Description = Description,
      .Category = Category,
      .Active = Active,
      .System = System,
      .RoleCount = 0,
      .DateCreated = util::FormatDateCreatedText(DateCreated),
  };
}

void Permission::WriteJSON(util::JsonWriter& w) const {
  w.BeginObject()
      .Field("id", ID)
      .Field("dateCreated", DateCreated)
      .Field("dateUpdated", DateUpdated)
      .Field("name", Name)
      .Field("description", Description)
      .Field("category", Category)
      .Field("active", Active)
      .Field("system", System)
      .EndObject();
}

std::string Permission::ToJSON() const {
  util::JsonWriter w;
  WriteJSON(w);
  return w.Take();
}

void PermissionInfo::WriteJSON(util::JsonWriter& w) const {
  w.BeginObject()
      .Field("id", ID)
      .Field("name", Name)
      .Field("description", Description)
      .Field("category", Category)
      .Field("active", Active)
      .Field("system", System)
      .Field("roleCount", RoleCount)
      .Field("dateCreated", DateCreated)
      .EndObject();
}

std::string PermissionInfo::ToJSON() const {
  util::JsonWriter w;
  WriteJSON(w);
  return w.Take();
}

}  // namespace model
