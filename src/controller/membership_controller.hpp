#pragma once

#include <memory>

#include "controller/error_handler.hpp"
#include "controller/route_groups.hpp"
#include "http/context.hpp"
#include "middleware/auth.hpp"
#include "service/membership_service.hpp"

namespace controller {

// The Membership API over HTTP: log-in, one's own profile, user administration and
// the role list. Handlers run the service on the worker pool and answer its
// failures through the error handler.
class MembershipController {
 public:
  MembershipController(std::shared_ptr<service::MembershipService> service,
                       std::shared_ptr<middleware::AuthMiddleware> auth,
                       ControllerErrorHandler errorHandler)
      : service_(std::move(service)),
        auth_(std::move(auth)),
        errorHandler_(std::move(errorHandler)) {}

  http::Awaitable<util::Status> Login(http::Context& c);
  http::Awaitable<util::Status> CreateUser(http::Context& c);
  http::Awaitable<util::Status> ListUsers(http::Context& c);
  http::Awaitable<util::Status> GetRoles(http::Context& c);
  http::Awaitable<util::Status> GetUser(http::Context& c);
  http::Awaitable<util::Status> UpdateUser(http::Context& c);
  http::Awaitable<util::Status> DeleteUser(http::Context& c);
  http::Awaitable<util::Status> GetMe(http::Context& c);

  // Registers the routes in their fixed order; the controller must outlive them.
  void RegisterRoutes(RouteGroups& groups);

 private:
  // The answer to a failed administration call: the caller's mistakes keep their
  // message and a 4xx status; only genuine failures are 500.
  util::Status answerServiceError(http::Context& c, const util::Error& err) const;
  // The answer to a failed lookup of one user: 404 unless the lookup itself broke.
  util::Status answerLookupError(http::Context& c, const util::Error& err) const;

  std::shared_ptr<service::MembershipService> service_;
  std::shared_ptr<middleware::AuthMiddleware> auth_;
  ControllerErrorHandler errorHandler_;
};

// Runs the service's SetupInitialData (a failure ends start-up through Panic with
// "failed to setup initial data: <error>"), then registers the routes. An error
// when a group or a dependency is missing.
util::Result<std::shared_ptr<MembershipController>> NewMembershipController(
    std::shared_ptr<service::MembershipService> service,
    std::shared_ptr<middleware::AuthMiddleware> auth, RouteGroups& groups);

// The path parameter as a UUID in canonical form; percent-escapes are decoded first
// so that the braced form survives clients that escape it.
util::Result<std::string> ParseIDParam(std::string_view raw);

}  // namespace controller
