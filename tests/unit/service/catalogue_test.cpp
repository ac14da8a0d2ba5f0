/*
 * Checks the service factories. API info and server status come back as new maps on each call, so
 * changing a returned map never affects the next call. The server lifecycle calls succeed and
 * leave the reported status unchanged. Setting a cross-reference leaves the server service's
 * shared pointer with a single owner. Each service type counts its own constructions, copies
 * included.
 */
#include "service/catalogue.hpp"

#include <gtest/gtest.h>

namespace {

using Map = std::map<std::string, std::string>;

TEST(ServiceCatalogue, ApiInfoAndServerStatusAreFreshMaps) {
  auto api = service::NewApiService();
  auto info = api->GetApiInfo();
  EXPECT_EQ(info, (Map{{"name", "Quill Server API"}, {"version", "1.0.0"}, {"status", "active"}}));
  // Changing the returned map must not show up in a later call.
  info["status"] = "changed";
  EXPECT_EQ(api->GetApiInfo().at("status"), "active");

  auto server = service::NewServerService();
  auto status = server->GetServerStatus();
  EXPECT_EQ(status, (Map{{"status", "running"}, {"uptime", "0s"}}));
  status.clear();
  EXPECT_EQ(server->GetServerStatus().size(), 2u);
}

TEST(ServiceCatalogue, ServerLifecycleOperationsSucceedAndChangeNothing) {
  auto server = service::NewServerService();
  EXPECT_TRUE(server->StartServer().has_value());
  EXPECT_TRUE(server->StopServer().has_value());
  EXPECT_TRUE(server->RestartServer().has_value());
  EXPECT_EQ(server->GetServerStatus().at("status"), "running");
}

TEST(ServiceCatalogue, CrossReferencesAreAcceptedAndNotKept) {
  auto server = service::NewServerService();
  // SetServerService accepts a shared pointer, an empty std::any and nullptr. After the temporary
  // services are gone, the use count of 1 shows that none of them kept the server.
  service::NewApiService()->SetServerService(server);
  service::NewApiService()->SetServerService(std::any());
  service::NewConfigService()->SetServerService(server);
  service::NewConfigService()->SetServerService(nullptr);
  EXPECT_EQ(server.use_count(), 1) << "no service holds on to the server service";
}

TEST(ServiceCatalogue, FactoriesBuildNewObjectsAndCountConstructions) {
  const int before[] = {
      service::StateHistoryService::Constructions(), service::LookupService::Constructions(),
      service::DistributionService::Constructions(), service::PlatformService::Constructions(),
      service::FirewallService::Constructions()};

  // The two calls compare unequal, so each factory call constructs a new object.
  EXPECT_NE(service::NewLookupService(), service::NewLookupService());
  auto platform = service::NewPlatformService();
  EXPECT_NE(platform, nullptr);
  EXPECT_NE(service::NewApiService(), service::NewApiService());
  EXPECT_NE(service::NewServerService(), service::NewServerService());
  EXPECT_NE(service::NewConfigService(), service::NewConfigService());

  // Only the types built since the before array changed: two lookups and one platform. The Api,
  // Server and Config factories construct none of the counted types.
  EXPECT_EQ(service::StateHistoryService::Constructions(), before[0]);
  EXPECT_EQ(service::LookupService::Constructions(), before[1] + 2);
  EXPECT_EQ(service::DistributionService::Constructions(), before[2]);
  EXPECT_EQ(service::PlatformService::Constructions(), before[3] + 1);
  EXPECT_EQ(service::FirewallService::Constructions(), before[4]);

  // Each type keeps its own count, and copies count as constructions too.
  const service::FirewallService copy = *service::NewFirewallService();
  (void)copy;
  // Plus two: one from NewFirewallService and one from copying the object it returned.
  EXPECT_EQ(service::FirewallService::Constructions(), before[4] + 2);
  EXPECT_NE(service::NewStateHistoryService(), nullptr);
  EXPECT_NE(service::NewDistributionService(), nullptr);
  EXPECT_EQ(service::StateHistoryService::Constructions(), before[0] + 1);
  EXPECT_EQ(service::DistributionService::Constructions(), before[2] + 1);
}

}  // namespace
