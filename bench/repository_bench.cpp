// Repository costs on a database of 10,000 users, 50 roles and 20 permissions.
// Each benchmark also reports how many SQL statements one call runs.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <random>

#include "db/migrate.hpp"
#include "db/orm.hpp"
#include "repository/membership_repository.hpp"

namespace {

constexpr int kUsers = 10000, kRoles = 50, kPermissions = 20;

// Creates one temporary database file, opens it twice and fills it once. The tracing handle reads
// the same data the timed handle does, so its statement counts match the timed calls.
struct Fixture {
  std::filesystem::path dir;
  db::DatabasePtr db;        // the measured handle, trace off
  db::DatabasePtr counting;  // the same file, trace counting statements
  std::atomic<int> statements{0};
  std::shared_ptr<repository::MembershipRepository> repo, countingRepo;
  std::vector<std::string> userIDs;

  Fixture() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "trellis-bench-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place and creates the directory. Without that directory
    // nothing can run.
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    const std::string file = (dir / "bench.db").string();
    db = *db::Database::Open(file);
    db->SetPoolLimits(10, 100, std::chrono::hours(1));
    if (!db::MigrateSchema(*db)) std::abort();
    // Must run after the schema exists and before the repositories and the counting handle are
    // created.
    populate();
    repo = repository::NewMembershipRepository(db);
    db::Options opts;
    opts.trace = true;
    // Each traced statement increments the counter, which count resets before every measured call.
    opts.traceSink = [this](std::string_view) { ++statements; };
    counting = *db::Database::Open(file, std::move(opts));
    countingRepo = repository::NewMembershipRepository(counting);
  }
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  void populate() {
    // The fixed seed gives the same user-to-role links on every run.
    std::mt19937 rng(42);
    // All rows go in within one transaction. The first failed insert returns its status, and the
    // abort below stops the benchmark.
    auto st = db->Transaction(util::Ctx(), [&](db::Session& s) -> util::Status {
      std::vector<model::Permission> perms;
      for (int i = 0; i < kPermissions; ++i) {
        model::Permission p;
        p.Name = "res" + std::to_string(i) + ":act";
        p.Category = "res";
        if (auto r = db::Insert(s, p); !r) return r;
        perms.push_back(p);
      }
      std::vector<model::Role> roles;
      for (int i = 0; i < kRoles; ++i) {
        model::Role r;
        r.Name = "role" + std::to_string(i);
        if (auto x = db::Insert(s, r); !x) return x;
        std::vector<std::string> ids;
        // Each role links five permissions spaced three apart. Role 0 gets 0, 3, 6, 9 and 12; role
        // 7 gets 7, 10, 13, 16 and 19.
        for (int k = 0; k < 5; ++k) ids.push_back(perms[(i + k * 3) % kPermissions].ID);
        if (auto x = db::AddLinks(s, db::Link::kRolePermissions, r.ID, ids); !x) return x;
        roles.push_back(r);
      }
      for (int i = 0; i < kUsers; ++i) {
        model::User u;
        u.Username = "user" + std::to_string(i);
        u.Email = u.Username + "@example.com";
        u.Name = "User " + std::to_string(i);
        u.PasswordHash = "$2a$12$benchbenchbenchbenchbenchbenchbenchbenchbenchbenchbenc";
        if (auto x = db::Insert(s, u); !x) return x;
        std::vector<std::string> ids;
        // Users get one, two or three roles in turn (i % 3 + 1), each picked at random from all
        // fifty.
        for (int k = 0; k < 1 + i % 3; ++k) ids.push_back(roles[rng() % kRoles].ID);
        if (auto x = db::AddLinks(s, db::Link::kUserRoles, u.ID, ids); !x) return x;
        userIDs.push_back(u.ID);
      }
      return util::Ok();
    });
    if (!st) std::abort();
  }

  // Statements one call of `fn` runs against the counting handle.
  template <class F>
  int count(F&& fn) {
    // Runs a single call on the tracing repository after the timed loop, so tracing never affects
    // the timings.
    statements = 0;
    fn(*countingRepo);
    return statements.load();
  }
};

Fixture& fixture() {
  // Built on first use by whichever benchmark runs first and then shared. Its destructor removes
  // the directory at exit.
  static Fixture f;
  return f;
}

void BM_FindUserByIDWithPermissions(benchmark::State& state) {
  auto& f = fixture();
  const util::Ctx ctx;
  std::size_t i = 0;
  for (auto _ : state) {
    // Cycles through every user ID so successive iterations look up different rows.
    auto u = f.repo->FindUserByIDWithPermissions(ctx, f.userIDs[i++ % f.userIDs.size()]);
    if (!u) state.SkipWithError(u.error().message.c_str());
    benchmark::DoNotOptimize(u);
  }
  state.counters["statements"] =
      f.count([&](auto& r) { (void)r.FindUserByIDWithPermissions(ctx, f.userIDs[0]); });
}
BENCHMARK(BM_FindUserByIDWithPermissions)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_FindUserByUsername(benchmark::State& state) {
  auto& f = fixture();
  const util::Ctx ctx;
  int i = 0;
  for (auto _ : state) {
    auto u = f.repo->FindUserByUsername(ctx, "user" + std::to_string(i++ % kUsers));
    if (!u) state.SkipWithError(u.error().message.c_str());
    benchmark::DoNotOptimize(u);
  }
  state.counters["statements"] =
      f.count([&](auto& r) { (void)r.FindUserByUsername(ctx, "user7"); });
}
BENCHMARK(BM_FindUserByUsername)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_ListUsers(benchmark::State& state) {
  auto& f = fixture();
  const util::Ctx ctx;
  for (auto _ : state) {
    auto users = f.repo->ListUsers(ctx);
    // A list shorter than all 10,000 users marks the run as failed.
    if (!users || users->size() != static_cast<std::size_t>(kUsers))
      state.SkipWithError("ListUsers failed");
    benchmark::DoNotOptimize(users);
  }
  state.counters["statements"] = f.count([&](auto& r) { (void)r.ListUsers(ctx); });
}
BENCHMARK(BM_ListUsers)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_GetAllFilterPage(benchmark::State& state) {
  auto& f = fixture();
  const util::Ctx ctx;
  // The filter asks for page 2 at 20 per page. It is rebuilt for every call so each one starts
  // from the same values.
  auto filter = [] {
    model::MembershipFilter m;
    m.Search = "user1";
    m.Active = true;
    m.RoleName = "role7";
    m.Page = 2;
    m.Limit = 20;
    m.SortBy = "username";
    m.SortOrder = "asc";
    m.WithRoles = true;
    return m;
  };
  for (auto _ : state) {
    auto m = filter();
    auto users = f.repo->GetAll(ctx, m);
    if (!users) state.SkipWithError(users.error().message.c_str());
    benchmark::DoNotOptimize(users);
  }
  state.counters["statements"] = f.count([&](auto& r) {
    auto m = filter();
    (void)r.GetAll(ctx, m);
  });
}
BENCHMARK(BM_GetAllFilterPage)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace
