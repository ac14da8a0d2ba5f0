#pragma once

#include <memory>

#include "controller/error_handler.hpp"
#include "controller/route_groups.hpp"
#include "http/context.hpp"

// Declared only: the catalogue's header cannot share a translation unit with the
// membership headers that the authentication middleware brings in.
namespace service {
class ApiService;
}  // namespace service
namespace middleware {
class AuthMiddleware;
}  // namespace middleware

namespace controller {

// Owns the API group: an authenticated probe.
class ApiController {
 public:
  ApiController(std::shared_ptr<service::ApiService> service, ControllerErrorHandler errorHandler)
      : service_(std::move(service)), errorHandler_(std::move(errorHandler)) {}

 private:
  friend util::Result<std::shared_ptr<ApiController>> NewApiController(
      std::shared_ptr<service::ApiService>, RouteGroups&,
      std::shared_ptr<middleware::AuthMiddleware>);
  // 200 with the status's reason phrase, "OK", as the text body.
  static util::Status getFirst(http::Context& c);

  std::shared_ptr<service::ApiService> service_;
  ControllerErrorHandler errorHandler_;
};

// Guards the API group with authentication and registers GET "/" on it. An error
// when the group is missing.
util::Result<std::shared_ptr<ApiController>> NewApiController(
    std::shared_ptr<service::ApiService> service, RouteGroups& groups,
    std::shared_ptr<middleware::AuthMiddleware> auth);

}  // namespace controller
