/*
 * Normalizes listing parameters and turns a membership filter into paging, ordering and JSON.
 * Params::Validate repairs page, limit and sort fields in place, and MembershipFilter::Pagination
 * and GetSorting call it first, so asking for either one changes the filter itself. API sort keys
 * map through a fixed table to column names, and the free overloads give defaults for a null
 * filter. Each chained setter overwrites one group of criteria, and WriteJSON emits the Params
 * members followed by the membership criteria in one object.
 */
#include "model/membership_filter.hpp"

namespace model {
namespace {

// Used both when Validate repairs an out-of-range Limit and as the limit for a null filter.
constexpr std::int64_t kDefaultLimit = 10;
constexpr std::int64_t kMaxLimit = 100;

// An unset optional is written as JSON null, so a reader can tell an unset criterion from false.
void writeOptionalBool(util::JsonWriter& w, std::string_view key, const std::optional<bool>& v) {
  w.Key(key);
  if (v)
    w.Bool(*v);
  else
    w.Null();
}

}  // namespace

void Params::Validate() {
  if (Page <= 0) Page = 1;
  // For example, Limit 0 or 150 becomes 10, while 100 is kept.
  if (Limit < 1 || Limit > kMaxLimit) Limit = kDefaultLimit;
  if (SortBy.empty()) SortBy = "dateCreated";
  if (SortOrder != "asc" && SortOrder != "desc") SortOrder = "desc";
}

std::int64_t Params::Offset() const {
  return (Page - 1) * Limit;
}

void Params::CalculateTotalPages() {
  // Rounds up: 25 records at Limit 10 give (25 + 9) / 10 = 3 pages.
  if (Limit > 0) TotalPages = (TotalRecords + Limit - 1) / Limit;
}

void Params::WriteJSON(util::JsonWriter& w) const {
  w.Field("sortBy", SortBy)
      .Field("sortOrder", SortOrder)
      .Field("page", Page)
      .Field("limit", Limit)
      .Field("search", Search)
      .Field("filter", Filter)
      .Field("totalRecords", TotalRecords)
      .Field("totalPages", TotalPages);
}

std::string_view SortColumn(std::string_view sortBy) {
  struct Entry {
    std::string_view key;
    std::string_view column;
  };
  // The table is static, so the returned views stay valid after the call and Sorting can hold one;
  // an unknown key such as "password" falls through to "date_created".
  static constexpr Entry kColumns[] = {
      {"username", "username"},
      {"email", "email"},
      {"name", "name"},
      {"active", "active"},
      {"dateCreated", "date_created"},
      {"dateUpdated", "date_updated"},
  };
  for (const Entry& e : kColumns)
    if (sortBy == e.key) return e.column;
  return "date_created";
}

std::pair<std::int64_t, std::int64_t> MembershipFilter::Pagination() {
  Validate();
  // Same arithmetic as Offset, but after Validate: Page 3 with Limit 10 yields (20, 10).
  return {(Page - 1) * Limit, Limit};
}

Sorting MembershipFilter::GetSorting() {
  Validate();
  // Any SortOrder other than "desc" sorts ascending; after Validate, "asc" is the only such value
  // left.
  return Sorting{SortColumn(SortBy), SortOrder == "desc"};
}

std::pair<std::int64_t, std::int64_t> Pagination(MembershipFilter* filter) {
  if (filter == nullptr) return {0, kDefaultLimit};
  return filter->Pagination();
}

Sorting GetSorting(MembershipFilter* filter) {
  if (filter == nullptr) return Sorting{"date_created", true};
  return filter->GetSorting();
}

// Every argument replaces its field, so passing empty strings or nullopt clears criteria set
// earlier; returning *this lets the setters chain.
MembershipFilter& MembershipFilter::SetUserFilters(std::string username, std::string email,
                                                   std::optional<bool> active,
                                                   std::optional<bool> emailVerified) {
  Username = std::move(username);
  Email = std::move(email);
  Active = active;
  EmailVerified = emailVerified;
  return *this;
}

MembershipFilter& MembershipFilter::SetRoleFilters(std::string roleID, std::string roleName,
                                                   std::optional<bool> roleActive,
                                                   std::optional<bool> roleSystem) {
  RoleID = std::move(roleID);
  RoleName = std::move(roleName);
  RoleActive = roleActive;
  RoleSystem = roleSystem;
  return *this;
}

MembershipFilter& MembershipFilter::SetPermissionFilters(std::string name, std::string category,
                                                         std::optional<bool> active,
                                                         std::optional<bool> system) {
  PermissionName = std::move(name);
  PermissionCategory = std::move(category);
  PermissionActive = active;
  PermissionSystem = system;
  return *this;
}

MembershipFilter& MembershipFilter::SetDateRangeFilters(std::string createdAfter,
                                                        std::string createdBefore,
                                                        std::string updatedAfter,
                                                        std::string updatedBefore) {
  CreatedAfter = std::move(createdAfter);
  CreatedBefore = std::move(createdBefore);
  UpdatedAfter = std::move(updatedAfter);
  UpdatedBefore = std::move(updatedBefore);
  return *this;
}

MembershipFilter& MembershipFilter::SetPreloads(bool withRoles, bool withPermissions,
                                                bool withUsers) {
  WithRoles = withRoles;
  WithPermissions = withPermissions;
  WithUsers = withUsers;
  return *this;
}

void MembershipFilter::WriteJSON(util::JsonWriter& w) const {
  w.BeginObject();
  // Params::WriteJSON opens no object of its own, so it must run after BeginObject for its members
  // to land inside this one.
  Params::WriteJSON(w);
  w.Field("username", Username).Field("email", Email);
  writeOptionalBool(w, "active", Active);
  writeOptionalBool(w, "emailVerified", EmailVerified);
  w.Field("roleId", RoleID).Field("roleName", RoleName);
  writeOptionalBool(w, "roleActive", RoleActive);
  writeOptionalBool(w, "roleSystem", RoleSystem);
  w.Field("permissionName", PermissionName).Field("permissionCategory", PermissionCategory);
  writeOptionalBool(w, "permissionActive", PermissionActive);
  writeOptionalBool(w, "permissionSystem", PermissionSystem);
  w.Field("createdAfter", CreatedAfter)
      .Field("createdBefore", CreatedBefore)
      .Field("updatedAfter", UpdatedAfter)
      .Field("updatedBefore", UpdatedBefore)
      .Field("withRoles", WithRoles)
      .Field("withPermissions", WithPermissions)
      .Field("withUsers", WithUsers)
      .EndObject();
}

std::string MembershipFilter::ToJSON() const {
  util::JsonWriter w;
  // A fresh writer per call keeps the output a single top-level object.
  WriteJSON(w);
  return w.Take();
}

}  // namespace model
