/*
 * Turns errors into logged JSON error answers for controllers. HandleError is the one path every
 * wrapper takes. It logs the call site and context words, sets the status, and writes an
 * ErrorResponse. Each Handle*Error wrapper fixes the status and the context tag, and the not-found
 * and UUID wrappers build their own message.
 */
#include "controller/error_handler.hpp"

#include <fmt/format.h>

#include "util/json_writer.hpp"

namespace controller {

// Keys come out as error, then code only when it is nonzero, then details in the map's sorted
// order, for example {"error":"x","code":400,"details":{"ip":..,"method":..,"path":..}}.
std::string ErrorResponse::ToJson() const {
  util::JsonWriter w;
  w.BeginObject().Field("error", Error);
  if (Code != 0) w.Field("code", Code);
  if (!Details.empty()) {
    w.Key("details").BeginObject();
    for (const auto& [k, v] : Details) w.Field(k, v);
    w.EndObject();
  }
  w.EndObject();
  return w.Take();
}

ControllerErrorHandler NewControllerErrorHandler() {
  return ControllerErrorHandler(logging::GetErrorLogger());
}

util::Status ControllerErrorHandler::HandleError(http::Context& c, const util::Error* err, int statusCode,
                                                 std::initializer_list<std::string_view> contextWords,
                                                 std::source_location loc) const {
  // A null error writes nothing and leaves the response as it was.
  if (err == nullptr) return util::Ok();
  std::string_view path = loc.file_name();
  // The prefix length is sizeof minus the terminating NUL, so the whole prefix, slash included, is
  // removed.
  if (path.starts_with("tarn-server-manager/")) path.remove_prefix(sizeof("tarn-server-manager/") - 1);

  std::string contextPart;
  // The words are joined with '|' inside brackets: {"VALIDATION","email"} gives
  // "[VALIDATION|email] ".
  if (contextWords.size() > 0) {
    contextPart = "[";
    bool first = true;
    for (std::string_view w : contextWords) {
      if (!first) contextPart += '|';
      contextPart += w;
      first = false;
    }
    contextPart += "] ";
  }
  std::string message = err->message;
  // NUL bytes are removed before the message is logged or sent.
  std::erase(message, '\0');

  errorLogger_->LogWithContext(fmt::format("CONTROLLER_ERROR [{}:{}]", path, loc.line()), "{}{}",
                               contextPart, message);

  c.Status(statusCode);
  ErrorResponse body;
  body.Code = statusCode;
  // Below 500 the client sees the message together with the method, path and IP. From 500 up it
  // sees only the generic text, and the real message stays in the log.
  if (statusCode < 500) {
    body.Error = std::move(message);
    body.Details = {{"method", std::string(c.Method())}, {"path", std::string(c.Path())}, {"ip", c.IP()}};
  } else {
    body.Error = "Internal server error";
  }
  return c.JSON(body.ToJson());
}

util::Status ControllerErrorHandler::HandleValidationError(http::Context& c, const util::Error& err,
                                                           std::string_view field) const {
  // The call passes no loc, so the default is taken here and the log names this line in the
  // wrapper, not the controller that called it.
  return HandleError(c, &err, 400, {"VALIDATION", field});
}
util::Status ControllerErrorHandler::HandleDatabaseError(http::Context& c, const util::Error& err) const {
  return HandleError(c, &err, 500, {"DATABASE"});
}
util::Status ControllerErrorHandler::HandleAuthError(http::Context& c, const util::Error& err) const {
  return HandleError(c, &err, 401, {"AUTH"});
}
util::Status ControllerErrorHandler::HandleNotFoundError(http::Context& c, std::string_view resource) const {
  // The caller's text becomes "<resource> not found", so the answer never carries a service
  // message.
  const util::Error err(fmt::format("{} not found", resource), util::ErrorKind::kNotFound);
  return HandleError(c, &err, 404, {"NOT_FOUND"});
}
util::Status ControllerErrorHandler::HandleBusinessLogicError(http::Context& c, const util::Error& err) const {
  return HandleError(c, &err, 400, {"BUSINESS_LOGIC"});
}
util::Status ControllerErrorHandler::HandleServiceError(http::Context& c, const util::Error& err) const {
  return HandleError(c, &err, 500, {"SERVICE"});
}
util::Status ControllerErrorHandler::HandleParsingError(http::Context& c, const util::Error& err) const {
  return HandleError(c, &err, 400, {"PARSING"});
}
util::Status ControllerErrorHandler::HandleUUIDError(http::Context& c, std::string_view field) const {
  // The field name becomes both the message, "invalid user ID format" for example, and the second
  // context word.
  const util::Error err(fmt::format("invalid {} format", field), util::ErrorKind::kValidation);
  return HandleError(c, &err, 400, {"UUID_VALIDATION", field});
}

}  // namespace controller
