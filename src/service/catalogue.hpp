#pragma once

// The smaller services of the container besides membership. Most have no
// operations yet; they exist so the wiring has a place for them.

#include <any>
#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "util/error.hpp"

namespace repository {
template <class T, class F>
class BaseRepository;
}  // namespace repository

namespace service {

// The generic repository over untyped entities and filters. No catalogue
// service is given one yet, so the field stays empty.
using UntypedRepository = repository::BaseRepository<std::any, std::any>;

// Counts how often a service type was built, so start-up tests can show that
// services registered only for later use are never constructed.
template <class T>
class ConstructionCounter {
 public:
  static int Constructions() { return count_.load(std::memory_order_relaxed); }

 protected:
  ConstructionCounter() { count_.fetch_add(1, std::memory_order_relaxed); }
  ConstructionCounter(const ConstructionCounter&) : ConstructionCounter() {}
  ConstructionCounter& operator=(const ConstructionCounter&) = default;
  ~ConstructionCounter() = default;

 private:
  static inline std::atomic<int> count_{0};
};

class ServerService {
 public:
  // {"status": "running", "uptime": "0s"}; a new map on every call.
  std::map<std::string, std::string> GetServerStatus() const;
  util::Status StartServer();
  util::Status StopServer();
  util::Status RestartServer();

 private:
  std::shared_ptr<UntypedRepository> repo;
};

class ApiService {
 public:
  // {"name": "Quill Server API", "status": "active", "version": "1.0.0"}; a new map on every call.
  std::map<std::string, std::string> GetApiInfo() const;
  // Accepts the server service (of any type) and keeps nothing.
  void SetServerService(const std::any& serverService);

 private:
  std::shared_ptr<UntypedRepository> repo;
};

class ConfigService {
 public:
  // Accepts the server service and keeps nothing.
  void SetServerService(const std::shared_ptr<ServerService>& serverService);

 private:
  std::shared_ptr<UntypedRepository> repo;
};

class StateHistoryService : public ConstructionCounter<StateHistoryService> {
 private:
  std::shared_ptr<UntypedRepository> repo;
};

class LookupService : public ConstructionCounter<LookupService> {
 private:
  std::shared_ptr<UntypedRepository> repo;
};

class DistributionService : public ConstructionCounter<DistributionService> {
 private:
  std::shared_ptr<UntypedRepository> repo;
};

class PlatformService : public ConstructionCounter<PlatformService> {
 private:
  std::shared_ptr<UntypedRepository> repo;
};

class FirewallService : public ConstructionCounter<FirewallService> {
 private:
  std::shared_ptr<UntypedRepository> repo;
};

std::shared_ptr<ApiService> NewApiService();
std::shared_ptr<ServerService> NewServerService();
std::shared_ptr<ConfigService> NewConfigService();
std::shared_ptr<StateHistoryService> NewStateHistoryService();
std::shared_ptr<LookupService> NewLookupService();
std::shared_ptr<DistributionService> NewDistributionService();
std::shared_ptr<PlatformService> NewPlatformService();
std::shared_ptr<FirewallService> NewFirewallService();

}  // namespace service
