/*
 * Keeps routes and stages in registration order and matches request paths against them segment by
 * segment. Registration joins a path with its group's prefix and splits it into segments,
 * lower-cased except for ":name" parameters. Match compares literal segments ignoring ASCII case,
 * collects parameters and lets "*" take the rest of the path. Stages are stored with the method
 * "USE" and prefix set, which makes them match any method and any path below their prefix. Groups
 * add to the same Router, carrying their prefix.
 */
#include "http/router.hpp"

#include <algorithm>
#include <array>

namespace http {
namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The second argument must already be lower-case; only the first is folded.
bool equalsLower(std::string_view received, std::string_view lowered) {
  if (received.size() != lowered.size()) return false;
  for (std::size_t i = 0; i < received.size(); ++i)
    if (lower(received[i]) != lowered[i]) return false;
  return true;
}

// "/a/b/" → "/a/b"; the root stays "/".
std::string_view trimSlash(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  return p;
}

std::string joinPath(std::string_view prefix, std::string_view path) {
  std::string full(trimSlash(prefix));
  // joinPath("/api/", "users") gives "/api/users"; a root prefix is dropped, and joinPath("", "")
  // gives "/".
  if (full == "/") full.clear();
  if (path.empty() || path.front() != '/') full += '/';
  full += path;
  return full.empty() ? "/" : full;
}

std::vector<std::string> splitSegments(std::string_view path) {
  std::vector<std::string> segs;
  path = trimSlash(path);
  std::size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    const std::size_t end = std::min(path.find('/', i), path.size());
    std::string seg(path.substr(i, end - i));
    // seg is never empty here because slashes are skipped above: "/Users/:ID/" gives ["users",
    // ":ID"].
    if (seg.front() != ':') std::transform(seg.begin(), seg.end(), seg.begin(), lower);
    segs.push_back(std::move(seg));
    i = end;
  }
  return segs;
}

}  // namespace

bool IsKnownMethod(std::string_view method) {
  static constexpr std::array<std::string_view, 9> kMethods = {
      "GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH"};
  // The comparison is exact, so lower-case method names are unknown.
  return std::find(kMethods.begin(), kMethods.end(), method) != kMethods.end();
}

bool Route::Match(std::string_view reqMethod, std::string_view reqPath,
                  std::vector<std::pair<std::string_view, std::string_view>>& params) const {
  // GET routes also answer HEAD.
  if (!prefix && method != reqMethod && !(method == "GET" && reqMethod == "HEAD")) return false;
  params.clear();
  std::string_view rest = trimSlash(reqPath);
  for (std::size_t s = 0; s < segments.size(); ++s) {
    const std::string& seg = segments[s];
    if (seg == "*") {
      // The rest of the path, without its leading slash.
      params.emplace_back("*", rest.empty() ? rest : rest.substr(1));
      return true;
    }
    if (rest.empty() || rest.front() != '/') return false;
    rest.remove_prefix(1);
    const std::size_t end = std::min(rest.find('/'), rest.size());
    const std::string_view part = rest.substr(0, end);
    if (seg.front() == ':') {
      // An empty part, as in "/users//x", never fills a parameter.
      if (part.empty()) return false;
      params.emplace_back(std::string_view(seg).substr(1), part);
    } else if (!equalsLower(part, seg)) {
      return false;
    }
    // rest now starts at the next slash or is empty.
    rest.remove_prefix(end);
  }
  // A stage covers everything below its prefix; a route needs the whole path.
  return prefix || rest.empty() || rest == "/";
}

void Router::addRoute(std::string method, std::string_view path, bool prefix,
                      std::vector<Handler> handlers) {
  Route r;
  r.method = std::move(method);
  r.path = std::string(path);
  // Parameter names matched later are views into these segment strings.
  r.segments = splitSegments(path);
  r.prefix = prefix;
  r.handlers = std::move(handlers);
  routes_.push_back(std::move(r));
}

Router& Router::Use(Handler stage) { return Use("/", std::move(stage)); }

Router& Router::Use(std::string_view prefix, Handler stage) {
  addRoute("USE", joinPath("", prefix), true, {std::move(stage)});
  return *this;
}

Router& Router::Add(std::string_view method, std::string_view path, std::vector<Handler> handlers) {
  addRoute(std::string(method), joinPath("", path), false, std::move(handlers));
  return *this;
}

Group Router::MakeGroup(std::string_view prefix, std::vector<Handler> stages) {
  Group g(*this, joinPath("", prefix));
  for (auto& s : stages) g.Use(std::move(s));
  return g;
}

Group Group::MakeGroup(std::string_view prefix, std::vector<Handler> stages) {
  Group g(*router_, joinPath(prefix_, prefix));
  for (auto& s : stages) g.Use(std::move(s));
  return g;
}

Group& Group::Use(Handler stage) {
  router_->addRoute("USE", prefix_, true, {std::move(stage)});
  return *this;
}

Group& Group::Add(std::string_view method, std::string_view path, std::vector<Handler> handlers) {
  router_->addRoute(std::string(method), joinPath(prefix_, path), false, std::move(handlers));
  return *this;
}

}  // namespace http
