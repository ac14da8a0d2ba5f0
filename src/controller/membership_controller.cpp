/*
 * Serves the membership endpoints. Each handler decodes its path or body on the I/O side, runs the
 * blocking service call through c.Blocking, and then writes the JSON result or maps the failure to
 * a status. The mapping goes through answerServiceError, answerLookupError or a specific handler.
 * NewMembershipController checks its dependencies, seeds the initial data, and then has
 * RegisterRoutes bind the handlers to the auth and users groups behind authentication and
 * permission stages.
 */
#include "controller/membership_controller.hpp"

#include <array>
#include <optional>
#include <string>

#include "controller/body_decoder.hpp"
#include "util/hex.hpp"
#include "util/json_writer.hpp"
#include "util/logging.hpp"
#include "util/uuid.hpp"

namespace controller {
namespace {

using http::Awaitable;
using http::Context;

// Service calls block (database, bcrypt) and run through c.Blocking. The work
// captures by reference only: g++ 12 destroys copies made inside a co_await
// expression twice.

template <class Range>
std::string jsonArray(const Range& items) {
  // Every item writes itself into the one shared writer between the brackets.
  util::JsonWriter w;
  w.BeginArray();
  for (const auto& item : items) item.WriteJSON(w);
  w.EndArray();
  return w.Take();
}

std::string currentUserID(const Context& c) {
  const auto* id = c.LocalAs<std::string>(middleware::kUserIDKey);
  // An absent user ID gives an empty string, and GetMe answers that with 401.
  return id == nullptr ? std::string() : *id;
}

// Failures that are the server's own, whatever else they wrap.
bool isInternal(const util::Error& err) {
  // A deadline found by Is counts as internal even when the outer kind is one of the client kinds
  // below.
  if (err.Is(util::ErrorKind::kDeadline)) return true;
  switch (err.kind) {
    case util::ErrorKind::kValidation:
    case util::ErrorKind::kNotFound:
    case util::ErrorKind::kConflict:
    case util::ErrorKind::kForbidden:
      return false;
    // Every kind not listed, unauthorized included, is answered as a 500.
    default:
      return true;
  }
}

}  // namespace

util::Result<std::string> ParseIDParam(std::string_view raw) {
  return util::ParseUUID(util::PercentDecode(raw));
}

util::Status MembershipController::answerServiceError(Context& c, const util::Error& err) const {
  if (isInternal(err)) return errorHandler_.HandleServiceError(c, err);
  // kNotFound gives 404 with the fixed "User not found", kForbidden gives 403, and kConflict gives
  // 409, each keeping its message. Any other non-internal kind, which means validation, gives 400.
  switch (err.kind) {
    case util::ErrorKind::kNotFound:
      return errorHandler_.HandleNotFoundError(c, "User");
    case util::ErrorKind::kForbidden:
      return errorHandler_.HandleError(c, &err, 403, {"FORBIDDEN"});
    case util::ErrorKind::kConflict:
      return errorHandler_.HandleError(c, &err, 409, {"CONFLICT"});
    default:
      return errorHandler_.HandleError(c, &err, 400, {"VALIDATION"});
  }
}

util::Status MembershipController::answerLookupError(Context& c, const util::Error& err) const {
  if (isInternal(err)) return errorHandler_.HandleServiceError(c, err);
  return errorHandler_.HandleNotFoundError(c, "User");
}

Awaitable<util::Status> MembershipController::Login(Context& c) {
  const util::Ctx& ctx = c.UserContext();
  std::optional<std::string> username, password;
  // Absent or null keys leave their optional empty, and the service then receives an empty string
  // for them.
  const std::array<BodyField, 2> fields = {{{"username", &username}, {"password", &password}}};
  if (auto decoded = DecodeBody(c.Body(), fields); !decoded)
    co_return errorHandler_.HandleParsingError(c, decoded.error());
  logging::Debug("Login request received");
  auto token = co_await c.Blocking(
      [&] { return service_->Login(ctx, username.value_or(""), password.value_or("")); });
  // Every login failure is answered with 401, internal ones included, so its message reaches the
  // client.
  if (!token) co_return errorHandler_.HandleAuthError(c, token.error());
  // The capacity is reserved for the token plus the fixed JSON text around it.
  util::JsonWriter w(token->size() + 16);
  w.BeginObject().Field("token", *token).EndObject();
  co_return c.JSON(w.Take());
}

Awaitable<util::Status> MembershipController::CreateUser(Context& c) {
  const util::Ctx& ctx = c.UserContext();
  std::optional<std::string> username, password, role;
  const std::array<BodyField, 3> fields = {
      {{"username", &username}, {"password", &password}, {"role", &role}}};
  if (auto decoded = DecodeBody(c.Body(), fields); !decoded)
    co_return errorHandler_.HandleParsingError(c, decoded.error());
  auto user = co_await c.Blocking([&] {
    // Missing username, password or role are passed as empty strings, leaving it to the service to
    // reject them.
    return service_->CreateUser(ctx, username.value_or(""), password.value_or(""),
                                role.value_or(""));
  });
  if (!user) co_return answerServiceError(c, user.error());
  co_return c.JSON(user->ToJSON());
}

Awaitable<util::Status> MembershipController::ListUsers(Context& c) {
  const util::Ctx& ctx = c.UserContext();
  // Every user makes a long text: it is encoded on the pool too, not on the I/O thread.
  auto body = co_await c.Blocking([&]() -> util::Result<std::string> {
    auto users = service_->ListUsers(ctx);
    // The error is moved into the text result unchanged, so answerServiceError still sees its
    // original kind.
    if (!users) return util::Fail(std::move(users.error()));
    return jsonArray(*users);
  });
  if (!body) co_return answerServiceError(c, body.error());
  co_return c.JSON(std::move(*body));
}

Awaitable<util::Status> MembershipController::GetRoles(Context& c) {
  const util::Ctx& ctx = c.UserContext();
  auto roles = co_await c.Blocking([&] { return service_->GetAllRoles(ctx); });
  if (!roles) co_return answerServiceError(c, roles.error());
  // Roles are encoded on the I/O thread, unlike the user list.
  co_return c.JSON(jsonArray(*roles));
}

Awaitable<util::Status> MembershipController::GetUser(Context& c) {
  const util::Ctx& ctx = c.UserContext();
  auto id = ParseIDParam(c.Params("id"));
  // Any text that is not a UUID answers 400 "invalid user ID format" without calling the service.
  if (!id) co_return errorHandler_.HandleUUIDError(c, "user ID");
  auto user = co_await c.Blocking([&] { return service_->GetUser(ctx, *id); });
  if (!user) co_return answerLookupError(c, user.error());
  co_return c.JSON(user->ToJSON());
}

Awaitable<util::Status> MembershipController::UpdateUser(Context& c) {
  const util::Ctx& ctx = c.UserContext();
  auto id = ParseIDParam(c.Params("id"));
  if (!id) co_return errorHandler_.HandleUUIDError(c, "user ID");
  service::UpdateUserRequest req;
  const std::array<BodyField, 3> fields = {
      {{"username", &req.Username}, {"password", &req.Password}, {"roleId", &req.RoleID}}};
  if (auto decoded = DecodeBody(c.Body(), fields); !decoded)
    co_return errorHandler_.HandleParsingError(c, decoded.error());
  // The lambda captures id and req by reference. Both live in this coroutine frame across the
  // await.
  auto user = co_await c.Blocking([&] { return service_->UpdateUser(ctx, *id, req); });
  if (!user) co_return answerServiceError(c, user.error());
  co_return c.JSON(user->ToJSON());
}

Awaitable<util::Status> MembershipController::DeleteUser(Context& c) {
  const util::Ctx& ctx = c.UserContext();
  auto id = ParseIDParam(c.Params("id"));
  if (!id) co_return errorHandler_.HandleUUIDError(c, "user ID");
  auto deleted = co_await c.Blocking([&] { return service_->DeleteUser(ctx, *id); });
  // A missing user maps to 404 "User not found" through answerServiceError.
  if (!deleted) co_return answerServiceError(c, deleted.error());
  // Success answers 204 with no body.
  c.Status(204);
  co_return util::Ok();
}

Awaitable<util::Status> MembershipController::GetMe(Context& c) {
  const util::Ctx& ctx = c.UserContext();
  const std::string userID = currentUserID(c);
  // An empty ID means the authentication stage stored no user.
  if (userID.empty()) {
    const util::Error err("unauthorized: user ID not found in context",
                          util::ErrorKind::kUnauthorized);
    co_return errorHandler_.HandleAuthError(c, err);
  }
  // An unchanged database answers at once; only a real read goes to the pool.
  // The JSON form never carries the password hash.
  if (auto seen = service_->PeekUserWithPermissions(userID)) co_return c.JSON(seen->ToJSON());
  auto user = co_await c.Blocking([&] { return service_->GetUserWithPermissions(ctx, userID); });
  if (!user) co_return answerLookupError(c, user.error());
  // The hash is cleared on the pool's result before encoding. The peeked value above is sent as it
  // is.
  user->PasswordHash.clear();
  co_return c.JSON(user->ToJSON());
}

void MembershipController::RegisterRoutes(RouteGroups& groups) {
  // Handlers are called through `this`: the controller lives as long as the routes.
  auto handler = [this](Awaitable<util::Status> (MembershipController::*fn)(Context&)) {
    // Each route gets its own Handler holding the raw this and the member pointer, so no shared
    // ownership keeps the controller alive.
    return http::Handler([this, fn](Context& c) { return (this->*fn)(c); });
  };
  // Login carries no authentication stage, so it is open to anyone.
  groups.Auth->Post("/login", {handler(&MembershipController::Login)});

  // The group's authentication stage comes first, and every users route then adds its own
  // permission check ahead of its handler.
  groups.Users->Use(auth_->AuthenticateStage());
  groups.Users->Post(
      "/", {auth_->HasPermission("user:create"), handler(&MembershipController::CreateUser)});
  groups.Users->Get("/",
                    {auth_->HasPermission("user:read"), handler(&MembershipController::ListUsers)});
  // Before "/:id", so that "roles" is never read as a user identifier.
  groups.Users->Get("/roles",
                    {auth_->HasPermission("role:read"), handler(&MembershipController::GetRoles)});
  groups.Users->Get("/:id",
                    {auth_->HasPermission("user:read"), handler(&MembershipController::GetUser)});
  groups.Users->Put(
      "/:id", {auth_->HasPermission("user:update"), handler(&MembershipController::UpdateUser)});
  groups.Users->Delete(
      "/:id", {auth_->HasPermission("user:delete"), handler(&MembershipController::DeleteUser)});

  // /me lives in the open auth group, so it brings its own authentication stage and needs no
  // permission.
  groups.Auth->Get("/me", {auth_->AuthenticateStage(), handler(&MembershipController::GetMe)});
}

util::Result<std::shared_ptr<MembershipController>> NewMembershipController(
    std::shared_ptr<service::MembershipService> service,
    std::shared_ptr<middleware::AuthMiddleware> auth, RouteGroups& groups) {
  if (!service || !auth) return util::Fail("the membership controller needs a service and auth");
  // Both groups are checked before anything is seeded or registered.
  if (!groups.Auth || !groups.Users) return util::Fail("the auth or users route group is missing");
  // The service is copied here, not moved, because it is used again just below for
  // SetupInitialData.
  auto controller =
      std::make_shared<MembershipController>(service, std::move(auth), NewControllerErrorHandler());
  // Seeding runs with a background context and blocks before any route is registered. A failure
  // does not return an error but ends start-up through Panic.
  if (auto setup = service->SetupInitialData(util::Ctx::Background()); !setup)
    logging::Panic("failed to setup initial data: " + setup.error().message);
  controller->RegisterRoutes(groups);
  return controller;
}

}  // namespace controller
