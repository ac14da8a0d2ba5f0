/*
 * Gives every repository test a fresh, migrated database in a temporary directory, seeded through
 * the repository's own create calls so all tests start from the same data. SetUp creates the roles
 * and permissions first and keeps the objects the repository filled in, IDs included, in roles_
 * and perms_. The role-permission links and the users are built from those maps afterwards, since
 * both need IDs that exist only after creation. The helpers count rows with plain SQL and turn
 * results into sorted name lists, so tests can compare them with fixed vectors.
 */
#pragma once

// A small membership database: roles alpha, beta, gamma; permissions user:read,
// user:delete, role:read; alpha holds user:read and role:read, beta user:read,
// gamma nothing; alice is in alpha and beta, bob in beta, carol in none, dave
// (inactive) in gamma.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "repository/membership_repository.hpp"
#include "unit/db/test_support.hpp"
#include "util/timefmt.hpp"

namespace testsupport {

inline util::Instant At(const char* stored) {
  return *util::ParseStored(stored);
}

class MembershipFixture : public testing::Test {
 protected:
  void SetUp() override {
    db_ = OpenMigrated(dir_.File("app.db"));
    repo_ = repository::NewMembershipRepository(db_);
    for (const char* name : {"alpha", "beta", "gamma"}) {
      model::Role r;
      r.Name = name;
      r.Description = std::string("role ") + name;
      ASSERT_TRUE(repo_->CreateRole(ctx_, r));
      roles_[name] = r;
    }
    for (const char* name : {"user:read", "user:delete", "role:read"}) {
      model::Permission p;
      p.Name = name;
      // The category is the text before the first colon, so user:read gives user and role:read
      // gives role.
      p.Category = std::string(name).substr(0, std::string(name).find(':'));
      ASSERT_TRUE(repo_->CreatePermission(ctx_, p));
      perms_[name] = p;
    }
    // Gamma is left without links, so three role_permissions rows exist after SetUp.
    ASSERT_TRUE(repo_->AssignPermissionsToRole(ctx_, roles_["alpha"],
                                               {perms_["user:read"], perms_["role:read"]}));
    ASSERT_TRUE(repo_->AssignPermissionsToRole(ctx_, roles_["beta"], {perms_["user:read"]}));

    // Four user_roles rows result: two for alice, one each for bob and dave, none for carol.
    addUser("alice", "alice@wonder.land", "Alice Liddell", {"alpha", "beta"},
            "2025-01-10 09:00:00+00:00", true, true);
    addUser("bob", "bob@builder.io", "Bob Builder", {"beta"}, "2025-02-01 12:30:00.25+00:00", true,
            false);
    addUser("carol", "carol@singers.org", "Carol King", {}, "2025-03-05 08:00:00+00:00", true,
            false);
    addUser("dave", "dave@caves.net", "Dave Grohl", {"gamma"}, "2025-04-01 00:00:00+00:00", false,
            false);
  }

  void addUser(const char* username, const char* email, const char* name,
               std::vector<std::string> roleNames, const char* created, bool active,
               bool verified) {
    model::User u;
    u.Init();
    u.DateCreated = At(created);
    u.DateUpdated = At(created);
    u.Username = username;
    u.Email = email;
    u.Name = name;
    u.PasswordHash = "$2a$04$fixturefixturefixturefixturefixturefixturefixturefixtu";
    u.Active = active;
    u.EmailVerified = verified;
    // Emplaced before the loop so an empty roleNames still yields a loaded, empty list rather than
    // an unloaded one.
    u.Roles.emplace();
    for (const auto& r : roleNames) u.Roles->push_back(roles_[r]);
    auto st = repo_->CreateUser(ctx_, u);
    ASSERT_TRUE(st) << st.error().message;
    // Stored after CreateUser so the map holds the ID that call assigned.
    users_[username] = u;
  }

  std::int64_t links(const std::string& table) {
    return QueryCount(*db_, "SELECT count(*) FROM " + table);
  }

  static std::vector<std::string> usernames(const std::vector<model::User>& users) {
    std::vector<std::string> out;
    for (const auto& u : users) out.push_back(u.Username);
    return out;
  }
  static std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
  template <class T>
  static std::vector<std::string> names(const std::vector<T>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.Name);
    std::sort(out.begin(), out.end());
    return out;
  }

  // Declared first so it is destroyed last, after repo_ and db_ are gone.
  TempDir dir_;
  util::Ctx ctx_;
  db::DatabasePtr db_;
  std::shared_ptr<repository::MembershipRepository> repo_;
  std::map<std::string, model::Role> roles_;
  std::map<std::string, model::Permission> perms_;
  std::map<std::string, model::User> users_;
};

}  // namespace testsupport
