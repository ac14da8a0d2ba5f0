#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "util/json_writer.hpp"

namespace model {

// Generic listing parameters and the totals of a listing result.
struct Params {
  std::string SortBy;     // API name of the sort key
  std::string SortOrder;  // "asc" or "desc"
  std::int64_t Page = 0;  // from 1
  std::int64_t Limit = 0;
  std::string Search;
  std::string Filter;  // carried, not interpreted
  std::int64_t TotalRecords = 0;
  std::int64_t TotalPages = 0;

  // Page < 1 -> 1; Limit outside 1..100 -> 10; empty SortBy -> "dateCreated";
  // SortOrder other than exactly "asc"/"desc" -> "desc".
  void Validate();
  // (Page - 1) * Limit as the values stand.
  std::int64_t Offset() const;
  // TotalPages = ceil(TotalRecords / Limit) when Limit > 0; else unchanged.
  void CalculateTotalPages();

  void WriteJSON(util::JsonWriter& w) const;  // the fields as members of an open object
};

// The order a listing takes. `column` always points at one of a fixed set of column names,
// never at client text.
struct Sorting {
  std::string_view column;
  bool descending;
};

struct MembershipFilter : Params {
  std::string Username;
  std::string Email;
  std::optional<bool> Active;
  std::optional<bool> EmailVerified;
  std::string RoleID;
  std::string RoleName;
  std::optional<bool> RoleActive;
  std::optional<bool> RoleSystem;
  std::string PermissionName;
  std::string PermissionCategory;
  std::optional<bool> PermissionActive;
  std::optional<bool> PermissionSystem;
  std::string CreatedAfter;
  std::string CreatedBefore;
  std::string UpdatedAfter;
  std::string UpdatedBefore;
  bool WithRoles = false;
  bool WithPermissions = false;
  bool WithUsers = false;

  // Capability Pageable: Validate, then (offset, limit).
  std::pair<std::int64_t, std::int64_t> Pagination();
  // Capability Sortable: Validate, then the fixed column for SortBy and the direction.
  Sorting GetSorting();

  MembershipFilter& SetUserFilters(std::string username, std::string email,
                                   std::optional<bool> active, std::optional<bool> emailVerified);
  MembershipFilter& SetRoleFilters(std::string roleID, std::string roleName,
                                   std::optional<bool> roleActive, std::optional<bool> roleSystem);
  MembershipFilter& SetPermissionFilters(std::string name, std::string category,
                                         std::optional<bool> active, std::optional<bool> system);
  MembershipFilter& SetDateRangeFilters(std::string createdAfter, std::string createdBefore,
                                        std::string updatedAfter, std::string updatedBefore);
  MembershipFilter& SetPreloads(bool withRoles, bool withPermissions, bool withUsers);

  void WriteJSON(util::JsonWriter& w) const;  // a whole object, Params members first
  std::string ToJSON() const;
};

// The capabilities for an absent filter (nullptr gives the defaults (0, 10) and
// ("date_created", descending)).
std::pair<std::int64_t, std::int64_t> Pagination(MembershipFilter* filter);
Sorting GetSorting(MembershipFilter* filter);

// The column for an API sort key: fixed table, exact comparison, "date_created" otherwise.
std::string_view SortColumn(std::string_view sortBy);

}  // namespace model
