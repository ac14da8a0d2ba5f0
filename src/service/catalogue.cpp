/*
 * Defines the few operations of the catalogue services and their factory functions. The status and
 * info calls build a new map of fixed values on each call. Start, stop and restart report success
 * without doing anything, and both SetServerService setters discard their argument. Each New
 * function makes a default-constructed service with make_shared; for the classes that derive from
 * ConstructionCounter, this adds one to that type's count.
 */
#include "service/catalogue.hpp"

namespace service {

std::map<std::string, std::string> ServerService::GetServerStatus() const {
  // The uptime is always the literal "0s"; nothing here measures time.
  return {{"status", "running"}, {"uptime", "0s"}};
}

util::Status ServerService::StartServer() {
  return util::Ok();
}
util::Status ServerService::StopServer() {
  return util::Ok();
}
util::Status ServerService::RestartServer() {
  return util::Ok();
}

std::map<std::string, std::string> ApiService::GetApiInfo() const {
  return {{"name", "Quill Server API"}, {"version", "1.0.0"}, {"status", "active"}};
}

void ApiService::SetServerService(const std::any&) {}

void ConfigService::SetServerService(const std::shared_ptr<ServerService>&) {}

std::shared_ptr<ApiService> NewApiService() {
  return std::make_shared<ApiService>();
}
std::shared_ptr<ServerService> NewServerService() {
  return std::make_shared<ServerService>();
}
std::shared_ptr<ConfigService> NewConfigService() {
  return std::make_shared<ConfigService>();
}
std::shared_ptr<StateHistoryService> NewStateHistoryService() {
  return std::make_shared<StateHistoryService>();
}
std::shared_ptr<LookupService> NewLookupService() {
  return std::make_shared<LookupService>();
}
std::shared_ptr<DistributionService> NewDistributionService() {
  return std::make_shared<DistributionService>();
}
std::shared_ptr<PlatformService> NewPlatformService() {
  return std::make_shared<PlatformService>();
}
std::shared_ptr<FirewallService> NewFirewallService() {
  return std::make_shared<FirewallService>();
}

}  // namespace service
