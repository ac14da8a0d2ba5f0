/*
 * Tests ApplyFilter and the filter-driven listings: how a MembershipFilter becomes joins, bound
 * conditions and preloads on a db::Query, and which users, roles and permissions come back for
 * each setting. Conditions from separate fields are ANDed, while the three search columns are ORed
 * within one condition. Both role fields share a single user_roles join, and each user-supplied
 * string goes in as a bound argument. SetPreloads takes roles, permissions and users flags in that
 * order, and the role and permission setters return the filter so calls can be chained.
 */
#include "repository/filter.hpp"

#include <gtest/gtest.h>

#include "unit/repository/fixture.hpp"

namespace {

class FilterTest : public testsupport::MembershipFixture {
 protected:
  // The filter is taken by value, and limit and sort are overridden so that every case sees all
  // users in username order. An error yields a marker entry so the comparison fails visibly.
  std::vector<std::string> list(model::MembershipFilter f) {
    f.Limit = 100;
    f.SortBy = "username";
    f.SortOrder = "asc";
    auto users = repo_->ListUsersWithFilter(ctx_, f);
    EXPECT_TRUE(users) << users.error().message;
    return users ? usernames(*users) : std::vector<std::string>{"<error>"};
  }
};

TEST(ApplyFilter, AbsentFilterLeavesTheQueryAlone) {
  // A null filter adds no condition, join or preload.
  db::Query q = repository::ApplyFilter(db::Query("users"), nullptr);
  EXPECT_TRUE(q.Conditions().empty());
  EXPECT_TRUE(q.Joins().empty());
  EXPECT_TRUE(q.Preloads().empty());
}

// Search expands to three LIKE conditions with the term wrapped in %. Active false binds as
// integer 0. Role ID and role name share one user_roles join, and the name adds the roles join.
// That makes six arguments in condition order: three for search, then active, role ID and role
// name.
TEST(ApplyFilter, BindsValuesAndJoinsUserRolesOnce) {
  model::MembershipFilter f;
  f.Search = "x'); DROP TABLE users; --";
  f.RoleID = "r1";
  f.RoleName = "admin";
  f.Active = false;
  db::Query q = repository::ApplyFilter(db::Query("users"), &f);
  ASSERT_EQ(q.Joins().size(), 2u);
  EXPECT_EQ(q.Joins()[0], R"(JOIN "user_roles" ON "users"."id" = "user_roles"."user_id")");
  EXPECT_EQ(q.Joins()[1], R"(JOIN "roles" ON "user_roles"."role_id" = "roles"."id")");
  std::string all;
  for (const auto& c : q.Conditions()) all += c + "\n";
  EXPECT_EQ(all, R"("users"."username" LIKE ? OR "users"."email" LIKE ? OR "users"."name" LIKE ?)"
                 "\n"
                 R"("users"."active" = ?)"
                 "\n"
                 R"("user_roles"."role_id" = ?)"
                 "\n"
                 R"("roles"."name" = ?)"
                 "\n");
  ASSERT_EQ(q.Arguments().size(), 6u);
  EXPECT_EQ(std::get<std::string>(q.Arguments()[0].v), "%x'); DROP TABLE users; --%");
  EXPECT_EQ(std::get<std::int64_t>(q.Arguments()[3].v), 0);
}

// Search ignores case and spans username, email and name. LIKE wildcards in the term are not
// escaped, so c_r matches. Username and Email match exactly, including case. CreatedAfter includes
// its day and CreatedBefore excludes it.
TEST_F(FilterTest, UserConditions) {
  const auto cases = [&] {
    struct Case {
      const char* what;
      model::MembershipFilter f;
      std::vector<std::string> want;
    };
    std::vector<Case> c;
    auto add = [&c](const char* what, auto setup, std::vector<std::string> want) {
      model::MembershipFilter f;
      setup(f);
      c.push_back({what, f, std::move(want)});
    };
    add("none", [](auto&) {}, {"alice", "bob", "carol", "dave"});
    add("search any case", [](auto& f) { f.Search = "LID"; }, {"alice"});  // Liddell
    add("search email", [](auto& f) { f.Search = "builder.io"; }, {"bob"});
    add("search wildcard kept", [](auto& f) { f.Search = "c_r"; }, {"carol"});
    add("search nothing", [](auto& f) { f.Search = "zzz"; }, {});
    add("username", [](auto& f) { f.Username = "bob"; }, {"bob"});
    add("username exact", [](auto& f) { f.Username = "Bob"; }, {});
    add("email", [](auto& f) { f.Email = "carol@singers.org"; }, {"carol"});
    add("inactive", [](auto& f) { f.Active = false; }, {"dave"});
    add("verified", [](auto& f) { f.EmailVerified = true; }, {"alice"});
    add("role id", [&](auto& f) { f.RoleID = roles_["beta"].ID; }, {"alice", "bob"});
    add("role name", [](auto& f) { f.RoleName = "alpha"; }, {"alice"});
    add("role id and name",
        [&](auto& f) {
          f.RoleID = roles_["beta"].ID;
          f.RoleName = "beta";
        },
        {"alice", "bob"});
    add("role id and other name",
        [&](auto& f) {
          f.RoleID = roles_["beta"].ID;
          f.RoleName = "gamma";
        },
        {});
    add("role name with user's own columns",
        [](auto& f) {
          f.RoleName = "beta";
          f.Active = true;
          f.Search = "BU";
          f.CreatedAfter = "2025-01-01";
        },
        {"bob"});
    add("created after a day includes it", [](auto& f) { f.CreatedAfter = "2025-02-01"; },
        {"bob", "carol", "dave"});
    add("created before a day excludes it", [](auto& f) { f.CreatedBefore = "2025-02-01"; },
        {"alice"});
    add("created range",
        [](auto& f) {
          f.CreatedAfter = "2025-02-01";
          f.CreatedBefore = "2025-03-31";
        },
        {"bob", "carol"});
    add("updated before", [](auto& f) { f.UpdatedBefore = "2025-01-11"; }, {"alice"});
    add("updated after", [](auto& f) { f.UpdatedAfter = "2025-04-01"; }, {"dave"});
    // The quoted text is bound as a value and matches no username.
    add("injection text is only a value", [](auto& f) { f.Username = "x' OR '1'='1"; }, {});
    return c;
  }();
  for (const auto& c : cases) EXPECT_EQ(list(c.f), c.want) << c.what;
}

// With no flags, Roles stays unloaded. The first flag loads each user's roles. The second asks for
// Permissions, which users do not have, so the whole listing fails with the schema error.
TEST_F(FilterTest, PreloadsFollowTheFlags) {
  model::MembershipFilter f;
  auto plain = repo_->ListUsersWithFilter(ctx_, f);
  ASSERT_TRUE(plain);
  for (const auto& u : *plain) EXPECT_FALSE(u.Roles);

  f.SetPreloads(true, false, false);
  auto withRoles = repo_->ListUsersWithFilter(ctx_, f);
  ASSERT_TRUE(withRoles);
  for (const auto& u : *withRoles) {
    ASSERT_TRUE(u.Roles) << u.Username;
    EXPECT_EQ(u.Roles->size(), users_[u.Username].Roles->size()) << u.Username;
  }

  // Users have no direct permissions relation.
  f.SetPreloads(true, true, false);
  auto bad = repo_->ListUsersWithFilter(ctx_, f);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message,
            "error getting records: Permissions: unsupported relations for schema users");
}

TEST_F(FilterTest, RoleAndPermissionListings) {
  repository::BaseRepository<model::Role, model::MembershipFilter> roles(db_);
  model::Role inactive;
  inactive.Name = "retired";
  inactive.Active = false;
  inactive.System = true;
  ASSERT_TRUE(repo_->CreateRole(ctx_, inactive));

  model::MembershipFilter f;
  // The third argument filters on Active and the fourth on System: false in the third finds only
  // the inactive role, and false in the fourth drops the system role.
  f.SetRoleFilters("", "", false, std::nullopt);
  EXPECT_EQ(names(*roles.GetAll(ctx_, f)), std::vector<std::string>{"retired"});
  f.SetRoleFilters("", "", std::nullopt, false).SetPreloads(false, true, true);
  auto loaded = roles.GetAll(ctx_, f);
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(names(*loaded), (std::vector<std::string>{"alpha", "beta", "gamma"}));
  for (const auto& r : *loaded) {
    ASSERT_TRUE(r.Permissions && r.Users) << r.Name;
    if (r.Name == "beta") {
      EXPECT_EQ(names(*r.Permissions), std::vector<std::string>{"user:read"});
      EXPECT_EQ(sorted(usernames(*r.Users)), (std::vector<std::string>{"alice", "bob"}));
    }
  }

  repository::BaseRepository<model::Permission, model::MembershipFilter> perms(db_);
  model::MembershipFilter pf;
  // Category user with the same active and system arguments, plus the first flag, loads each
  // permission's roles; an unlinked permission gets an empty loaded list.
  pf.SetPermissionFilters("", "user", true, false).SetPreloads(true, false, false);
  auto p = perms.GetAll(ctx_, pf);
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(names(*p), (std::vector<std::string>{"user:delete", "user:read"}));
  for (const auto& perm : *p) {
    ASSERT_TRUE(perm.Roles);
    if (perm.Name == "user:read")
      EXPECT_EQ(names(*perm.Roles), (std::vector<std::string>{"alpha", "beta"}));
    else
      EXPECT_TRUE(perm.Roles->empty());
  }
  // With preloads switched off, the name narrows the result to one permission, and Count agrees
  // with GetAll.
  pf.SetPermissionFilters("role:read", "", std::nullopt, std::nullopt)
      .SetPreloads(false, false, false);
  EXPECT_EQ(names(*perms.GetAll(ctx_, pf)), std::vector<std::string>{"role:read"});
  EXPECT_EQ(*perms.Count(ctx_, pf), 1);
}

}  // namespace
