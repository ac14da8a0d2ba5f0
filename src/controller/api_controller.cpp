/*
 * Builds the API controller and wires its one route. The group first gets the authentication
 * stage, then GET "/" answers a bare 200 through getFirst.
 */
#include "controller/api_controller.hpp"

#include "middleware/auth.hpp"

namespace controller {

util::Status ApiController::getFirst(http::Context& c) {
  return c.SendStatus(200);
}

util::Result<std::shared_ptr<ApiController>> NewApiController(
    std::shared_ptr<service::ApiService> service, RouteGroups& groups,
    std::shared_ptr<middleware::AuthMiddleware> auth) {
  // Both checks run before anything is registered, so a failure leaves the group unchanged.
  if (!groups.API) return util::Fail("the API route group is missing");
  if (!auth) return util::Fail("no authentication middleware");
  auto controller =
      std::make_shared<ApiController>(std::move(service), NewControllerErrorHandler());
  groups.API->Use(auth->AuthenticateStage());
  groups.API->Get("/", {[](http::Context& c) -> http::Awaitable<util::Status> {
                    co_return ApiController::getFirst(c);
                  }});
  return controller;
}

}  // namespace controller
