/*
 * Tests the paging and sorting rules of Params and the MembershipFilter built on them. Validate
 * clamps page, limit and sort values; Offset and CalculateTotalPages derive paging numbers from
 * them. Pagination and GetSorting turn a filter, or a null one, into an offset, a limit and a
 * fixed database column. Chained setters replace whole field groups, and ToJSON prints every
 * field.
 */
#include "model/membership_filter.hpp"

#include <gtest/gtest.h>

#include <string>

TEST(Params, ValidateNormalisesPagingAndSorting) {
  const struct {
    std::int64_t page, limit;
    std::string sortBy, sortOrder;
    std::int64_t wantPage, wantLimit;
    std::string wantSortBy, wantSortOrder;
  } cases[] = {
      {0, 0, "", "", 1, 10, "dateCreated", "desc"},
      {-3, -5, "email", "asc", 1, 10, "email", "asc"},
      {2, 100, "name", "desc", 2, 100, "name", "desc"},
      {2, 101, "name", "ASC", 2, 10, "name", "desc"},
      {7, 1, "anything", "Desc", 7, 1, "anything", "desc"},
      {1, 50, "", "asc ", 1, 50, "dateCreated", "desc"},
  };
  for (const auto& c : cases) {
    model::Params p;
    p.Page = c.page;
    p.Limit = c.limit;
    p.SortBy = c.sortBy;
    p.SortOrder = c.sortOrder;
    p.Validate();
    EXPECT_EQ(p.Page, c.wantPage);
    EXPECT_EQ(p.Limit, c.wantLimit);
    EXPECT_EQ(p.SortBy, c.wantSortBy);
    EXPECT_EQ(p.SortOrder, c.wantSortOrder);
  }
}

TEST(Params, OffsetAndTotalPages) {
  model::Params p;
  p.Page = 0;
  p.Limit = 10;
  // Offset is (Page - 1) * Limit without clamping: page 0 and limit 10 give -10; page 3 and limit
  // 20 give 40.
  EXPECT_EQ(p.Offset(), -10);  // values as they stand
  p.Page = 3;
  p.Limit = 20;
  EXPECT_EQ(p.Offset(), 40);

  const struct {
    std::int64_t records, limit, before, pages;
  } cases[] = {
      {0, 10, 99, 0}, {25, 10, 0, 3}, {10, 10, 0, 1}, {11, 10, 0, 2}, {5, 0, 7, 7}, {5, -1, 7, 7},
  };
  for (const auto& c : cases) {
    model::Params q;
    q.TotalRecords = c.records;
    q.Limit = c.limit;
    q.TotalPages = c.before;
    q.CalculateTotalPages();
    EXPECT_EQ(q.TotalPages, c.pages) << c.records << "/" << c.limit;
  }
}

TEST(MembershipFilter, PaginationValidatesFirst) {
  model::MembershipFilter f;
  f.Page = 3;
  f.Limit = 20;
  // Pagination validates the filter in place first, so page 0 becomes 1 and limit 500 becomes 10,
  // giving offset 0; a null filter gives the same defaults.
  EXPECT_EQ(f.Pagination(), std::make_pair(std::int64_t{40}, std::int64_t{20}));
  f.Page = 0;
  f.Limit = 500;
  EXPECT_EQ(f.Pagination(), std::make_pair(std::int64_t{0}, std::int64_t{10}));
  EXPECT_EQ(f.Page, 1);
  EXPECT_EQ(model::Pagination(nullptr), std::make_pair(std::int64_t{0}, std::int64_t{10}));
}

TEST(MembershipFilter, SortingUsesOnlyTheFixedColumns) {
  const struct {
    std::string sortBy, sortOrder;
    std::string_view column;
    bool descending;
  } cases[] = {
      {"username", "asc", "username", false},
      {"email", "desc", "email", true},
      {"name", "", "name", true},
      {"active", "asc", "active", false},
      {"dateCreated", "asc", "date_created", false},
      {"dateUpdated", "asc", "date_updated", false},
      {"dateUpdated", "ASC", "date_updated", true},
      {"", "", "date_created", true},
      {"Username", "asc", "date_created", false},
      {"date_updated", "asc", "date_created", false},
      {"name; DROP TABLE users", "asc", "date_created", false},
      {"password_hash", "desc", "date_created", true},
      {std::string(10 << 20, 'x'), "asc", "date_created", false},
  };
  for (const auto& c : cases) {
    model::MembershipFilter f;
    f.SortBy = c.sortBy;
    f.SortOrder = c.sortOrder;
    const model::Sorting s = f.GetSorting();
    EXPECT_EQ(s.column, c.column) << c.sortBy.substr(0, 40);
    EXPECT_EQ(s.descending, c.descending) << c.sortBy.substr(0, 40);
  }

  // On a default filter GetSorting also writes the defaults back into SortBy and SortOrder.
  model::MembershipFilter empty;
  const model::Sorting s = empty.GetSorting();
  EXPECT_EQ(s.column, "date_created");
  EXPECT_TRUE(s.descending);
  EXPECT_EQ(empty.SortBy, "dateCreated");
  EXPECT_EQ(empty.SortOrder, "desc");

  const model::Sorting absent = model::GetSorting(nullptr);
  EXPECT_EQ(absent.column, "date_created");
  EXPECT_TRUE(absent.descending);
}

TEST(MembershipFilter, SettersAssignWholeGroupsAndChain) {
  model::MembershipFilter f;
  f.SetUserFilters("jane", "jane@example.com", true, false)
      .SetRoleFilters("r1", "admin", false, true)
      .SetPermissionFilters("user:read", "user", true, std::nullopt)
      .SetDateRangeFilters("2026-01-01", "2026-02-01", "2026-01-15", "")
      .SetPreloads(true, true, true);
  EXPECT_EQ(f.Username, "jane");
  EXPECT_EQ(f.Active, true);
  EXPECT_EQ(f.EmailVerified, false);
  EXPECT_EQ(f.RoleName, "admin");
  EXPECT_EQ(f.RoleSystem, true);
  EXPECT_FALSE(f.PermissionSystem);
  EXPECT_EQ(f.UpdatedAfter, "2026-01-15");
  EXPECT_TRUE(f.WithRoles && f.WithPermissions && f.WithUsers);

  // Each setter replaces its whole group, with nullopt clearing a flag, and returns the filter so
  // calls chain; the other groups stay as they were.
  f.SetUserFilters("", "", std::nullopt, std::nullopt).SetPreloads(false, false, false);
  EXPECT_TRUE(f.Username.empty() && f.Email.empty());
  EXPECT_FALSE(f.Active);
  EXPECT_FALSE(f.EmailVerified);
  EXPECT_FALSE(f.WithRoles || f.WithPermissions || f.WithUsers);
  EXPECT_EQ(f.RoleName, "admin");  // other groups untouched
}

TEST(MembershipFilter, JSONForm) {
  model::MembershipFilter f;
  f.Page = 2;
  f.Limit = 20;
  f.Search = "<j>";
  f.Active = true;
  f.WithRoles = true;
  EXPECT_EQ(f.ToJSON(),
            R"({"sortBy":"","sortOrder":"","page":2,"limit":20,"search":"\u003cj\u003e",)"
            R"("filter":"","totalRecords":0,"totalPages":0,"username":"","email":"",)"
            R"("active":true,"emailVerified":null,"roleId":"","roleName":"","roleActive":null,)"
            R"("roleSystem":null,"permissionName":"","permissionCategory":"",)"
            R"("permissionActive":null,"permissionSystem":null,"createdAfter":"",)"
            R"("createdBefore":"","updatedAfter":"","updatedBefore":"","withRoles":true,)"
            R"("withPermissions":false,"withUsers":false})");
}
