/*
 * Tests the generic BaseRepository against the membership fixture's database: insert and lookup,
 * error wrapping, full-column updates, deletion guards and cascades, counting, and paging and
 * sorting. The static_asserts pin which capability concepts MembershipFilter and NoFilter satisfy,
 * and those capabilities decide which conditions, paging and sorting a listing gets. Tests read
 * seeded records through users_, roles_ and perms_. repo_ offers both the generic operations and
 * membership-specific ones such as CreateRole and FindUserByID.
 */
#include "repository/base_repository.hpp"

#include <gtest/gtest.h>

#include <any>

#include "unit/repository/fixture.hpp"

using testsupport::QueryCount;

namespace {

class BaseRepositoryTest : public testsupport::MembershipFixture {};

// MembershipFilter has all three capabilities and NoFilter has none, so a repository typed on
// NoFilter lists and counts with no conditions, paging or sort.
static_assert(repository::Filterable<model::MembershipFilter>);
static_assert(repository::Pageable<model::MembershipFilter>);
static_assert(repository::Sortable<model::MembershipFilter>);
static_assert(!repository::Filterable<repository::NoFilter>);
static_assert(!repository::Pageable<repository::NoFilter>);
static_assert(!repository::Sortable<repository::NoFilter>);

// Insert runs the create hook, so the username is stored lower-cased and the new ID is written
// back into u. GetByID nests its result: the outer level carries errors, and the inner one is
// empty when no row matches.
TEST_F(BaseRepositoryTest, InsertGetByIDAndMissingID) {
  model::User u;
  u.Username = "Erin";
  u.Email = "erin@example.com";
  u.Name = "Erin";
  u.PasswordHash = "h";
  ASSERT_TRUE(repo_->Insert(ctx_, u));
  auto back = repo_->GetByID(ctx_, u.ID);
  ASSERT_TRUE(back);
  ASSERT_TRUE(*back);
  EXPECT_EQ((*back)->Username, "erin");
  EXPECT_FALSE((*back)->Roles);  // GetByID loads no relation

  // A well-formed ID with no row is a success with an empty inner value, not an error.
  auto none = repo_->GetByID(ctx_, "00000000-0000-4000-8000-000000000000");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_F(BaseRepositoryTest, ErrorsAreWrappedWithTheirCause) {
  // Clearing ID lets the create hook assign a fresh one, and the new email differs, so only the
  // username collides.
  model::User dup = users_["alice"];
  dup.ID.clear();
  dup.Email = "other@example.com";
  auto st = repo_->Insert(ctx_, dup);
  ASSERT_FALSE(st);
  // The message gets an operation prefix, the database error is kept as the cause, and a unique
  // violation is classed as a conflict.
  EXPECT_EQ(st.error().message, "error creating record: UNIQUE constraint failed: users.username");
  ASSERT_TRUE(st.error().cause);
  EXPECT_EQ(st.error().cause->message, "UNIQUE constraint failed: users.username");
  EXPECT_TRUE(st.error().Is(util::ErrorKind::kConflict));

  model::User invalid = users_["bob"];
  invalid.Name = "x";
  // Update validates before writing, so the short name is rejected with the update prefix.
  st = repo_->Update(ctx_, invalid);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "error updating record: name must be between 2 and 100 characters");

  model::User ghost = users_["bob"];
  ghost.ID = "ghost";
  st = repo_->Update(ctx_, ghost);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "error updating record: record not found");
}

// Update writes false, null and empty values instead of skipping them as unset.
TEST_F(BaseRepositoryTest, UpdateWritesEveryColumnIncludingEmptyOnes) {
  model::User u = *repo_->FindUserByID(ctx_, users_["alice"].ID);
  u.EmailVerified = false;
  u.Active = false;
  u.LastLogin.reset();
  u.TwoFactorSecret = "";
  ASSERT_TRUE(repo_->Update(ctx_, u));
  auto back = **repo_->GetByID(ctx_, u.ID);
  EXPECT_FALSE(back.EmailVerified);
  EXPECT_FALSE(back.Active);
  EXPECT_FALSE(back.LastLogin);
  // Update leaves the role links alone.
  EXPECT_EQ(repo_->FindUserByID(ctx_, u.ID)->Roles->size(), 2u);
}

// Deletion guards refuse a role still assigned to users, any system role, and a permission still
// linked to a role; a permission with no links deletes normally.
TEST_F(BaseRepositoryTest, DeleteRunsTheDeletionGuards) {
  repository::BaseRepository<model::Role, repository::NoFilter> roles(db_);
  auto st = roles.Delete(ctx_, roles_["beta"].ID);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message,
            "error deleting record: cannot delete role that is assigned to users");

  model::Role sys;
  sys.Name = "locked";
  sys.System = true;
  ASSERT_TRUE(repo_->CreateRole(ctx_, sys));
  st = roles.Delete(ctx_, sys.ID);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "error deleting record: system roles cannot be deleted");

  repository::BaseRepository<model::Permission, repository::NoFilter> perms(db_);
  st = perms.Delete(ctx_, perms_["role:read"].ID);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message,
            "error deleting record: cannot delete permission that is assigned to roles");
  ASSERT_TRUE(perms.Delete(ctx_, perms_["user:delete"].ID));
  EXPECT_FALSE(repo_->FindPermissionByName(ctx_, "user:delete"));

  model::Role spare;
  spare.Name = "spare";
  ASSERT_TRUE(repo_->CreateRole(ctx_, spare));
  ASSERT_TRUE(repo_->AssignPermissionsToRole(ctx_, spare, {perms_["user:read"]}));
  // A role with only permission links, and no users, can be deleted.
  ASSERT_TRUE(roles.Delete(ctx_, spare.ID));
  EXPECT_FALSE(repo_->FindRoleByID(ctx_, spare.ID));
  // Its permission links went with it.
  EXPECT_EQ(QueryCount(*db_, "SELECT count(*) FROM role_permissions WHERE role_id = ?",
                       {db::Value::Text(spare.ID)}),
            0);
  // Deleting an ID that does not exist still succeeds.
  EXPECT_TRUE(roles.Delete(ctx_, "no-such-id"));
}

TEST_F(BaseRepositoryTest, DeletingAUserRemovesItsRoleLinks) {
  // Deleting a user also removes its user_roles rows, while other users' links stay.
  ASSERT_TRUE(repo_->Delete(ctx_, users_["alice"].ID));
  EXPECT_FALSE(*repo_->GetByID(ctx_, users_["alice"].ID));
  EXPECT_EQ(QueryCount(*db_, "SELECT count(*) FROM user_roles WHERE user_id = ?",
                       {db::Value::Text(users_["alice"].ID)}),
            0);
  EXPECT_EQ(links("user_roles"), 2);
}

TEST_F(BaseRepositoryTest, FilterWithoutCapabilitiesListsEverything) {
  repository::BaseRepository<model::Role, repository::NoFilter> roles(db_);
  repository::NoFilter none;
  auto all = roles.GetAll(ctx_, none);
  ASSERT_TRUE(all);
  EXPECT_EQ(names(*all), (std::vector<std::string>{"alpha", "beta", "gamma"}));
  auto n = roles.Count(ctx_, none);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3);
}

// Count applies the filter's conditions but no offset, so page 3 with limit 10 still counts all
// four users.
TEST_F(BaseRepositoryTest, CountIgnoresPaging) {
  model::MembershipFilter f;
  f.Page = 3;
  f.Limit = 10;
  auto n = repo_->Count(ctx_, f);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 4);
  // Count does not normalise the filter.
  EXPECT_EQ(f.SortBy, "");
  f.Active = true;
  EXPECT_EQ(*repo_->Count(ctx_, f), 3);
}

// The offset is (page-1)*limit: page 2 with limit 2 skips two rows, and page 3 with limit 2 is
// past the end and comes back empty. Empty sort settings mean dateCreated descending. The
// uppercase ASC is not recognised and falls back to descending. An unknown SortBy falls back to
// dateCreated while keeping a valid asc.
TEST_F(BaseRepositoryTest, GetAllPagesAndSorts) {
  const struct {
    std::string sortBy, sortOrder;
    std::int64_t page, limit;
    std::vector<std::string> want;
  } cases[] = {
      {"username", "asc", 1, 10, {"alice", "bob", "carol", "dave"}},
      {"username", "desc", 1, 10, {"dave", "carol", "bob", "alice"}},
      {"username", "asc", 2, 2, {"carol", "dave"}},
      {"username", "asc", 3, 2, {}},
      {"email", "asc", 1, 3, {"alice", "bob", "carol"}},
      {"", "", 1, 2, {"dave", "carol"}},  // date_created, descending
      {"dateCreated", "ASC", 1, 10, {"dave", "carol", "bob", "alice"}},
      {"username; DROP TABLE users", "asc", 1, 10, {"alice", "bob", "carol", "dave"}},
  };
  for (const auto& c : cases) {
    model::MembershipFilter f;
    f.SortBy = c.sortBy;
    f.SortOrder = c.sortOrder;
    f.Page = c.page;
    f.Limit = c.limit;
    auto users = repo_->GetAll(ctx_, f);
    ASSERT_TRUE(users) << users.error().message;
    EXPECT_EQ(usernames(*users), c.want) << c.sortBy << " " << c.sortOrder << " " << c.page;
  }
  // The sort text was never run as SQL; the table still has four rows.
  EXPECT_EQ(QueryCount(*db_, "SELECT count(*) FROM users"), 4);

  // Paging and sorting normalised the filter in place.
  model::MembershipFilter f;
  ASSERT_TRUE(repo_->GetAll(ctx_, f));
  // The defaults written back are page 1, limit 10, dateCreated, desc.
  EXPECT_EQ(f.Page, 1);
  EXPECT_EQ(f.Limit, 10);
  EXPECT_EQ(f.SortBy, "dateCreated");
  EXPECT_EQ(f.SortOrder, "desc");
}

// Sorting by dateUpdated uses the update column, not the creation order.
TEST_F(BaseRepositoryTest, SortsByDateUpdated) {
  auto bob = *repo_->FindUserByID(ctx_, users_["bob"].ID);
  ASSERT_TRUE(repo_->UpdateUser(ctx_, bob));  // bob becomes the most recently updated
  model::MembershipFilter f;
  f.SortBy = "dateUpdated";
  f.SortOrder = "desc";
  EXPECT_EQ(usernames(*repo_->GetAll(ctx_, f)).front(), "bob");
  f.SortOrder = "asc";
  EXPECT_EQ(usernames(*repo_->GetAll(ctx_, f)).back(), "bob");
}

}  // namespace

namespace {
// The untyped instance is a valid type; it only holds the handle.
static_assert(
    std::is_constructible_v<repository::BaseRepository<std::any, std::any>, db::DatabasePtr>);
}  // namespace
