#pragma once

#include <initializer_list>
#include <map>
#include <source_location>
#include <string>
#include <string_view>

#include "http/context.hpp"
#include "util/error.hpp"
#include "util/logging.hpp"

namespace controller {

// The JSON body of every controller error answer.
struct ErrorResponse {
  std::string Error;
  int Code = 0;
  std::map<std::string, std::string> Details;  // sorted keys

  std::string ToJson() const;
};

// Logs where an error was handled and answers with ErrorResponse; server errors
// (500 and above) show the client only a generic text.
class ControllerErrorHandler {
 public:
  explicit ControllerErrorHandler(const logging::ErrorLogger& logger) : errorLogger_(&logger) {}

  util::Status HandleError(http::Context& c, const util::Error* err, int statusCode,
                           std::initializer_list<std::string_view> contextWords = {},
                           std::source_location loc = std::source_location::current()) const;

  util::Status HandleValidationError(http::Context& c, const util::Error& err, std::string_view field) const;
  util::Status HandleDatabaseError(http::Context& c, const util::Error& err) const;
  util::Status HandleAuthError(http::Context& c, const util::Error& err) const;
  util::Status HandleNotFoundError(http::Context& c, std::string_view resource) const;
  util::Status HandleBusinessLogicError(http::Context& c, const util::Error& err) const;
  util::Status HandleServiceError(http::Context& c, const util::Error& err) const;
  util::Status HandleParsingError(http::Context& c, const util::Error& err) const;
  util::Status HandleUUIDError(http::Context& c, std::string_view field) const;

 private:
  const logging::ErrorLogger* errorLogger_;
};

ControllerErrorHandler NewControllerErrorHandler();

}  // namespace controller
