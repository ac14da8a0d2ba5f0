#pragma once

#include <optional>

#include "http/router.hpp"

namespace controller {

// The record of route groups handed to every controller. The last three groups are
// never created.
struct RouteGroups {
  std::optional<http::Group> API;    // /api/v1/api
  std::optional<http::Group> Auth;   // /api/v1/auth
  std::optional<http::Group> Users;  // /api/v1/membership
  std::optional<http::Group> Roles;
  std::optional<http::Group> System;
  std::optional<http::Group> Admin;
};

}  // namespace controller
