/*
 * Wires the service catalogue into the container. RegisterCatalogueServices stores one constructor
 * per catalogue slot; it builds nothing. CrossReferenceServices is the step that first builds the
 * server, API and configuration services. It then gives the server service to the other two.
 */
#include "app/catalogue_wiring.hpp"

#include "service/catalogue.hpp"
#include "util/logging.hpp"

namespace app {
namespace {

// Adapts a plain factory function into a slot constructor. The shared_ptr it returns becomes a
// successful Result each time the slot resolves it.
template <class T>
typename Slot<T>::Constructor constant(std::shared_ptr<T> (*make)()) {
  return [make]() -> util::Result<std::shared_ptr<T>> { return make(); };
}

}  // namespace

void RegisterCatalogueServices(Container& container) {
  (void)container.serverService.Provide(constant(service::NewServerService));
  (void)container.stateHistoryService.Provide(constant(service::NewStateHistoryService));
  (void)container.apiService.Provide(constant(service::NewApiService));
  (void)container.configService.Provide(constant(service::NewConfigService));
  (void)container.lookupService.Provide(constant(service::NewLookupService));
  (void)container.distributionService.Provide(constant(service::NewDistributionService));
  (void)container.platformService.Provide(constant(service::NewPlatformService));
  (void)container.firewallService.Provide(constant(service::NewFirewallService));
}

util::Status CrossReferenceServices(Container& container) {
  // Invoke resolves the server slot first, then API, then configuration. If any of them fails to
  // build, the lambda never runs and that error is returned.
  return Invoke(
      [](std::shared_ptr<service::ServerService> server, std::shared_ptr<service::ApiService> api,
         std::shared_ptr<service::ConfigService> config) -> util::Status {
        logging::Debug("Setting up service cross-references");
        api->SetServerService(server);
        config->SetServerService(server);
        return util::Ok();
      },
      container.serverService, container.apiService, container.configService);
}

}  // namespace app
