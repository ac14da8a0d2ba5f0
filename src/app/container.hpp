#pragma once

#include <memory>
#include <optional>

#include "db/database.hpp"
#include "http/router.hpp"
#include "util/cache.hpp"

namespace app {

// The record of route groups handed to every controller. The last three groups are
// never created.
struct RouteGroups {
  std::optional<http::Group> API;
  std::optional<http::Group> Auth;
  std::optional<http::Group> Users;
  std::optional<http::Group> Roles;
  std::optional<http::Group> System;
  std::optional<http::Group> Admin;
};

// The process's shared objects, each built once. Members that later start-up steps
// fill stay empty until their step runs; services are built on first demand in the
// order the wiring asks for them.
struct Container {
  std::shared_ptr<util::InMemoryCache> cache;
  db::DatabasePtr database;
  std::shared_ptr<RouteGroups> routeGroups;
};

}  // namespace app
