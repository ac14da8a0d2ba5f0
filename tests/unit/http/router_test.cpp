/*
 * Tests route matching and group prefixes. A static route ignores case and one trailing slash, and
 * GET routes also answer HEAD. A :name segment matches exactly one non-empty segment, a trailing *
 * matches the rest of the path including nothing, and a Use prefix matches any method at its path
 * or below it. Captured parameters are views into the path as received, and nested groups join
 * their prefixes.
 */
#include "http/router.hpp"

#include <gtest/gtest.h>

namespace {

// Builds a router with a single route and returns a copy of it. Prefix routes go in through Use
// with a stage that just calls Next; others go in through Add with a handler that just succeeds.
http::Route route(std::string method, std::string path, bool prefix = false) {
  http::Router r;
  if (prefix)
    r.Use(path, [](http::Context& c) -> http::Awaitable<util::Status> { co_return co_await c.Next(); });
  else
    r.Add(method, path, {[](http::Context&) -> http::Awaitable<util::Status> { co_return util::Ok(); }});
  return r.Routes().front();
}

}  // namespace

TEST(Route, MatchingRules) {
  const struct {
    const char* method;
    const char* pattern;
    bool prefix;
    const char* reqMethod;
    const char* path;
    bool match;
  } cases[] = {
      {"GET", "/health", false, "GET", "/health", true},
      {"GET", "/health", false, "GET", "/HEALTH", true},
      {"GET", "/health", false, "GET", "/health/", true},
      {"GET", "/health", false, "GET", "/healthz", false},
      {"GET", "/health", false, "GET", "/health/x", false},
      {"GET", "/health", false, "HEAD", "/health", true},
      {"GET", "/health", false, "POST", "/health", false},
      {"POST", "/api/v1/membership/", false, "POST", "/api/v1/membership", true},
      {"GET", "/api/v1/membership/:id", false, "GET", "/api/v1/membership/abc", true},
      {"GET", "/api/v1/membership/:id", false, "GET", "/api/v1/membership/", false},
      {"GET", "/api/v1/membership/:id", false, "GET", "/api/v1/membership/a/b", false},
      {"GET", "/swagger/*", false, "GET", "/swagger", true},
      {"GET", "/swagger/*", false, "GET", "/swagger/index.html", true},
      {"GET", "/swagger/*", false, "GET", "/swaggerx", false},
      {"USE", "/api/v1/membership", true, "DELETE", "/api/v1/membership/x/y", true},
      {"USE", "/api/v1/membership", true, "GET", "/api/v1/membership", true},
      {"USE", "/api/v1/membership", true, "GET", "/api/v1/membershipx", false},
      {"USE", "/", true, "PATCH", "/anything/at/all", true},
      // Paths are matched as received: an escaped slash is not a separator.
      {"GET", "/api/v1/membership/:id", false, "GET", "/api/v1/membership/a%2Fb", true},
  };
  // A fresh route and parameter vector are built for each case, so no case sees another's
  // captures.
  for (const auto& c : cases) {
    const http::Route r = route(c.method, c.pattern, c.prefix);
    std::vector<std::pair<std::string_view, std::string_view>> params;
    EXPECT_EQ(r.Match(c.reqMethod, c.path, params), c.match) << c.pattern << " vs " << c.reqMethod << " " << c.path;
  }
}

TEST(Route, ParametersAreViewsOfTheReceivedPath) {
  const http::Route id = route("GET", "/api/v1/membership/:id");
  std::vector<std::pair<std::string_view, std::string_view>> params;
  // The pattern is lower-case and the request is mixed-case with a trailing slash, yet the
  // captured value keeps its braces and case.
  ASSERT_TRUE(id.Match("GET", "/API/v1/membership/{ABC-def}/", params));
  ASSERT_EQ(params.size(), 1u);
  EXPECT_EQ(params[0].first, "id");
  EXPECT_EQ(params[0].second, "{ABC-def}") << "keeps the case as received";

  const http::Route wild = route("GET", "/swagger/*");
  // The params vector is reused, and element 0 is read after each match to find the wildcard's
  // remainder, slashes included.
  ASSERT_TRUE(wild.Match("GET", "/swagger/a/b.js", params));
  EXPECT_EQ(params[0].second, "a/b.js");
  ASSERT_TRUE(wild.Match("GET", "/swagger/", params));
  // /swagger/ leaves an empty remainder, which still counts as a match.
  EXPECT_EQ(params[0].second, "");
}

TEST(Router, GroupsJoinPrefixes) {
  http::Router r;
  auto v1 = r.MakeGroup("/api/v1");
  auto users = v1.MakeGroup("/membership");
  users.Get("/:id", {});
  users.Get("/", {});
  // Routes added through a nested group land in the root router, with both prefixes joined and the
  // trailing slash of / kept.
  ASSERT_EQ(r.Routes().size(), 2u);
  EXPECT_EQ(r.Routes()[0].path, "/api/v1/membership/:id");
  EXPECT_EQ(r.Routes()[1].path, "/api/v1/membership/");
}

TEST(Methods, KnownList) {
  for (const char* m : {"GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH"})
    EXPECT_TRUE(http::IsKnownMethod(m)) << m;
  // Method names are case-sensitive, so lower-case get fails, as do extension methods and the
  // empty string.
  for (const char* m : {"get", "BREW", "PROPFIND", ""}) EXPECT_FALSE(http::IsKnownMethod(m)) << m;
}
