#pragma once

// Signed bearer tokens: compact JWS (HMAC-SHA family) carrying the user's
// identity and role names. Nothing is stored on the server.

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace token {

using TimePoint = std::chrono::system_clock::time_point;
// A JWT time: whole seconds since the Unix epoch.
using NumericDate = std::chrono::sys_seconds;

// The fixed error values of token checking; compare with Is().
inline const util::Error ErrInvalidToken("invalid token", util::ErrorKind::kUnauthorized);
inline const util::Error ErrExpiredToken("token has expired", util::ErrorKind::kUnauthorized);
inline const util::Error ErrInvalidClaims("invalid token claims", util::ErrorKind::kUnauthorized);
inline constexpr std::string_view kMissingSecretText =
    "JWT_SECRET environment variable is required";

// True when `err` is the fixed error `target` (the cause it may carry is ignored).
bool Is(const util::Error& err, const util::Error& target);

// The standard claims; an empty text or absent time is left out of the JSON.
struct RegisteredClaims {
  std::string Issuer;                 // iss
  std::string Subject;                // sub
  std::vector<std::string> Audience;  // aud
  std::optional<NumericDate> ExpiresAt;
  std::optional<NumericDate> NotBefore;
  std::optional<NumericDate> IssuedAt;
  std::string ID;  // jti

  // Each compares one claim with `cmp`; an absent claim passes unless `required`.
  bool VerifyAudience(std::string_view cmp, bool required) const;
  bool VerifyExpiresAt(TimePoint cmp, bool required) const;  // cmp before exp
  bool VerifyIssuedAt(TimePoint cmp, bool required) const;   // iat not after cmp
  bool VerifyIssuer(std::string_view cmp, bool required) const;
  bool VerifyNotBefore(TimePoint cmp, bool required) const;  // nbf not after cmp

  // The time checks of token validation, without leeway: ErrExpiredToken when
  // exp has passed, ErrInvalidToken when iat or nbf lies in the future.
  util::Status Valid() const;
  util::Status Valid(TimePoint now) const;
};

struct Claims : RegisteredClaims {
  std::string UserID;                             // userId
  std::string Email;                              // email
  std::string Username;                           // username
  std::optional<std::vector<std::string>> Roles;  // roles; absent is written as null

  bool HasRole(std::string_view role) const;
  bool HasAnyRole(const std::vector<std::string>& roles) const;
  bool HasAllRoles(const std::vector<std::string>& roles) const;
  bool IsAdmin() const;
  // {"userId", "email", "username", "roles"}.
  nlohmann::json GetUserInfo() const;

  // The payload JSON: userId, email, username, roles, iss, sub, aud, exp, nbf, iat, jti.
  std::string ToJson() const;
};

struct TokenPair {
  std::string AccessToken;
  std::string RefreshToken;
  TimePoint ExpiresAt;  // full precision, unlike the exp claim
  std::string TokenType = "Bearer";

  // {"accessToken", "refreshToken", "expiresAt" (RFC 3339, fractional seconds), "tokenType"}.
  std::string ToJson() const;
};

struct Settings {
  std::string jwtSecret;
  std::chrono::seconds accessTokenTTL{24 * 3600};
  std::chrono::seconds refreshTokenTTL{7 * 24 * 3600};
  std::string issuer = "quill-server";
};

// Reads one environment variable; an empty text means unset.
using EnvLookup = std::function<std::string(std::string_view name)>;
// The process environment.
std::string ProcessEnv(std::string_view name);

// The settings from JWT_SECRET, JWT_ACCESS_TTL_HOURS, JWT_REFRESH_TTL_DAYS and
// JWT_ISSUER; an error only when the secret is missing. Lifetimes that do not
// parse, or that no clock could carry (beyond 100 years either way), fall back
// to the defaults.
util::Result<Settings> LoadSettings(const EnvLookup& env);

// Issues and checks tokens. The settings are loaded on the first operation
// that needs them and then kept for good; while the secret is missing every
// operation tries again and fails.
class TokenManager {
 public:
  explicit TokenManager(EnvLookup env = ProcessEnv) : env_(std::move(env)) {}
  TokenManager(const TokenManager&) = delete;
  TokenManager& operator=(const TokenManager&) = delete;

  util::Status Initialize();
  util::Result<TokenPair> GenerateTokenPair(std::string_view userID, std::string_view email,
                                            std::string_view username,
                                            const std::vector<std::string>& roles);
  // The access token of a fresh pair.
  util::Result<std::string> GenerateToken(std::string_view userID, std::string_view email,
                                          std::string_view username,
                                          const std::vector<std::string>& roles);
  // The token's claims, or ErrInvalidToken, ErrExpiredToken, ErrInvalidClaims,
  // or the settings error.
  util::Result<Claims> ValidateToken(std::string_view tokenString);

 private:
  util::Result<const Settings*> settings();
  static std::string generateJTI();

  EnvLookup env_;
  std::mutex loadMu_;
  std::atomic<bool> loaded_{false};
  Settings settings_;  // written once under loadMu_, read-only after loaded_
};

// The process-wide token manager over the process environment.
TokenManager& DefaultTokenManager();

// Shorthands for the process-wide manager.
util::Status Initialize();
util::Result<TokenPair> GenerateTokenPair(std::string_view userID, std::string_view email,
                                          std::string_view username,
                                          const std::vector<std::string>& roles);
util::Result<std::string> GenerateToken(std::string_view userID, std::string_view email,
                                        std::string_view username,
                                        const std::vector<std::string>& roles);
util::Result<Claims> ValidateToken(std::string_view tokenString);

}  // namespace token
