#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/context.hpp"

namespace http {

// One entry of the ordered handler stack. A stage ("USE") matches every method on
// its prefix; a route matches its method (GET also answers HEAD) and its path.
struct Route {
  std::string method;  // "USE" for stages
  std::string path;    // as registered, for the route table
  std::vector<std::string> segments;  // lower-cased; ":name" parameter, "*" rest
  bool prefix = false;
  std::vector<Handler> handlers;

  // Matches `path` (as received) and fills `params` with views into it.
  bool Match(std::string_view method, std::string_view path,
             std::vector<std::pair<std::string_view, std::string_view>>& params) const;
};

class Router;

// Routes registered under a path prefix; stages added with Use run for every path below it.
class Group {
 public:
  Group(Router& router, std::string prefix) : router_(&router), prefix_(std::move(prefix)) {}
  Group MakeGroup(std::string_view prefix, std::vector<Handler> stages = {});
  Group& Use(Handler stage);
  Group& Add(std::string_view method, std::string_view path, std::vector<Handler> handlers);
  Group& Get(std::string_view path, std::vector<Handler> handlers) { return Add("GET", path, std::move(handlers)); }
  Group& Post(std::string_view path, std::vector<Handler> handlers) { return Add("POST", path, std::move(handlers)); }
  Group& Put(std::string_view path, std::vector<Handler> handlers) { return Add("PUT", path, std::move(handlers)); }
  Group& Delete(std::string_view path, std::vector<Handler> handlers) { return Add("DELETE", path, std::move(handlers)); }
  const std::string& Prefix() const { return prefix_; }

 private:
  Router* router_;
  std::string prefix_;
};

class Router {
 public:
  // A stage for every request (prefix "/").
  Router& Use(Handler stage);
  Router& Use(std::string_view prefix, Handler stage);
  Router& Add(std::string_view method, std::string_view path, std::vector<Handler> handlers);
  Router& Get(std::string_view path, std::vector<Handler> handlers) { return Add("GET", path, std::move(handlers)); }
  Router& Post(std::string_view path, std::vector<Handler> handlers) { return Add("POST", path, std::move(handlers)); }
  Group MakeGroup(std::string_view prefix, std::vector<Handler> stages = {});

  const std::vector<Route>& Routes() const { return routes_; }

 private:
  friend class Group;
  void addRoute(std::string method, std::string_view path, bool prefix, std::vector<Handler> handlers);
  std::vector<Route> routes_;
};

// The methods the server accepts; any other is answered 400 "Invalid http method".
bool IsKnownMethod(std::string_view method);

}  // namespace http
