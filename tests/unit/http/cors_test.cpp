#include <gtest/gtest.h>

#include "http/stages.hpp"

TEST(CorsOrigins, ParsesAndNormalises) {
  auto config = http::ParseCorsOrigins(" HTTP://LocalHost:5173 , https://*.Example.com,https://app.test/ ");
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(config->origins, (std::vector<std::string>{"http://localhost:5173", "https://app.test"}));
  // The *.Example.com entry is lower-cased too and moved out of the plain origin list.
  EXPECT_EQ(config->subdomains, (std::vector<std::string>{"https://*.example.com"}));

  EXPECT_TRUE(http::CorsOriginAllowed(*config, "http://localhost:5173"));
  EXPECT_TRUE(http::CorsOriginAllowed(*config, "https://app.test"));
  EXPECT_TRUE(http::CorsOriginAllowed(*config, "https://a.example.com"));
  EXPECT_TRUE(http::CorsOriginAllowed(*config, "https://a.b.example.com"));
  // The apex domain has no label before .example.com; a host over http breaks the scheme rule;
  // evilexample.com ends in the base name without the dot.
  EXPECT_FALSE(http::CorsOriginAllowed(*config, "https://example.com"));
  EXPECT_FALSE(http::CorsOriginAllowed(*config, "http://a.example.com"));
  EXPECT_FALSE(http::CorsOriginAllowed(*config, "https://evilexample.com"));
  EXPECT_FALSE(http::CorsOriginAllowed(*config, "http://localhost:5174"));
}

TEST(CorsOrigins, RefusesWildcardAndNonOrigins) {
  auto wildcard = http::ParseCorsOrigins("*");
  ASSERT_FALSE(wildcard);
  EXPECT_EQ(wildcard.error().message,
            "[CORS] Insecure setup, 'AllowCredentials' is set to true, and 'AllowOrigins' is set to a wildcard.");
  // A missing scheme, empty host, path, query, fragment, empty scheme and a trailing empty entry
  // each count as invalid.
  for (const char* bad : {"localhost:5173", "http://", "http://host/path", "http://host?q=1", "http://host#f",
                          "://host", "http://a.test,"}) {
    auto r = http::ParseCorsOrigins(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message.rfind("[CORS] Invalid origin format in configuration: ", 0), 0u) << bad;
  }
}
