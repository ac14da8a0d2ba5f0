/*
 * Exercises the token module: loading settings through an injected environment lookup, issuing
 * access and refresh tokens with token::TokenManager, and checking tokens with ValidateToken,
 * including tokens signed here without the code under test. Local helpers encode and decode
 * base64url and compute HMACs directly with OpenSSL, so expected headers, payloads and signatures
 * come from an implementation independent of the manager. Environment lookups are lambdas over a
 * std::map, which lets each test choose its variables and count reads. Table-driven cases pair
 * each input with the expected error kind and, where given, its cause text; only the last test
 * touches the real process environment, through the process-wide functions.
 */
#include "token/jwt.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;

// Default HMAC key shared by signedToken, secretOnly and the expectations; a token signed with it
// must validate under any manager built from secretOnly.
constexpr std::string_view kSecret = "test-secret-of-some-length";

// --- helpers independent of the code under test ---

std::string b64url(std::string_view bytes) {
  // EVP_EncodeBlock writes four characters per three-byte group, padded, plus a terminating NUL,
  // hence the +1; for 5 bytes this is 4*((5+2)/3)+1 = 9.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  // The return value is the number of characters written without the NUL, which the resize below
  // uses to drop it.
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  // After the NUL goes, the loop below strips the '=' padding, so the result matches the unpadded
  // segments tokens use.
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  // Maps the standard alphabet onto the URL-safe one: '+' becomes '-' and '/' becomes '_'.
  for (auto& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

// Inverse of b64url for expectations: restores the standard alphabet and the padding
// EVP_DecodeBlock requires, then trims the filler bytes that padding makes it emit.
std::string unb64url(std::string text) {
  for (auto& c : text) c = c == '-' ? '+' : c == '_' ? '/' : c;
  // Counts the '=' characters appended, because EVP_DecodeBlock returns three bytes for every four
  // characters, padding included, and those extra zero bytes must be removed afterwards.
  std::size_t pad = 0;
  while (text.size() % 4 != 0) text += '=', ++pad;
  // Three output bytes per four input characters; "Zg" padded to "Zg==" gets a 3-byte buffer.
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  // EVP_DecodeBlock returns -1 for text outside the base64 alphabet; the expectation reports it
  // together with the offending text.
  EXPECT_GE(n, 0) << text;
  // Removes the filler bytes for the padding: "Zg==" decodes to 3 bytes, minus 2 for padding
  // leaves the single byte "f".
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

// Raw HMAC through OpenSSL's one-shot HMAC call; the digest md decides the output length (32 bytes
// for SHA-256, 64 for SHA-512), which HMAC reports through len.
std::string hmacOf(const EVP_MD* md, std::string_view key, std::string_view data) {
  // EVP_MAX_MD_SIZE bounds every digest OpenSSL provides, so the buffer fits whichever md is
  // passed.
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

// Builds a compact token the way a foreign issuer would: base64url header and payload joined by
// '.', then the base64url HMAC of exactly that joined text. Header and payload are taken verbatim,
// so tests can give malformed JSON or a mismatched alg a correct signature.
std::string signedToken(std::string_view header, std::string_view payload,
                        const EVP_MD* md = EVP_sha256(), std::string_view secret = kSecret) {
  const std::string input = b64url(header) + "." + b64url(payload);
  return input + "." + b64url(hmacOf(md, secret, input));
}

// nlohmann::json keeps object keys sorted, so the dump always puts alg before typ, the order the
// issued header is compared against.
std::string hsHeader(std::string_view alg) {
  return json{{"alg", alg}, {"typ", "JWT"}}.dump();
}

// Current Unix time in whole seconds, truncated, used to bracket issue times and to build exp, nbf
// and iat values.
std::int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Splits on every '.', keeping empty pieces: "a..b" gives three segments, "a.b." ends with an
// empty one, and text without dots gives one segment.
std::vector<std::string> segments(const std::string& token) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t dot; (dot = token.find('.', start)) != std::string::npos; start = dot + 1)
    out.push_back(token.substr(start, dot - start));
  out.push_back(token.substr(start));
  return out;
}

// Decodes the payload segment and parses it as ordered_json so claim order can be compared;
// parts.at throws if there are fewer than two segments.
ordered_json payloadOf(const std::string& token) {
  const auto parts = segments(token);
  EXPECT_EQ(parts.size(), 3u);
  return ordered_json::parse(unb64url(parts.at(1)));
}

// Lookup over a fixed map; a missing name yields an empty string, the same result as a variable
// explicitly set to empty.
token::EnvLookup envOf(std::map<std::string, std::string> vars) {
  // The map is moved into the lambda so the lookup owns its data and stays usable after the
  // caller's argument is gone.
  return [vars = std::move(vars)](std::string_view name) {
    const auto it = vars.find(std::string(name));
    return it == vars.end() ? std::string() : it->second;
  };
}

// Environment holding only the shared secret, so lifetimes and issuer stay at their defaults.
token::EnvLookup secretOnly() {
  return envOf({{"JWT_SECRET", std::string(kSecret)}});
}

// Text of the wrapped cause, or empty when there is none; tests use it to tell which check refused
// a token under a shared error kind.
std::string causeOf(const util::Error& e) {
  return e.cause ? e.cause->message : "";
}

// --- settings ---

TEST(TokenSettings, LoadsFromEnvironmentWithDefaults) {
  // Each case gives a partial environment and the settings expected from it: empty, non-numeric,
  // space-padded, fractional, out-of-int64 or too-large values fall back to the defaults of 24
  // hours and 7 days, while explicit signs, leading zeros and zero are taken as given.
  const struct {
    const char* name;
    std::map<std::string, std::string> env;
    std::chrono::seconds access;
    std::chrono::seconds refresh;
    const char* issuer;
  } cases[] = {
      {"defaults", {}, 24h, 7 * 24h, "quill-server"},
      {"plain",
       {{"JWT_ACCESS_TTL_HOURS", "2"}, {"JWT_REFRESH_TTL_DAYS", "30"}},
       2h,
       30 * 24h,
       "quill-server"},
      {"zero",
       {{"JWT_ACCESS_TTL_HOURS", "0"}, {"JWT_REFRESH_TTL_DAYS", "0"}},
       0h,
       0h,
       "quill-server"},
      {"signs",
       {{"JWT_ACCESS_TTL_HOURS", "+5"}, {"JWT_REFRESH_TTL_DAYS", "-1"}},
       5h,
       -24h,
       "quill-server"},
      {"leading zeros", {{"JWT_ACCESS_TTL_HOURS", "007"}}, 7h, 7 * 24h, "quill-server"},
      {"empty means unset",
       {{"JWT_ACCESS_TTL_HOURS", ""}, {"JWT_ISSUER", ""}},
       24h,
       7 * 24h,
       "quill-server"},
      {"not numbers",
       {{"JWT_ACCESS_TTL_HOURS", "abc"}, {"JWT_REFRESH_TTL_DAYS", "7d"}},
       24h,
       7 * 24h,
       "quill-server"},
      {"spaces",
       {{"JWT_ACCESS_TTL_HOURS", " 5"}, {"JWT_REFRESH_TTL_DAYS", "5 "}},
       24h,
       7 * 24h,
       "quill-server"},
      {"sign alone",
       {{"JWT_ACCESS_TTL_HOURS", "-"}, {"JWT_REFRESH_TTL_DAYS", "+"}},
       24h,
       7 * 24h,
       "quill-server"},
      {"fractions",
       {{"JWT_ACCESS_TTL_HOURS", "1.5"}, {"JWT_REFRESH_TTL_DAYS", "1e3"}},
       24h,
       7 * 24h,
       "quill-server"},
      {"beyond int64",
       {{"JWT_ACCESS_TTL_HOURS", "99999999999999999999"},
        {"JWT_REFRESH_TTL_DAYS", "-99999999999999999999"}},
       24h,
       7 * 24h,
       "quill-server"},
      {"beyond the clock's range",
       {{"JWT_ACCESS_TTL_HOURS", "9223372036854775807"}, {"JWT_REFRESH_TTL_DAYS", "36501"}},
       24h,
       7 * 24h,
       "quill-server"},
      {"a century still fits",
       {{"JWT_ACCESS_TTL_HOURS", "876000"}, {"JWT_REFRESH_TTL_DAYS", "-36500"}},
       876000h,
       -36500 * 24h,
       "quill-server"},
      {"issuer", {{"JWT_ISSUER", "other-issuer"}}, 24h, 7 * 24h, "other-issuer"},
  };
  for (const auto& c : cases) {
    // Copies the case's map so the secret can be added; without JWT_SECRET the load would fail and
    // hide the lifetime expectations.
    auto env = c.env;
    env["JWT_SECRET"] = "s3cret";
    const auto s = token::LoadSettings(envOf(env));
    ASSERT_TRUE(s.has_value()) << c.name;
    EXPECT_EQ(s->jwtSecret, "s3cret") << c.name;
    EXPECT_EQ(s->accessTokenTTL, c.access) << c.name;
    EXPECT_EQ(s->refreshTokenTTL, c.refresh) << c.name;
    EXPECT_EQ(s->issuer, c.issuer) << c.name;
  }
}

// An absent secret and an empty one must both fail with the same message, even when other
// variables are set.
TEST(TokenSettings, SecretIsRequired) {
  for (const auto& env : {envOf({}), envOf({{"JWT_SECRET", ""}, {"JWT_ISSUER", "x"}})}) {
    const auto s = token::LoadSettings(env);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message, "JWT_SECRET environment variable is required");
  }
}

// Checks lazy loading: nothing is read at construction, a failed load leaves the manager unloaded
// so the next call retries, and once a load succeeds its settings stay fixed.
TEST(TokenManager, LoadsLazilyRetriesWhileSecretMissingThenKeepsSettings) {
  std::map<std::string, std::string> vars;
  int reads = 0;
  // The lookup captures vars by reference, so later edits to the map change what a new load would
  // see, and reads counts every lookup made.
  token::TokenManager m([&](std::string_view name) {
    ++reads;
    const auto it = vars.find(std::string(name));
    return it == vars.end() ? std::string() : it->second;
  });
  EXPECT_EQ(reads, 0) << "nothing is read before the first operation";

  // With no secret, issuing, checking and Initialize all report the settings error instead of a
  // token error.
  const auto missing = m.GenerateToken("0123456789", "a@b.c", "alice", {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "JWT_SECRET environment variable is required");
  const auto missingCheck = m.ValidateToken("a.b.c");
  ASSERT_FALSE(missingCheck.has_value());
  EXPECT_EQ(missingCheck.error().message, "JWT_SECRET environment variable is required");
  // Initialize returns the same load result; its failure here must not stop the next call from
  // loading again.
  EXPECT_FALSE(m.Initialize().has_value());

  vars["JWT_SECRET"] = std::string(kSecret);
  vars["JWT_ISSUER"] = "first";
  const auto tok = m.GenerateToken("0123456789", "a@b.c", "alice", {});
  ASSERT_TRUE(tok.has_value());
  // Reads are recorded after the first successful load; no later call may add to them.
  const int readsAfterLoad = reads;

  // Later changes of the environment are not seen.
  vars["JWT_SECRET"] = "another";
  vars["JWT_ISSUER"] = "second";
  // Initialize succeeds although the secret in vars has changed, showing it reuses the stored
  // settings instead of loading again.
  EXPECT_TRUE(m.Initialize().has_value());
  const auto again = m.GenerateToken("0123456789", "a@b.c", "alice", {});
  ASSERT_TRUE(again.has_value());
  // The issuer claim still carries the value read at the first load, not the one set afterwards.
  EXPECT_EQ(payloadOf(*again)["iss"], "first");
  // The first token still validates, so the secret in use is still the original one.
  EXPECT_TRUE(m.ValidateToken(*tok).has_value());
  EXPECT_EQ(reads, readsAfterLoad);
}

// Eight threads race on the first call, half issuing and checking their own token, half checking a
// token signed here; all must succeed and the secret must be read exactly once.
TEST(TokenManager, ConcurrentFirstCallsLoadOnce) {
  // Atomic because the lookup can run on several threads at the same time.
  std::atomic<int> secretReads{0};
  token::TokenManager m([&](std::string_view name) {
    if (name == "JWT_SECRET") {
      ++secretReads;
      return std::string(kSecret);
    }
    return std::string();
  });
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // i is captured by value so each thread keeps its own index; everything else is shared by
    // reference and outlives the threads because of the joins below.
    threads.emplace_back([&, i] {
      if (i % 2 == 0) {
        auto t = m.GenerateToken("0123456789", "", "", {});
        if (t && m.ValidateToken(*t)) ++ok;
      } else if (m.ValidateToken(signedToken(hsHeader("HS256"), R"({"userId":"u1"})"))) {
        ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
  // A second read would mean two threads loaded the settings.
  EXPECT_EQ(secretReads.load(), 1);
}

// --- issuing ---

TEST(TokenManager, IssuedAccessTokenHasTheFixedHeaderAndClaimOrder) {
  // A 2-hour access lifetime, so the exp check below can expect 7200 seconds.
  token::TokenManager m(
      envOf({{"JWT_SECRET", std::string(kSecret)}, {"JWT_ACCESS_TTL_HOURS", "2"}}));
  const auto before = nowSeconds();
  // The email contains '<' to test its escaping in the payload; the roles differ in case to show
  // they are kept as given.
  const auto pair = m.GenerateTokenPair("5f0c8a52-2d35-4bb0-9a55-3f1b7b1a7c01", "a<b@example.com",
                                        "alice", {"admin", "Manager"});
  const auto after = nowSeconds();
  ASSERT_TRUE(pair.has_value());
  EXPECT_EQ(pair->TokenType, "Bearer");

  const auto parts = segments(pair->AccessToken);
  ASSERT_EQ(parts.size(), 3u);
  // The header text is compared byte for byte rather than as parsed JSON, so its key order and
  // spacing are fixed.
  EXPECT_EQ(unb64url(parts[0]), R"({"alg":"HS256","typ":"JWT"})");
  // The signature must equal an HMAC-SHA256 computed here over the first two segments exactly as
  // sent.
  EXPECT_EQ(parts[2], b64url(hmacOf(EVP_sha256(), kSecret, parts[0] + "." + parts[1])));
  EXPECT_EQ(pair->AccessToken.find('='), std::string::npos);

  const std::string raw = unb64url(parts[1]);
  EXPECT_NE(raw.find(R"("email":"a\u003cb@example.com")"), std::string::npos) << raw;
  const auto p = ordered_json::parse(raw);
  std::vector<std::string> keys;
  // ordered_json::items keeps insertion order, so keys lists the claims in the order they were
  // serialized.
  for (const auto& [k, v] : p.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"userId", "email", "username", "roles", "iss", "sub",
                                            "exp", "nbf", "iat", "jti"}));
  EXPECT_EQ(p["userId"], "5f0c8a52-2d35-4bb0-9a55-3f1b7b1a7c01");
  EXPECT_EQ(p["email"], "a<b@example.com");
  EXPECT_EQ(p["username"], "alice");
  EXPECT_EQ(p["roles"], json({"admin", "Manager"}));
  EXPECT_EQ(p["iss"], "quill-server");
  EXPECT_EQ(p["sub"], p["userId"]);
  ASSERT_TRUE(p["iat"].is_number_integer());
  // nbf equals iat, and iat must fall between the clock readings taken around the call.
  EXPECT_EQ(p["iat"], p["nbf"]);
  EXPECT_GE(p["iat"].get<std::int64_t>(), before);
  EXPECT_LE(p["iat"].get<std::int64_t>(), after);
  // With the 2-hour lifetime exp is exactly 2*3600 = 7200 seconds after iat.
  EXPECT_EQ(p["exp"].get<std::int64_t>() - p["iat"].get<std::int64_t>(), 2 * 3600);

  // ExpiresAt keeps full precision; exp is the same instant cut to seconds.
  EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(pair->ExpiresAt).time_since_epoch().count(),
            p["exp"].get<std::int64_t>());

  // jti: the issue time in nanoseconds, base 36.
  const std::string jti = p["jti"];
  ASSERT_FALSE(jti.empty());
  EXPECT_EQ(jti.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz"), std::string::npos);
  // std::stoll in base 36 reads the id back as a nanosecond count; dividing by 1'000'000'000 gives
  // seconds, which must fall in the same window as iat, e.g. 5'000'000'000'123 ns gives 5000 s.
  const auto ns = std::stoll(jti, nullptr, 36);
  EXPECT_GE(ns / 1'000'000'000, before);
  EXPECT_LE(ns / 1'000'000'000, after);
}

TEST(TokenManager, RefreshTokenCarriesOnlyTheIdentifier) {
  token::TokenManager m(secretOnly());
  const auto pair = m.GenerateTokenPair("0123456789ab", "a@b.c", "alice", {"admin"});
  ASSERT_TRUE(pair.has_value());
  // The refresh token is parsed with the same helper as the access token; only its contents
  // differ.
  const auto p = payloadOf(pair->RefreshToken);
  EXPECT_EQ(p["userId"], "0123456789ab");
  EXPECT_EQ(p["sub"], "0123456789ab");
  // The refresh payload keeps email and username as empty strings and roles as null instead of
  // leaving the keys out.
  EXPECT_EQ(p["email"], "");
  EXPECT_EQ(p["username"], "");
  EXPECT_TRUE(p["roles"].is_null());
  // Default refresh lifetime of 7 days, 7*24*3600 = 604800 seconds.
  EXPECT_EQ(p["exp"].get<std::int64_t>() - p["iat"].get<std::int64_t>(), 7 * 24 * 3600);
  // Two tokens issued in one call still carry different jti values.
  EXPECT_NE(p["jti"], payloadOf(pair->AccessToken)["jti"]);
  EXPECT_FALSE(p.contains("aud"));

  // The check does not tell access and refresh tokens apart.
  const auto claims = m.ValidateToken(pair->RefreshToken);
  ASSERT_TRUE(claims.has_value());
  // Null roles decode to an absent optional, not to an empty list.
  EXPECT_FALSE(claims->Roles.has_value());
}

// An empty roles argument is written as [] and decodes as a present, empty list, unlike the
// refresh token's null.
TEST(TokenManager, UserWithoutRolesGetsAnEmptyList) {
  token::TokenManager m(secretOnly());
  const auto tok = m.GenerateToken("0123456789ab", "a@b.c", "alice", {});
  ASSERT_TRUE(tok.has_value());
  EXPECT_EQ(payloadOf(*tok)["roles"], json::array());
  const auto claims = m.ValidateToken(*tok);
  ASSERT_TRUE(claims.has_value());
  ASSERT_TRUE(claims->Roles.has_value());
  EXPECT_TRUE(claims->Roles->empty());
}

TEST(TokenManager, RoundTrip) {
  token::TokenManager m(envOf({{"JWT_SECRET", std::string(kSecret)}, {"JWT_ISSUER", "here"}}));
  // The email holds '&' and the username non-ASCII UTF-8 bytes; both must come back unchanged.
  const auto tok = m.GenerateToken("0123456789ab", "a&b@c.d", "\xc3\xa9lodie", {"r1", "r2"});
  ASSERT_TRUE(tok.has_value());
  const auto c = m.ValidateToken(*tok);
  ASSERT_TRUE(c.has_value()) << c.error().message;
  EXPECT_EQ(c->UserID, "0123456789ab");
  EXPECT_EQ(c->Email, "a&b@c.d");
  EXPECT_EQ(c->Username, "\xc3\xa9lodie");
  EXPECT_EQ(c->Roles, (std::vector<std::string>{"r1", "r2"}));
  EXPECT_EQ(c->Issuer, "here");
  EXPECT_EQ(c->Subject, "0123456789ab");
  EXPECT_TRUE(c->Audience.empty());
  ASSERT_TRUE(c->ExpiresAt && c->IssuedAt && c->NotBefore);
  // The default 24-hour access lifetime, measured on the decoded time points.
  EXPECT_EQ(*c->ExpiresAt - *c->IssuedAt, 24h);
  EXPECT_FALSE(c->ID.empty());
  // Re-encoding the decoded claims gives back the signed payload.
  EXPECT_EQ(c->ToJson(), unb64url(segments(*tok)[1]));
}

// A lifetime of 0 or -1 hours puts exp at or before iat, so checking right after issuing must
// report expiry with the expiry error's own text.
TEST(TokenManager, ZeroOrNegativeLifetimeIsExpiredAtOnce) {
  for (const char* ttl : {"0", "-1"}) {
    token::TokenManager m(
        envOf({{"JWT_SECRET", std::string(kSecret)}, {"JWT_ACCESS_TTL_HOURS", ttl}}));
    const auto tok = m.GenerateToken("0123456789ab", "", "", {});
    ASSERT_TRUE(tok.has_value());
    const auto c = m.ValidateToken(*tok);
    ASSERT_FALSE(c.has_value()) << ttl;
    // token::Is matches on the error kind; the message check below additionally pins the text.
    EXPECT_TRUE(token::Is(c.error(), token::ErrExpiredToken)) << c.error().message;
    EXPECT_EQ(c.error().message, "token has expired");
  }
}

// --- checking tokens made outside the code under test ---

TEST(TokenValidation, AcceptsIndependentlySignedTokensOfTheHmacFamily) {
  // Tokens here are built with signedToken, so acceptance depends only on the secret and the
  // format, not on how the manager issues tokens.
  token::TokenManager m(secretOnly());
  const auto now = nowSeconds();
  // The claims include a foreign issuer, an audience and an unknown nested member, none of which
  // may cause a refusal.
  const std::string payload = json{
      {"userId", "0123456789ab"},
      {"email", "x@y.z"},
      {"username", "xavier"},
      {"roles", {"admin"}},
      {"iss", "someone-else"},
      {"aud", "api"},
      {"exp", now + 60},
      {"nbf", now},
      {"iat", now},
      {"extra",
       {{"nested", {1, 2, 3}}}}}.dump();
  // Each HMAC variant is paired with its OpenSSL digest, and the header names the algorithm
  // actually used.
  const struct {
    const char* alg;
    const EVP_MD* md;
  } algs[] = {{"HS256", EVP_sha256()}, {"HS384", EVP_sha384()}, {"HS512", EVP_sha512()}};
  for (const auto& a : algs) {
    const auto c = m.ValidateToken(signedToken(hsHeader(a.alg), payload, a.md));
    ASSERT_TRUE(c.has_value()) << a.alg << ": " << causeOf(c.error());
    EXPECT_EQ(c->UserID, "0123456789ab");
    EXPECT_EQ(c->Username, "xavier");
    EXPECT_TRUE(c->IsAdmin());
    EXPECT_EQ(c->Issuer, "someone-else");  // the issuer is not compared
    EXPECT_EQ(c->Audience, std::vector<std::string>{"api"});
    // The decoded expiry keeps the value given in the payload.
    EXPECT_EQ(c->ExpiresAt->time_since_epoch().count(), now + 60);
  }
  // Header without typ, claims without any time: accepted.
  EXPECT_TRUE(m.ValidateToken(signedToken(R"({"alg":"HS256"})", R"({"userId":"u"})")).has_value());
  // Claims given as null count as absent; a list audience; fractional times.
  const auto c = m.ValidateToken(signedToken(hsHeader("HS256"), json{{"userId", "u"},
                                                                     {"email", nullptr},
                                                                     {"roles", nullptr},
                                                                     {"aud", {"a", "b"}},
                                                                     {"exp", now + 60.5},
                                                                     {"iat", now - 0.5},
                                                                     {"nbf", nullptr}}
                                                                    .dump()));
  // Fractional times are accepted: exp of now+60.5 is still ahead and iat of now-0.5 already past.
  ASSERT_TRUE(c.has_value()) << causeOf(c.error());
  EXPECT_EQ(c->Email, "");
  EXPECT_FALSE(c->Roles.has_value());
  EXPECT_EQ(c->Audience, (std::vector<std::string>{"a", "b"}));
  // A null nbf is treated like a missing one.
  EXPECT_FALSE(c->NotBefore.has_value());
}

// Each malformed or mis-signed token must fail with the expected error kind and message and, where
// a cause is given, the exact wrapped cause; the unaltered token is checked at the end.
TEST(TokenValidation, RefusesBadTokensWithTheRightError) {
  token::TokenManager m(secretOnly());
  const auto now = nowSeconds();
  const std::string hs256 = hsHeader("HS256");
  // The base payload has only userId and an exp ten minutes ahead, so each refusal comes from the
  // single change its case makes.
  const std::string good = json{{"userId", "0123456789ab"}, {"exp", now + 600}}.dump();
  const std::string valid = signedToken(hs256, good);
  // Returns a correctly signed token whose payload is the base one with one claim replaced or
  // added, so the refusal must come from the claim's content and not the signature.
  const auto withClaim = [&](const char* key, json value) {
    json p = json::parse(good);
    p[key] = std::move(value);
    return signedToken(hs256, p.dump());
  };
  // Segments of the valid token, reused to splice headers, payloads and signatures from different
  // sources.
  const auto [h, pl, sig] = [&] {
    auto s = segments(valid);
    return std::tuple{s[0], s[1], s[2]};
  }();

  const auto& invalid = token::ErrInvalidToken;
  const auto& expired = token::ErrExpiredToken;
  const auto& claimsErr = token::ErrInvalidClaims;
  // An empty cause skips the cause check; it is used where the cause depends on the signature
  // bytes, as for the truncated or doubled signature, or where the error kind alone identifies the
  // failure, as for expiry and missing user.
  const struct {
    const char* name;
    std::string token;
    const util::Error& want;
    const char* cause;  // why it was refused, where told
  } cases[] = {
      // algorithm
      {"alg none, no signature", b64url(R"({"alg":"none","typ":"JWT"})") + "." + pl + ".", invalid,
       "invalid signing method"},
      {"alg none, real signature", signedToken(R"({"alg":"none"})", good), invalid,
       "invalid signing method"},
      {"alg None", signedToken(R"({"alg":"None"})", good), invalid, "invalid signing method"},
      {"alg lower case", signedToken(R"({"alg":"hs256"})", good), invalid,
       "invalid signing method"},
      {"alg RS256", signedToken(R"({"alg":"RS256"})", good), invalid, "invalid signing method"},
      {"alg ES256", signedToken(R"({"alg":"ES256"})", good), invalid, "invalid signing method"},
      {"alg PS512", signedToken(R"({"alg":"PS512"})", good), invalid, "invalid signing method"},
      {"alg EdDSA", signedToken(R"({"alg":"EdDSA"})", good), invalid, "invalid signing method"},
      {"alg HS1", signedToken(R"({"alg":"HS1"})", good, EVP_sha1()), invalid,
       "invalid signing method"},
      {"alg with padding", signedToken(R"({"alg":"HS256 "})", good), invalid,
       "invalid signing method"},
      {"alg with NUL", signedToken("{\"alg\":\"HS256\\u0000\"}", good), invalid,
       "invalid signing method"},
      {"alg empty", signedToken(R"({"alg":""})", good), invalid, "invalid signing method"},
      {"alg missing", signedToken(R"({"typ":"JWT"})", good), invalid, "token is malformed"},
      {"alg number", signedToken(R"({"alg":256})", good), invalid, "token is malformed"},
      {"alg null", signedToken(R"({"alg":null})", good), invalid, "token is malformed"},
      {"alg list", signedToken(R"({"alg":["HS256"]})", good), invalid, "token is malformed"},
      {"header names HS384, signed HS256", signedToken(hsHeader("HS384"), good, EVP_sha256()),
       invalid, "signature is invalid"},
      {"header names HS256, signed HS512", signedToken(hs256, good, EVP_sha512()), invalid,
       "signature is invalid"},
      // signature
      {"other secret", signedToken(hs256, good, EVP_sha256(), "other-secret"), invalid,
       "signature is invalid"},
      {"secret prefix", signedToken(hs256, good, EVP_sha256(), kSecret.substr(0, 10)), invalid,
       "signature is invalid"},
      {"payload swapped", h + "." + b64url(R"({"userId":"0123456789ac"})") + "." + sig, invalid,
       "signature is invalid"},
      {"signature truncated by one", valid.substr(0, valid.size() - 1), invalid, ""},
      {"signature truncated to half", h + "." + pl + "." + sig.substr(0, 20), invalid,
       "signature is invalid"},
      {"signature empty", h + "." + pl + ".", invalid, "signature is invalid"},
      {"signature removed", h + "." + pl, invalid, "token is malformed"},
      // Its decoding may fail on trailing bits or give the wrong length, depending on the
      // signature.
      {"signature doubled", h + "." + pl + "." + sig + sig, invalid, ""},
      // shape
      {"empty", "", invalid, "token is malformed"},
      {"dots only", "..", invalid, "token is malformed"},
      {"one segment", h, invalid, "token is malformed"},
      {"extra segment", valid + ".", invalid, "token is malformed"},
      {"extra signed segment", valid + "." + sig, invalid, "token is malformed"},
      {"empty header", "." + pl + "." + sig, invalid, "token is malformed"},
      {"empty payload", signedToken(hs256, ""), invalid, "token is malformed"},
      {"padded header", b64url(hs256) + "=." + pl + "." + sig, invalid, "token is malformed"},
      {"padded signature", valid + "=", invalid, "token is malformed"},
      {"standard base64 alphabet", h + "." + pl + "." + sig + "+/", invalid, "token is malformed"},
      {"space inside", h + " ." + pl + "." + sig, invalid, "token is malformed"},
      {"bearer prefix", "Bearer " + valid, invalid, "token is malformed"},
      {"header not JSON", signedToken("{alg:HS256}", good), invalid, "token is malformed"},
      {"header a list", signedToken(R"(["HS256"])", good), invalid, "token is malformed"},
      {"header a text", signedToken(R"("HS256")", good), invalid, "token is malformed"},
      {"header with trailing data", signedToken(hs256 + "x", good), invalid, "token is malformed"},
      {"header invalid UTF-8", signedToken("{\"alg\":\"HS256\",\"k\":\"\xff\"}", good), invalid,
       "token is malformed"},
      // payload
      {"payload not JSON", signedToken(hs256, "userId=1"), invalid, "token is malformed"},
      {"payload a list", signedToken(hs256, R"([{"userId":"0123456789ab"}])"), invalid,
       "token is malformed"},
      {"payload null", signedToken(hs256, "null"), invalid, "token is malformed"},
      {"payload truncated JSON", signedToken(hs256, good.substr(0, good.size() - 1)), invalid,
       "token is malformed"},
      {"userId number", withClaim("userId", 12345678901), invalid, "token claims are malformed"},
      {"userId object", withClaim("userId", json::object()), invalid, "token claims are malformed"},
      {"email bool", withClaim("email", true), invalid, "token claims are malformed"},
      {"username list", withClaim("username", {"a"}), invalid, "token claims are malformed"},
      {"roles text", withClaim("roles", "admin"), invalid, "token claims are malformed"},
      {"roles numbers", withClaim("roles", {1, 2}), invalid, "token claims are malformed"},
      {"roles mixed", withClaim("roles", json::array({"admin", nullptr})), invalid,
       "token claims are malformed"},
      {"iss number", withClaim("iss", 1), invalid, "token claims are malformed"},
      {"sub object", withClaim("sub", json::object()), invalid, "token claims are malformed"},
      {"aud number", withClaim("aud", 1), invalid, "token claims are malformed"},
      {"aud list of numbers", withClaim("aud", {1}), invalid, "token claims are malformed"},
      {"jti number", withClaim("jti", 1), invalid, "token claims are malformed"},
      {"exp text", withClaim("exp", std::to_string(now + 600)), invalid,
       "token claims are malformed"},
      {"exp bool", withClaim("exp", true), invalid, "token claims are malformed"},
      {"exp list", withClaim("exp", {now + 600}), invalid, "token claims are malformed"},
      {"exp beyond int64",
       signedToken(hs256, R"({"userId":"0123456789ab","exp":18446744073709551615})"), invalid,
       "token claims are malformed"},
      {"exp beyond uint64", signedToken(hs256, R"({"userId":"0123456789ab","exp":1e300})"), invalid,
       "token claims are malformed"},
      {"exp overflowing double", signedToken(hs256, R"({"userId":"0123456789ab","exp":1e400})"),
       invalid, ""},
      {"nbf text", withClaim("nbf", "0"), invalid, "token claims are malformed"},
      {"iat object", withClaim("iat", json::object()), invalid, "token claims are malformed"},
      // times
      {"expired", withClaim("exp", now - 1), expired, ""},
      {"expired long ago", withClaim("exp", 0), expired, ""},
      {"expired, negative", withClaim("exp", -5), expired, ""},
      {"expired, fraction", withClaim("exp", now - 0.5), expired, ""},
      {"not valid yet", withClaim("nbf", now + 60), invalid, "token is not valid yet"},
      {"issued in the future", withClaim("iat", now + 60), invalid, "token used before issued"},
      {"far future nbf", withClaim("nbf", INT64_MAX), invalid, "token is not valid yet"},
      // claims
      {"no userId", signedToken(hs256, json{{"exp", now + 600}}.dump()), claimsErr, ""},
      {"empty userId", withClaim("userId", ""), claimsErr, ""},
      {"null userId", withClaim("userId", nullptr), claimsErr, ""},
      {"no claims at all", signedToken(hs256, "{}"), claimsErr, ""},
  };
  for (const auto& c : cases) {
    const auto r = m.ValidateToken(c.token);
    ASSERT_FALSE(r.has_value()) << c.name;
    // Is compares kinds; the message check after it also fixes the text the caller sees.
    EXPECT_TRUE(token::Is(r.error(), c.want))
        << c.name << ": got " << r.error().message << " (" << causeOf(r.error()) << ")";
    EXPECT_EQ(r.error().message, c.want.message) << c.name;
    // *c.cause reads the first character, so an empty literal means there is no cause to compare.
    if (*c.cause != '\0') {
      EXPECT_EQ(causeOf(r.error()), c.cause) << c.name;
    }
  }
  // The unaltered token is checked last, so a refusal above cannot be put down to the manager or
  // the secret.
  EXPECT_TRUE(m.ValidateToken(valid).has_value());
}

// An HS512 token without exp passes and leaves ExpiresAt empty; expiry is not required when
// checking.
TEST(TokenValidation, ValidTokenWithoutExpiryIsAccepted) {
  token::TokenManager m(secretOnly());
  const auto c =
      m.ValidateToken(signedToken(hsHeader("HS512"), R"({"userId":"0123456789ab"})", EVP_sha512()));
  ASSERT_TRUE(c.has_value());
  EXPECT_FALSE(c->ExpiresAt.has_value());
}

// Valid is called directly with an expired exp together with a future nbf and iat; expiry must be
// the error reported over the other two.
TEST(TokenValidation, ExpiryWinsOverOtherTimeFailures) {
  token::RegisteredClaims c;
  const auto now = std::chrono::system_clock::now();
  // Whole seconds plus or minus 10 s keep exp safely past and nbf and iat safely ahead of now,
  // whatever fraction of a second the clock shows.
  const auto s = std::chrono::floor<std::chrono::seconds>(now);
  c.ExpiresAt = s - 10s;
  c.NotBefore = s + 10s;
  c.IssuedAt = s + 10s;
  const auto r = c.Valid(now);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(token::Is(r.error(), token::ErrExpiredToken));
}

// Odd inputs, hand-made and mutated, must be refused cleanly (and, under the
// sanitizers, without memory faults).
TEST(TokenValidation, MalformedInputTable) {
  // Every input, hand-written or mutated from a valid token, must be refused with the
  // invalid-token or invalid-claims kind, never with expiry and never accepted.
  token::TokenManager m(secretOnly());
  // The valid payload has no exp, so no mutation can be refused merely for time.
  const std::string valid = signedToken(hsHeader("HS256"), R"({"userId":"0123456789ab"})");
  // Hand-made inputs cover bare dots, NUL and 0xff bytes, very long segments, deep bracket nesting
  // in header and payload, a huge claim set, duplicate keys, a lone surrogate escape and a raw
  // control character.
  std::vector<std::string> inputs = {
      ".",
      "...",
      "a.b.c",
      "a.b.c.d.e",
      std::string(10, '.'),
      std::string("\0.\0.\0", 5),
      "\xff\xfe.\xff.\xff",
      "eyJhbGciOiJIUzI1NiJ9",
      "eyJhbGciOiJIUzI1NiJ9..",
      "eyJhbGciOiJub25lIn0.e30.",
      std::string(100000, 'A') + "." + std::string(100000, 'B') + "." + std::string(43, 'C'),
      // deep nesting in the header and in the signed payload
      b64url(std::string(100000, '[')) + ".e30.AAAA",
      b64url(R"({"alg":"HS256","x":)" + std::string(50000, '[') + std::string(50000, ']') + "}") +
          ".e30.AAAA",
      signedToken(hsHeader("HS256"), R"({"userId":)" + std::string(100000, '[')),
      signedToken(hsHeader("HS256"),
                  R"({"roles":)" + std::string(50000, '[') + std::string(50000, ']') + "}"),
      // a huge but well-formed claim set: refused only for the missing user
      signedToken(hsHeader("HS256"), json{{"roles", std::vector<std::string>(50000, "r")}}.dump()),
      // duplicate keys, control characters, escapes
      signedToken(R"({"alg":"none","alg":"HS256"})", R"({"userId":"0123456789ab","userId":""})"),
      signedToken(hsHeader("HS256"), "{\"userId\":\"\\ud800\"}"),
      signedToken(hsHeader("HS256"), "{\"userId\":\"a\x01\"}"),
  };
  // Deterministic mutations of a valid token: byte flips, cuts and insertions.
  std::mt19937 rng(12345);
  // Pool for flips and insertions, mixing URL-safe characters with '=', '+', '/', space and the
  // separator '.'.
  const std::string alphabet = "ABCxyz019-_.=+/ \x00\xff";
  // 2000 mutations, the kind chosen in turn by i % 4: replace one byte, erase 1 to 8 bytes, insert
  // one byte, or cut the token at pos.
  for (int i = 0; i < 2000; ++i) {
    std::string t = valid;
    // pos is drawn over the whole token, so every segment and separator can be hit.
    const auto pos = std::uniform_int_distribution<std::size_t>(0, t.size() - 1)(rng);
    switch (i % 4) {
      case 0:
        t[pos] = alphabet[rng() % alphabet.size()];
        break;
      case 1:
        // erase stops at the end of the string when the count runs past it, so cuts near the end
        // just shorten the token.
        t.erase(pos, 1 + rng() % 8);
        break;
      case 2:
        t.insert(pos, 1, alphabet[rng() % alphabet.size()]);
        break;
      case 3:
        // Cutting at pos 0 yields an empty token, which must be refused as well.
        t = t.substr(0, pos);
        break;
    }
    // A mutation that reproduces the valid token, such as a flip to the same character, is
    // dropped, since that token has to pass.
    if (t != valid) inputs.push_back(std::move(t));
  }
  for (const auto& in : inputs) {
    const auto r = m.ValidateToken(in);
    // A flip inside the last character's unused bits would give back the same
    // token; the strict decoder refuses that too, so nothing here may pass.
    ASSERT_FALSE(r.has_value()) << in.substr(0, 80);
    // Expiry cannot occur without exp, so only these two kinds are allowed.
    EXPECT_TRUE(token::Is(r.error(), token::ErrInvalidToken) ||
                token::Is(r.error(), token::ErrInvalidClaims))
        << in.substr(0, 80) << ": " << r.error().message;
  }
}

// --- claims ---

TEST(Claims, RoleQueries) {
  // Role checks are exact and case-sensitive; HasAnyRole of an empty list is false and HasAllRoles
  // of an empty list is true.
  token::Claims c;
  c.Roles = std::vector<std::string>{"admin", "Manager"};
  EXPECT_TRUE(c.HasRole("admin"));
  EXPECT_FALSE(c.HasRole("Admin"));
  EXPECT_FALSE(c.HasRole("manager"));
  EXPECT_FALSE(c.HasRole(""));
  EXPECT_TRUE(c.HasAnyRole({"x", "Manager"}));
  EXPECT_FALSE(c.HasAnyRole({"x", "y"}));
  EXPECT_FALSE(c.HasAnyRole({}));
  EXPECT_TRUE(c.HasAllRoles({"admin", "Manager"}));
  EXPECT_FALSE(c.HasAllRoles({"admin", "x"}));
  EXPECT_TRUE(c.HasAllRoles({}));
  EXPECT_TRUE(c.IsAdmin());

  // Only the lowercase "admin" role makes IsAdmin true; other case or wording does not.
  token::Claims upper;
  upper.Roles = std::vector<std::string>{"Admin", "ADMIN", "Super Admin"};
  EXPECT_FALSE(upper.IsAdmin());

  // With Roles absent, only HasAllRoles of an empty list holds.
  token::Claims none;  // roles absent
  EXPECT_FALSE(none.HasRole("admin"));
  EXPECT_FALSE(none.HasAnyRole({"admin"}));
  EXPECT_TRUE(none.HasAllRoles({}));
  EXPECT_FALSE(none.HasAllRoles({"admin"}));
  EXPECT_FALSE(none.IsAdmin());
}

TEST(Claims, GetUserInfoHoldsTheFourOwnFields) {
  // GetUserInfo returns only the four user fields: absent roles appear as null, and registered
  // claims such as the issuer are left out.
  token::Claims c;
  c.UserID = "u";
  c.Email = "e";
  c.Username = "n";
  c.Issuer = "not included";
  EXPECT_EQ(c.GetUserInfo(),
            json({{"userId", "u"}, {"email", "e"}, {"username", "n"}, {"roles", nullptr}}));
  c.Roles = std::vector<std::string>{"r"};
  EXPECT_EQ(c.GetUserInfo()["roles"], json({"r"}));
}

TEST(Claims, JsonLeavesOutEmptyRegisteredClaims) {
  token::Claims c;
  // A default Claims writes the four user fields with roles null and omits every empty registered
  // claim.
  EXPECT_EQ(c.ToJson(), R"({"userId":"","email":"","username":"","roles":null})");
  // A single audience is written as a plain string, and an exp of -1 s shows negative seconds are
  // written as given.
  c.Audience = {"one"};
  c.ExpiresAt = token::NumericDate(std::chrono::seconds(-1));
  EXPECT_EQ(c.ToJson(),
            R"({"userId":"","email":"","username":"","roles":null,"aud":"one","exp":-1})");
  c.Audience = {"one", "two"};
  c.Roles.emplace();
  c.ID = "<id>";
  EXPECT_EQ(
      c.ToJson(),
      R"({"userId":"","email":"","username":"","roles":[],"aud":["one","two"],"exp":-1,"jti":"\u003cid\u003e"})");
}

TEST(Claims, RegisteredClaimChecks) {
  // A fixed second count keeps the comparisons independent of the clock.
  const auto t0 = std::chrono::sys_seconds(std::chrono::seconds(1'700'000'000));
  // Converts offsets from t0 to TimePoint so nanosecond offsets such as -1ns can be expressed.
  const auto at = [&](auto offset) { return token::TimePoint(t0 + offset); };
  token::RegisteredClaims c;
  c.ExpiresAt = t0;
  c.NotBefore = t0;
  c.IssuedAt = t0;
  c.Issuer = "iss";
  c.Audience = {"a", "b"};

  // The boolean argument says whether an absent claim fails; the table pins the boundaries, with
  // exp failing exactly at its instant while iat and nbf pass at theirs.
  const struct {
    const char* name;
    bool got;
    bool want;
  } cases[] = {
      {"exp: a nanosecond before", c.VerifyExpiresAt(at(-1ns), true), true},
      {"exp: exactly at", c.VerifyExpiresAt(at(0s), true), false},
      {"exp: after", c.VerifyExpiresAt(at(1s), false), false},
      {"iat: exactly at", c.VerifyIssuedAt(at(0s), true), true},
      {"iat: a nanosecond before", c.VerifyIssuedAt(at(-1ns), true), false},
      {"nbf: exactly at", c.VerifyNotBefore(at(0s), true), true},
      {"nbf: within the second", c.VerifyNotBefore(at(999ms), true), true},
      {"nbf: a nanosecond before", c.VerifyNotBefore(at(-1ns), true), false},
      {"iss: equal", c.VerifyIssuer("iss", true), true},
      {"iss: other", c.VerifyIssuer("ISS", false), false},
      {"aud: one of them", c.VerifyAudience("b", true), true},
      {"aud: none of them", c.VerifyAudience("c", false), false},
      {"absent exp, required", token::RegisteredClaims{}.VerifyExpiresAt(at(0s), true), false},
      {"absent exp, optional", token::RegisteredClaims{}.VerifyExpiresAt(at(0s), false), true},
      {"absent iat, required", token::RegisteredClaims{}.VerifyIssuedAt(at(0s), true), false},
      {"absent nbf, optional", token::RegisteredClaims{}.VerifyNotBefore(at(0s), false), true},
      {"absent iss, required", token::RegisteredClaims{}.VerifyIssuer("x", true), false},
      {"absent iss, optional", token::RegisteredClaims{}.VerifyIssuer("x", false), true},
      {"absent aud, required", token::RegisteredClaims{}.VerifyAudience("x", true), false},
      {"absent aud, optional", token::RegisteredClaims{}.VerifyAudience("x", false), true},
  };
  for (const auto& k : cases) EXPECT_EQ(k.got, k.want) << k.name;

  // With exp equal to t0, Valid at t0 reports expiry.
  EXPECT_TRUE(token::Is(c.Valid(at(0s)).error(), token::ErrExpiredToken));
  // Moving exp one second later makes Valid at t0 pass.
  c.ExpiresAt = t0 + 1s;
  EXPECT_TRUE(c.Valid(at(0s)).has_value());
  // One second before t0, nbf and iat lie in the future and Valid returns the generic
  // invalid-token kind.
  EXPECT_TRUE(token::Is(c.Valid(at(-1s)).error(), token::ErrInvalidToken));
  // Claims with no times at all pass Valid.
  EXPECT_TRUE(token::RegisteredClaims{}.Valid().has_value());
}

TEST(TokenPair, JsonForm) {
  // The expected text shows the format: UTC with 'Z', and fractional seconds with trailing zeros
  // dropped, so 120 ms becomes .12.
  const token::TokenPair p{
      "a.b.c", "d.e.f",
      token::TimePoint(std::chrono::sys_days(std::chrono::year(2024) / std::chrono::March / 5) +
                       13h + 4min + 5s + 120ms),
      "Bearer"};
  EXPECT_EQ(
      p.ToJson(),
      R"({"accessToken":"a.b.c","refreshToken":"d.e.f","expiresAt":"2024-03-05T13:04:05.12Z","tokenType":"Bearer"})");
  token::TokenPair whole = p;
  // A whole-second instant is written with no fractional part at all.
  whole.ExpiresAt = token::TimePoint(std::chrono::sys_days(std::chrono::year(2024) / 1 / 1));
  EXPECT_NE(whole.ToJson().find(R"("expiresAt":"2024-01-01T00:00:00Z")"), std::string::npos);
}

TEST(TokenErrors, FixedTexts) {
  // The three error texts are fixed values callers may compare against.
  EXPECT_EQ(token::ErrInvalidToken.message, "invalid token");
  EXPECT_EQ(token::ErrExpiredToken.message, "token has expired");
  EXPECT_EQ(token::ErrInvalidClaims.message, "invalid token claims");
  EXPECT_FALSE(token::Is(token::ErrInvalidToken, token::ErrExpiredToken));
  // Is compares the error's identity, so a plain util::Error with the same message is not the
  // token error.
  EXPECT_FALSE(token::Is(util::Error("invalid token"), token::ErrInvalidToken))
      << "a look-alike text of another kind is not the token error";
}

// The process-wide functions read the real environment. This is the only test
// that touches it, so the first call here is the manager's first.
TEST(DefaultTokenManager, ReadsTheProcessEnvironment) {
  ::unsetenv("JWT_SECRET");
  ::setenv("JWT_ISSUER", "env-issuer", 1);
  // With JWT_SECRET unset, the process-wide check fails with the settings error and Initialize
  // reports the same failure, leaving the default manager unloaded.
  const auto missing = token::ValidateToken("a.b.c");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "JWT_SECRET environment variable is required");
  EXPECT_FALSE(token::Initialize().has_value());

  ::setenv("JWT_SECRET", "process-secret", 1);
  ::setenv("JWT_ACCESS_TTL_HOURS", "3", 1);
  // Secret and lifetime are set before the first successful call; the issuer set earlier is picked
  // up at this call as well.
  const auto tok = token::GenerateToken("0123456789ab", "", "", {});
  ASSERT_TRUE(tok.has_value());
  EXPECT_EQ(payloadOf(*tok)["iss"], "env-issuer");
  EXPECT_TRUE(token::ValidateToken(*tok).has_value());
  const auto independent =
      signedToken(hsHeader("HS256"), R"({"userId":"u"})", EVP_sha256(), "process-secret");
  EXPECT_TRUE(token::ValidateToken(independent).has_value());
  const auto pair = token::GenerateTokenPair("0123456789ab", "", "", {});
  ASSERT_TRUE(pair.has_value());
  const auto p = payloadOf(pair->AccessToken);
  // The 3-hour lifetime from the environment: 3*3600 = 10800 seconds between iat and exp.
  EXPECT_EQ(p["exp"].get<std::int64_t>() - p["iat"].get<std::int64_t>(), 3 * 3600);
  ::unsetenv("JWT_SECRET");
  ::unsetenv("JWT_ISSUER");
  ::unsetenv("JWT_ACCESS_TTL_HOURS");
}

}  // namespace
