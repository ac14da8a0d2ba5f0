// The start-up wiring: single shared objects built on first demand, the fixed order of
// the steps, and the fatal messages of each step.
#include "app/startup.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "service/catalogue.hpp"
#include "unit/work_dir.hpp"
#include "util/logging.hpp"

namespace {

// Each binary runs in a temporary directory: logs/ and the database file land there.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new testsupport::WorkDirEnvironment(
    "trellis-app", {{"DB_NAME", "wiring.db"},
                    {"DEFAULT_ADMIN_PASSWORD", "Adm1n!Passw0rd"},
                    {"PASSWORD", "Sup3r!Passw0rd"},
                    {"JWT_SECRET", "unit-test-secret-0123456789abcdef0123"}}));

using testsupport::ReadLog;

// The message of the Panic raised by `step`, or "" when it returned normally.
template <class F>
std::string panicOf(F step) {
  // Only PanicError is caught; any other exception escapes and fails the test.
  try {
    step();
  } catch (const logging::PanicError& e) {
    return e.what();
  }
  return "";
}

// When api or users is false, the API or Users group is left unset, so a test can remove exactly
// the group one controller needs.
std::shared_ptr<app::RouteGroups> groupsOn(http::Server& server, bool api, bool users) {
  http::Group v1 = server.MakeGroup("/api/v1");
  auto groups = std::make_shared<app::RouteGroups>();
  if (api) groups->API = v1.MakeGroup("/api");
  groups->Auth = v1.MakeGroup("/auth");
  if (users) groups->Users = v1.MakeGroup("/membership");
  return groups;
}

TEST(Slot, BuildsOnceOnFirstDemandAndSharesTheObject) {
  int built = 0;
  app::Slot<int> slot("Number");
  EXPECT_FALSE(slot.Registered());
  // Resolve without a constructor fails with a message naming the slot, rather than yielding null.
  auto missing = slot.Resolve();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "no constructor registered for Number");

  ASSERT_TRUE(slot.Provide([&]() -> util::Result<std::shared_ptr<int>> {
    ++built;
    return std::make_shared<int>(7);
  }));
  EXPECT_EQ(built, 0) << "nothing is built at registration";
  // A second constructor is refused even though the first has not run yet; the first one stays in
  // place.
  auto again = slot.Provide([]() -> util::Result<std::shared_ptr<int>> { return nullptr; });
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "a constructor for Number is already registered");

  // The first Resolve runs the constructor; the second returns the same stored pointer, so built
  // stays at 1.
  auto a = slot.Resolve();
  auto b = slot.Resolve();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ(built, 1);
}

TEST(Slot, InvokeStopsAtTheFirstFailureAndReportsIt) {
  app::Slot<int> ok("Ok"), broken("Broken"), later("Later");
  bool laterBuilt = false;
  (void)ok.ProvideValue(std::make_shared<int>(1));
  (void)broken.Provide(
      []() -> util::Result<std::shared_ptr<int>> { return util::Fail("no disk"); });
  (void)later.Provide([&]() -> util::Result<std::shared_ptr<int>> {
    laterBuilt = true;
    return std::make_shared<int>(3);
  });
  bool called = false;
  // Slots are resolved left to right: ok succeeds, broken fails, and later is never resolved.
  auto st = app::Invoke(
      [&](std::shared_ptr<int>, std::shared_ptr<int>, std::shared_ptr<int>) -> util::Status {
        called = true;
        return util::Ok();
      },
      ok, broken, later);
  ASSERT_FALSE(st);
  // The failure is wrapped with the slot's name: building Broken: no disk.
  EXPECT_EQ(st.error().message, "building Broken: no disk");
  EXPECT_FALSE(called);
  EXPECT_FALSE(laterBuilt);

  // A constructor asking for its own type.
  app::Slot<int> self("Self");
  (void)self.Provide([&]() -> util::Result<std::shared_ptr<int>> {
    // Resolving the slot that is being built is reported as a cycle instead of recursing without
    // end.
    auto r = self.Resolve();
    if (!r) return util::Fail(r.error());
    return *r;
  });
  auto cycle = self.Resolve();
  ASSERT_FALSE(cycle);
  EXPECT_NE(cycle.error().message.find("dependency cycle through Self"), std::string::npos);
}

TEST(Startup, NormalStartBuildsEachObjectOnceInOrder) {
  app::Container container;
  // Cache and database are started before Init, which builds on them.
  app::StartCache(container);
  app::StartDatabase(container);
  http::Server server;
  // Log sizes are taken before Init, so the checks below see only the lines Init wrote.
  const std::size_t debugBefore = ReadLog("debug").size();
  const std::size_t infoBefore = ReadLog("info").size();
  app::Init(container, server);

  for (bool built :
       {container.cache.Built() != nullptr, container.database.Built() != nullptr,
        container.routeGroups.Built() != nullptr, container.membershipRepository.Built() != nullptr,
        container.membershipService.Built() != nullptr, container.authMiddleware.Built() != nullptr,
        container.serverService.Built() != nullptr, container.apiService.Built() != nullptr,
        container.configService.Built() != nullptr})
    EXPECT_TRUE(built);
  EXPECT_NE(container.apiController, nullptr);
  EXPECT_NE(container.membershipController, nullptr);
  // These services have constructors registered, but nothing asked for them, so they stay unbuilt.
  for (bool unbuilt :
       {container.stateHistoryService.Built() == nullptr,
        container.lookupService.Built() == nullptr,
        container.distributionService.Built() == nullptr,
        container.platformService.Built() == nullptr, container.firewallService.Built() == nullptr})
    EXPECT_TRUE(unbuilt);
  for (bool registered :
       {container.stateHistoryService.Registered(), container.lookupService.Registered(),
        container.distributionService.Registered(), container.platformService.Registered(),
        container.firewallService.Registered()})
    EXPECT_TRUE(registered);
  // A count of zero for each class shows that no instance was made by any path during Init.
  EXPECT_EQ(service::StateHistoryService::Constructions(), 0);
  EXPECT_EQ(service::LookupService::Constructions(), 0);
  EXPECT_EQ(service::DistributionService::Constructions(), 0);
  EXPECT_EQ(service::PlatformService::Constructions(), 0);
  EXPECT_EQ(service::FirewallService::Constructions(), 0);

  // The steps in their order; the middleware was the service's invalidator before
  // the initial data was set up.
  const std::string debug = ReadLog("debug").substr(debugBefore);
  // Each line is searched from where the previous one was found, so the list must appear in this
  // order.
  std::size_t at = 0;
  for (const char* line :
       {"Initializing repositories", "Registering services", "Initializing service dependencies",
        "Setting up service cross-references", "Completed service initialization"}) {
    const std::size_t found = debug.find(line, at);
    EXPECT_NE(found, std::string::npos) << line;
    // A missing line leaves at unchanged, so the lines after it are still checked.
    at = found == std::string::npos ? at : found;
  }
  EXPECT_NE(ReadLog("info")
                .substr(infoBefore)
                .find("[AUTH_CACHE] All user info caches invalidation requested"),
            std::string::npos);

  // The API group's routes before the membership routes.
  std::vector<std::string> routes;
  // Routes lists the registrations in order, including USE entries for group middleware.
  for (const auto& r : server.Routes()) routes.push_back(r.method + " " + r.path);
  const std::vector<std::string> expected = {"USE /api/v1/api",
                                             "GET /api/v1/api/",
                                             "POST /api/v1/auth/login",
                                             "USE /api/v1/membership",
                                             "POST /api/v1/membership/",
                                             "GET /api/v1/membership/",
                                             "GET /api/v1/membership/roles",
                                             "GET /api/v1/membership/:id",
                                             "PUT /api/v1/membership/:id",
                                             "DELETE /api/v1/membership/:id",
                                             "GET /api/v1/auth/me"};
  // The auth group's /me route is expected last, after all the membership routes.
  EXPECT_EQ(routes, expected);
}

TEST(Startup, EachStepPanicsWithItsOwnMessage) {
  {
    // The cross-reference step cannot build a service.
    app::Container c;
    (void)c.serverService.Provide([]() -> util::Result<std::shared_ptr<service::ServerService>> {
      return util::Fail("out of luck");
    });
    // InitializeServices turns the build error into a panic, adding its own prefix to the message.
    EXPECT_EQ(panicOf([&] { app::InitializeServices(c); }),
              "unable to initialize services: building ServerService: out of luck");
  }
  {
    // A constructor that returns nullptr counts as a failure here, even though it reported no
    // error.
    app::Container c;
    (void)c.authMiddleware.Provide(
        []() -> util::Result<std::shared_ptr<middleware::AuthMiddleware>> { return nullptr; });
    EXPECT_EQ(panicOf([&] { app::InitializeControllers(c); }),
              "unable to initialize auth middleware");
  }
  {
    // No database: the middleware's dependencies cannot be built.
    app::Container c;
    // The cache is started but the database is not.
    app::StartCache(c);
    http::Server server;
    (void)c.routeGroups.ProvideValue(groupsOn(server, true, true));
    // The panic names the api controller step, not the middleware.
    EXPECT_EQ(panicOf([&] { app::InitializeControllers(c); }),
              "unable to initialize api controller");
  }
  {
    app::Container c;
    app::StartCache(c);
    app::StartDatabase(c);
    http::Server server;
    (void)c.routeGroups.ProvideValue(groupsOn(server, true, false));
    // Without a Users group the membership controller cannot be made, even though the API group is
    // present.
    EXPECT_EQ(panicOf([&] { app::InitializeControllers(c); }),
              "unable to initialize membership controller");
  }
  {
    app::Container c;
    (void)c.routeGroups.ProvideValue(std::make_shared<app::RouteGroups>());
    http::Server server;
    // An empty RouteGroups has no groups at all, and Init fails at route binding.
    EXPECT_EQ(panicOf([&] { app::Init(c, server); }), "unable to bind routes");
  }
  // The panics above also write a FATAL line to the shared error log in the work directory.
  EXPECT_NE(ReadLog("error").find("[FATAL] unable to initialize api controller"),
            std::string::npos);
}

}  // namespace
