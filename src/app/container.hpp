#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "controller/route_groups.hpp"
#include "db/database.hpp"
#include "util/cache.hpp"
#include "util/error.hpp"

// Only declared here: the service catalogue's header and the membership headers
// cannot share a translation unit (they declare the generic repository
// differently), so each part of the wiring includes only its own side.
namespace repository {
class MembershipRepository;
}  // namespace repository
namespace service {
class MembershipService;
class ServerService;
class StateHistoryService;
class ApiService;
class ConfigService;
class LookupService;
class DistributionService;
class PlatformService;
class FirewallService;
}  // namespace service
namespace middleware {
class AuthMiddleware;
}  // namespace middleware
namespace controller {
class ApiController;
class MembershipController;
}  // namespace controller

namespace app {

using RouteGroups = controller::RouteGroups;

// One type's constructor and, once built, its single shared object. Nothing is
// built at registration; the first Resolve runs the constructor.
template <class T>
class Slot {
 public:
  using Constructor = std::function<util::Result<std::shared_ptr<T>>()>;

  explicit Slot(std::string_view name) : name_(name) {}
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

  util::Status Provide(Constructor constructor) {
    if (constructor_) return util::Fail("a constructor for " + name_ + " is already registered");
    constructor_ = std::move(constructor);
    return util::Ok();
  }
  // A constructor that hands out `object`.
  util::Status ProvideValue(std::shared_ptr<T> object) {
    return Provide(
        [object = std::move(object), name = name_]() -> util::Result<std::shared_ptr<T>> {
          if (!object) return util::Fail("no value for " + name);
          return object;
        });
  }

  util::Result<std::shared_ptr<T>> Resolve() {
    if (object_) return object_;
    if (!constructor_) return util::Fail("no constructor registered for " + name_);
    if (building_) return util::Fail("dependency cycle through " + name_);
    building_ = true;
    auto built = constructor_();
    building_ = false;
    if (!built) return util::Fail(util::Error::Wrap("building " + name_, std::move(built.error())));
    object_ = std::move(*built);
    return object_;
  }

  bool Registered() const { return static_cast<bool>(constructor_); }
  // The object when built, else null; never builds.
  const std::shared_ptr<T>& Built() const { return object_; }

 private:
  std::string name_;
  Constructor constructor_;
  std::shared_ptr<T> object_;
  bool building_ = false;
};

// Resolves the slots in order, stopping at the first error, then calls `fn` with
// the objects. `fn` returns util::Status or util::Result<...>.
template <class F, class... T>
auto Invoke(F&& fn, Slot<T>&... slots) -> std::invoke_result_t<F, std::shared_ptr<T>...> {
  std::tuple<std::shared_ptr<T>...> objects;
  util::Status failed;
  auto resolveOne = [&failed](auto& slot, auto& target) {
    if (!failed) return;
    auto r = slot.Resolve();
    if (!r) {
      failed = util::Fail(std::move(r.error()));
      return;
    }
    target = std::move(*r);
  };
  std::apply([&](auto&... targets) { (resolveOne(slots, targets), ...); }, objects);
  if (!failed) return util::Fail(std::move(failed.error()));
  return std::apply(std::forward<F>(fn), std::move(objects));
}

// The process's shared objects, each built once and kept until the process ends.
// Constructors are registered by the start-up steps; objects come into being on
// first demand, so the order of building follows the order of asking.
struct Container {
  Slot<util::InMemoryCache> cache{"InMemoryCache"};
  Slot<db::Database> database{"database handle"};
  Slot<RouteGroups> routeGroups{"RouteGroups"};

  Slot<repository::MembershipRepository> membershipRepository{"MembershipRepository"};
  // Also handed out wherever a MembershipServiceInterface is needed.
  Slot<service::MembershipService> membershipService{"MembershipService"};
  Slot<service::ServerService> serverService{"ServerService"};
  Slot<service::StateHistoryService> stateHistoryService{"StateHistoryService"};
  Slot<service::ApiService> apiService{"ApiService"};
  Slot<service::ConfigService> configService{"ConfigService"};
  Slot<service::LookupService> lookupService{"LookupService"};
  Slot<service::DistributionService> distributionService{"DistributionService"};
  Slot<service::PlatformService> platformService{"PlatformService"};
  Slot<service::FirewallService> firewallService{"FirewallService"};

  Slot<middleware::AuthMiddleware> authMiddleware{"AuthMiddleware"};

  // The controllers, kept so that the routes' handlers outlive nothing they use.
  std::shared_ptr<controller::ApiController> apiController;
  std::shared_ptr<controller::MembershipController> membershipController;
};

}  // namespace app
