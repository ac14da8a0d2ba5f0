/*
 * Signs and verifies compact HS256 tokens, header.payload.signature, with an HMAC over the first
 * two segments, and reads token settings from the environment. TokenManager loads its Settings
 * once, fills access and refresh Claims, serializes them with ToJson and signs them through sign
 * and hmac. ValidateToken runs parseAndVerify, which checks the signature before it decodes the
 * payload, then applies decodeClaims and the time checks in RegisteredClaims::Valid. The free
 * functions at the end forward to one process-wide manager.
 */
#include "token/jwt.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "token/base64url.hpp"
#include "util/json_writer.hpp"
#include "util/timefmt.hpp"

namespace token {
namespace {

using nlohmann::json;
using std::chrono::floor;
using std::chrono::seconds;

// Every issued token carries exactly this header; its cached encoding is compared byte for byte
// against incoming headers.
constexpr std::string_view kHeaderJson = R"({"alg":"HS256","typ":"JWT"})";

// Longest accepted lifetime either way; beyond it expiry times leave the clock's range.
constexpr std::int64_t kMaxTTLHours = 100LL * 365 * 24;
constexpr std::int64_t kMaxTTLDays = 100LL * 365;

// The copy keeps ErrInvalidToken's kind and message and only adds the reason as its cause, so Is
// still matches it against ErrInvalidToken.
util::Error invalid(std::string_view reason) {
  util::Error e = ErrInvalidToken;
  e.cause = std::make_shared<const util::Error>(std::string(reason));
  return e;
}

// The function-local static is encoded once, on first use.
const std::string& encodedHeader() {
  static const std::string header = Base64UrlEncode(kHeaderJson);
  return header;
}

// An optional sign followed by decimal digits, nothing else.
std::optional<std::int64_t> parseInt(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // A bare sign such as "-" leaves s empty and is refused, as are spaces, a second sign or any
  // other non-digit.
  if (s.empty() || !std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t v = 0;
  // Digit strings above the uint64 maximum make from_chars report an error, so they are refused
  // here.
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(INT64_MAX);
  if (negative) {
    // A negative value may be one larger than INT64_MAX in magnitude: 9223372036854775808 maps
    // straight to INT64_MIN, because negating it as int64 would overflow.
    if (v > kMax + 1) return std::nullopt;
    return v == kMax + 1 ? INT64_MIN : -static_cast<std::int64_t>(v);
  }
  if (v > kMax) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

// Unset, unparsable or out-of-range text gives the fallback. For example, "48" gives 48, while ""
// or "abc" give the fallback; with the hour limit of 876000, "900000" also falls back. Negative
// values inside the limit are kept as they are.
std::int64_t lifetimeOr(const std::string& text, std::int64_t fallback, std::int64_t limit) {
  const auto v = parseInt(text);
  if (!v || *v > limit || *v < -limit) return fallback;
  return *v;
}

// Only the three HMAC names map to a digest; any other alg value gives null, and the token is then
// refused as "invalid signing method".
const EVP_MD* hmacDigest(std::string_view alg) {
  if (alg == "HS256") return EVP_sha256();
  if (alg == "HS384") return EVP_sha384();
  if (alg == "HS512") return EVP_sha512();
  return nullptr;
}

// OpenSSL's one-shot HMAC fetches the algorithms again on every call; each
// thread keeps one MAC context and names the digest only when it changes.
std::optional<std::string> hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  // Members are initialized in declaration order, so the context is created only after the fetch.
  // A failed fetch leaves ctx null, and every later call on that thread returns nullopt.
  struct Mac {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr);
    EVP_MAC_CTX* ctx = mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr;
    const EVP_MD* digest = nullptr;
    ~Mac() {
      EVP_MAC_CTX_free(ctx);
      EVP_MAC_free(mac);
    }
  };
  // Each thread has its own instance, so no lock is needed. The context is reused across calls and
  // re-keyed by EVP_MAC_init each time.
  thread_local Mac m;
  if (m.ctx == nullptr) return std::nullopt;
  // Both entries start as end markers. When the digest is unchanged, init therefore gets an empty
  // list and keeps the digest it already has.
  OSSL_PARAM params[2] = {OSSL_PARAM_construct_end(), OSSL_PARAM_construct_end()};
  if (m.digest != md) {
    params[0] = OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST,
                                                 const_cast<char*>(EVP_MD_get0_name(md)), 0);
    // If init fails, the cache does not claim a digest the context may not hold; the next call
    // names the digest again.
    m.digest = nullptr;  // unknown until the init below succeeds
  }
  // Sized for the longest digest OpenSSL supports, so any of the three tags fits.
  unsigned char out[EVP_MAX_MD_SIZE];
  std::size_t len = 0;
  if (EVP_MAC_init(m.ctx, reinterpret_cast<const unsigned char*>(key.data()), key.size(), params) !=
      1)
    return std::nullopt;
  m.digest = md;
  if (EVP_MAC_update(m.ctx, reinterpret_cast<const unsigned char*>(data.data()), data.size()) !=
          1 ||
      EVP_MAC_final(m.ctx, out, &len, sizeof out) != 1)
    return std::nullopt;
  return std::string(reinterpret_cast<const char*>(out), len);
}

// Always signs with HS256 over the text header.payload and appends the encoded tag as the third
// segment. An OpenSSL failure gives a plain failure, not ErrInvalidToken.
util::Result<std::string> sign(const Claims& claims, const Settings& s) {
  std::string token = encodedHeader();
  token += '.';
  token += Base64UrlEncode(claims.ToJson());
  const auto mac = hmac(EVP_sha256(), s.jwtSecret, token);
  if (!mac) return util::Fail("unable to sign token");
  token += '.';
  token += Base64UrlEncode(*mac);
  return token;
}

// Bad base64url, text that is not JSON (parsing without exceptions yields a discarded value) and
// JSON that is not an object, such as an array or a number, all give nullopt.
std::optional<json> parseObject(std::string_view segment) {
  const auto text = Base64UrlDecode(segment);
  if (!text) return std::nullopt;
  json j = json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return std::nullopt;
  return j;
}

// Reads a text claim; null counts as empty, any other type is refused.
bool readText(const json& obj, const char* key, std::string& out) {
  const auto it = obj.find(key);
  // An absent key leaves out untouched, so the field keeps its empty default.
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get_ref<const std::string&>();
  return true;
}

// Appends to out. A non-string element makes it return false, and the caller then drops the whole
// decode.
bool readTextList(const json& list, std::vector<std::string>& out) {
  if (!list.is_array()) return false;
  out.reserve(list.size());
  for (const auto& item : list) {
    if (!item.is_string()) return false;
    out.push_back(item.get_ref<const std::string&>());
  }
  return true;
}

// Rounding example: an exp of 100.7 floors to 100, so the token expires sooner; an nbf or iat of
// 100.2 rounds up to 101, so the token becomes valid later.
enum class Rounding { kDown, kUp };

// A NumericDate; fractional values are rounded toward the stricter check.
bool readTime(const json& obj, const char* key, Rounding rounding,
              std::optional<NumericDate>& out) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  std::int64_t secs = 0;
  // The parser stores non-negative integers as unsigned, so both integer branches are needed.
  // Unsigned values above INT64_MAX are refused rather than wrapped.
  if (it->is_number_integer() && !it->is_number_unsigned()) {
    secs = it->get<std::int64_t>();
  } else if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(INT64_MAX)) return false;
    secs = static_cast<std::int64_t>(v);
  } else if (it->is_number_float()) {
    const double v = it->get<double>();
    // Well inside int64 and exactly representable as whole seconds.
    if (!std::isfinite(v) || std::fabs(v) > 1e15) return false;
    secs = static_cast<std::int64_t>(rounding == Rounding::kDown ? std::floor(v) : std::ceil(v));
  } else {
    return false;
  }
  out = NumericDate(seconds(secs));
  return true;
}

// A known claim with the wrong type rejects the whole payload, while unknown keys are ignored.
std::optional<Claims> decodeClaims(const json& obj) {
  Claims c;
  if (!readText(obj, "userId", c.UserID) || !readText(obj, "email", c.Email) ||
      !readText(obj, "username", c.Username) || !readText(obj, "iss", c.Issuer) ||
      !readText(obj, "sub", c.Subject) || !readText(obj, "jti", c.ID))
    return std::nullopt;
  // An absent or null roles claim leaves Roles as nullopt, which is kept apart from an empty list.
  // HasRole treats nullopt as having no roles, and ToJson writes it back as null.
  if (const auto it = obj.find("roles"); it != obj.end() && !it->is_null()) {
    c.Roles.emplace();
    if (!readTextList(*it, *c.Roles)) return std::nullopt;
  }
  // The audience may be a single string or a list, matching how ToJson writes one audience as a
  // bare string.
  if (const auto it = obj.find("aud"); it != obj.end() && !it->is_null()) {
    if (it->is_string()) {
      c.Audience.push_back(it->get_ref<const std::string&>());
    } else if (!readTextList(*it, c.Audience)) {
      return std::nullopt;
    }
  }
  if (!readTime(obj, "exp", Rounding::kDown, c.ExpiresAt) ||
      !readTime(obj, "nbf", Rounding::kUp, c.NotBefore) ||
      !readTime(obj, "iat", Rounding::kUp, c.IssuedAt))
    return std::nullopt;
  return c;
}

// The token must contain exactly two dots; "a.b" and "a.b.c.d" are both malformed.
util::Result<Claims> parseAndVerify(std::string_view token, const Settings& s, TimePoint now) {
  const auto dot1 = token.find('.');
  if (dot1 == std::string_view::npos) return util::Fail(invalid("token is malformed"));
  const auto dot2 = token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos)
    return util::Fail(invalid("token is malformed"));

  // Our own header, the usual case, needs no decoding.
  const EVP_MD* md = EVP_sha256();
  // A byte-identical header skips JSON parsing. Any other header, even HS256 with different
  // spacing, is decoded, and its alg is honoured if it is HS256, HS384 or HS512.
  if (token.substr(0, dot1) != encodedHeader()) {
    const auto header = parseObject(token.substr(0, dot1));
    if (!header) return util::Fail(invalid("token is malformed"));
    const auto alg = header->find("alg");
    if (alg == header->end() || !alg->is_string()) return util::Fail(invalid("token is malformed"));
    md = hmacDigest(alg->get_ref<const std::string&>());
    if (md == nullptr) return util::Fail(invalid("invalid signing method"));
  }

  // The signature is checked before the payload is parsed: only our own
  // payloads ever reach the JSON reader.
  const auto signature = Base64UrlDecode(token.substr(dot2 + 1));
  if (!signature) return util::Fail(invalid("token is malformed"));
  // The sizes are checked first; a 48-byte HS384 tag against a 32-byte signature fails without
  // comparing. CRYPTO_memcmp takes the same time whatever the contents.
  const auto expected = hmac(md, s.jwtSecret, token.substr(0, dot2));
  if (!expected || expected->size() != signature->size() ||
      CRYPTO_memcmp(expected->data(), signature->data(), expected->size()) != 0)
    return util::Fail(invalid("signature is invalid"));

  const auto payload = parseObject(token.substr(dot1 + 1, dot2 - dot1 - 1));
  if (!payload) return util::Fail(invalid("token is malformed"));
  auto claims = decodeClaims(*payload);
  if (!claims) return util::Fail(invalid("token claims are malformed"));
  // Only after the signature and types pass do exp, iat and nbf get checked, in that order; the
  // first failing check decides the error.
  if (auto valid = claims->Valid(now); !valid) return util::Fail(std::move(valid.error()));
  return std::move(*claims);
}

void writeTextList(util::JsonWriter& w, const std::vector<std::string>& list) {
  w.BeginArray();
  for (const auto& s : list) w.String(s);
  w.EndArray();
}

bool contains(const std::vector<std::string>& list, std::string_view s) {
  return std::ranges::find(list, s) != list.end();
}

}  // namespace

// Compares kind and message only, so errors from invalid() with different causes all count as
// ErrInvalidToken.
bool Is(const util::Error& err, const util::Error& target) {
  return err.kind == target.kind && err.message == target.message;
}

// --- RegisteredClaims ---

bool RegisteredClaims::VerifyAudience(std::string_view cmp, bool required) const {
  // An empty audience passes unless required; otherwise cmp must equal one of the listed entries.
  if (Audience.empty()) return !required;
  return contains(Audience, cmp);
}

bool RegisteredClaims::VerifyExpiresAt(TimePoint cmp, bool required) const {
  if (!ExpiresAt) return !required;
  // Claims are whole seconds, so comparing the floored time is exact.
  return floor<seconds>(cmp) < *ExpiresAt;
}

bool RegisteredClaims::VerifyIssuedAt(TimePoint cmp, bool required) const {
  if (!IssuedAt) return !required;
  // An iat equal to the current second passes.
  return *IssuedAt <= floor<seconds>(cmp);
}

bool RegisteredClaims::VerifyIssuer(std::string_view cmp, bool required) const {
  if (Issuer.empty()) return !required;
  return Issuer == cmp;
}

bool RegisteredClaims::VerifyNotBefore(TimePoint cmp, bool required) const {
  if (!NotBefore) return !required;
  return *NotBefore <= floor<seconds>(cmp);
}

util::Status RegisteredClaims::Valid() const {
  return Valid(std::chrono::system_clock::now());
}

// None of the claims is required here, so a token without exp never expires by this check.
util::Status RegisteredClaims::Valid(TimePoint now) const {
  if (!VerifyExpiresAt(now, false)) return util::Fail(ErrExpiredToken);
  if (!VerifyIssuedAt(now, false)) return util::Fail(invalid("token used before issued"));
  if (!VerifyNotBefore(now, false)) return util::Fail(invalid("token is not valid yet"));
  return util::Ok();
}

// --- Claims ---

bool Claims::HasRole(std::string_view role) const {
  // With no roles list, every role answers false; names are compared exactly.
  return Roles && contains(*Roles, role);
}

// An empty request list gives false here but true in HasAllRoles.
bool Claims::HasAnyRole(const std::vector<std::string>& roles) const {
  return std::ranges::any_of(roles, [&](const std::string& r) { return HasRole(r); });
}

bool Claims::HasAllRoles(const std::vector<std::string>& roles) const {
  return std::ranges::all_of(roles, [&](const std::string& r) { return HasRole(r); });
}

// Matches only the exact lowercase text "admin".
bool Claims::IsAdmin() const {
  return HasRole("admin");
}

nlohmann::json Claims::GetUserInfo() const {
  json info = json::object();
  info["userId"] = UserID;
  info["email"] = Email;
  info["username"] = Username;
  // Absent roles become JSON null rather than an empty array.
  info["roles"] = Roles ? json(*Roles) : json(nullptr);
  return info;
}

// userId, email, username and roles are always written; the registered claims are written only
// when set, in a form that decodeClaims reads back.
std::string Claims::ToJson() const {
  util::JsonWriter w(256);
  w.BeginObject();
  w.Field("userId", UserID).Field("email", Email).Field("username", Username);
  w.Key("roles");
  if (Roles) {
    writeTextList(w, *Roles);
  } else {
    w.Null();
  }
  if (!Issuer.empty()) w.Field("iss", Issuer);
  if (!Subject.empty()) w.Field("sub", Subject);
  // One audience is written as a bare string, and several as an array.
  if (Audience.size() == 1) {
    w.Field("aud", Audience.front());
  } else if (!Audience.empty()) {
    writeTextList(w.Key("aud"), Audience);
  }
  if (ExpiresAt) w.Field("exp", static_cast<std::int64_t>(ExpiresAt->time_since_epoch().count()));
  if (NotBefore) w.Field("nbf", static_cast<std::int64_t>(NotBefore->time_since_epoch().count()));
  if (IssuedAt) w.Field("iat", static_cast<std::int64_t>(IssuedAt->time_since_epoch().count()));
  if (!ID.empty()) w.Field("jti", ID);
  w.EndObject();
  return w.Take();
}

std::string TokenPair::ToJson() const {
  // The reservation covers both tokens plus room for the keys, the timestamp and the type.
  util::JsonWriter w(AccessToken.size() + RefreshToken.size() + 128);
  w.BeginObject()
      .Field("accessToken", AccessToken)
      .Field("refreshToken", RefreshToken)
      .Field("expiresAt",
             util::Instant::FromUTC(std::chrono::floor<std::chrono::nanoseconds>(ExpiresAt)))
      .Field("tokenType", TokenType)
      .EndObject();
  return w.Take();
}

// --- settings ---

std::string ProcessEnv(std::string_view name) {
  // An unset variable and one set to empty both give empty text.
  const char* v = std::getenv(std::string(name).c_str());
  return v == nullptr ? std::string() : std::string(v);
}

// Only JWT_SECRET is required. With the two lifetimes unset, tokens get 24 hours and 7 days; an
// empty JWT_ISSUER keeps the Settings default issuer.
util::Result<Settings> LoadSettings(const EnvLookup& env) {
  Settings s;
  s.jwtSecret = env("JWT_SECRET");
  if (s.jwtSecret.empty()) return util::Fail(std::string(kMissingSecretText));
  s.accessTokenTTL = std::chrono::hours(lifetimeOr(env("JWT_ACCESS_TTL_HOURS"), 24, kMaxTTLHours));
  s.refreshTokenTTL = std::chrono::days(lifetimeOr(env("JWT_REFRESH_TTL_DAYS"), 7, kMaxTTLDays));
  if (std::string issuer = env("JWT_ISSUER"); !issuer.empty()) s.issuer = std::move(issuer);
  return s;
}

// --- TokenManager ---

util::Result<const Settings*> TokenManager::settings() {
  // The acquire load pairs with the release store, so a thread that sees loaded_ true also sees
  // settings_. A failed load leaves loaded_ false, so the next call reads the environment again;
  // once loaded, the settings never change.
  if (loaded_.load(std::memory_order_acquire)) return &settings_;
  std::lock_guard lock(loadMu_);
  if (!loaded_.load(std::memory_order_relaxed)) {
    auto loaded = LoadSettings(env_);
    if (!loaded) return util::Fail(std::move(loaded.error()));
    settings_ = std::move(*loaded);
    loaded_.store(true, std::memory_order_release);
  }
  return &settings_;
}

util::Status TokenManager::Initialize() {
  if (auto s = settings(); !s) return util::Fail(std::move(s.error()));
  return util::Ok();
}

// Writes the current nanosecond count in base 36. For example, 71 ns gives remainders 35 and then
// 1, so "z1" is reversed to "1z".
std::string TokenManager::generateJTI() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  // Magnitude as unsigned so the most negative value is safe too.
  std::uint64_t v = ns < 0 ? 0 - static_cast<std::uint64_t>(ns) : static_cast<std::uint64_t>(ns);
  std::string out;
  do {
    out += kDigits[v % 36];
    v /= 36;
  } while (v != 0);
  // The sign is appended before the reversal, so it ends up at the front.
  if (ns < 0) out += '-';
  std::ranges::reverse(out);
  return out;
}

util::Result<TokenPair> TokenManager::GenerateTokenPair(std::string_view userID,
                                                        std::string_view email,
                                                        std::string_view username,
                                                        const std::vector<std::string>& roles) {
  const auto loaded = settings();
  if (!loaded) return util::Fail(loaded.error());
  const Settings& s = **loaded;

  // Both expiries come from the same instant. The returned ExpiresAt keeps sub-second precision,
  // while the claims are floored to whole seconds.
  const TimePoint now = std::chrono::system_clock::now();
  const TimePoint accessExpiry = now + s.accessTokenTTL;
  const TimePoint refreshExpiry = now + s.refreshTokenTTL;
  const NumericDate issued = floor<seconds>(now);

  Claims access;
  access.UserID = userID;
  access.Email = email;
  access.Username = username;
  access.Roles = roles;
  access.Issuer = s.issuer;
  access.Subject = userID;
  access.ExpiresAt = floor<seconds>(accessExpiry);
  access.NotBefore = issued;
  access.IssuedAt = issued;
  access.ID = generateJTI();

  // The refresh token holds no email, username or roles, so ToJson writes empty strings and a null
  // roles value for it.
  Claims refresh;
  refresh.UserID = userID;
  refresh.Issuer = s.issuer;
  refresh.Subject = userID;
  refresh.ExpiresAt = floor<seconds>(refreshExpiry);
  refresh.NotBefore = issued;
  refresh.IssuedAt = issued;
  refresh.ID = generateJTI();

  auto accessToken = sign(access, s);
  if (!accessToken) return util::Fail(std::move(accessToken.error()));
  auto refreshToken = sign(refresh, s);
  if (!refreshToken) return util::Fail(std::move(refreshToken.error()));
  return TokenPair{std::move(*accessToken), std::move(*refreshToken), accessExpiry, "Bearer"};
}

util::Result<std::string> TokenManager::GenerateToken(std::string_view userID,
                                                      std::string_view email,
                                                      std::string_view username,
                                                      const std::vector<std::string>& roles) {
  // Both tokens are signed, and the refresh token is then discarded.
  auto pair = GenerateTokenPair(userID, email, username, roles);
  if (!pair) return util::Fail(std::move(pair.error()));
  return std::move(pair->AccessToken);
}

util::Result<Claims> TokenManager::ValidateToken(std::string_view tokenString) {
  const auto loaded = settings();
  if (!loaded) return util::Fail(loaded.error());
  auto claims = parseAndVerify(tokenString, **loaded, std::chrono::system_clock::now());
  if (!claims) return claims;
  // This check runs only after the signature and time checks pass; a token whose userId is absent
  // or empty is refused with ErrInvalidClaims.
  if (claims->UserID.empty()) return util::Fail(ErrInvalidClaims);
  return claims;
}

// --- process-wide manager ---

TokenManager& DefaultTokenManager() {
  // Created on the first call and shared by all the free functions below.
  static TokenManager manager;
  return manager;
}

util::Status Initialize() {
  return DefaultTokenManager().Initialize();
}

util::Result<TokenPair> GenerateTokenPair(std::string_view userID, std::string_view email,
                                          std::string_view username,
                                          const std::vector<std::string>& roles) {
  return DefaultTokenManager().GenerateTokenPair(userID, email, username, roles);
}

util::Result<std::string> GenerateToken(std::string_view userID, std::string_view email,
                                        std::string_view username,
                                        const std::vector<std::string>& roles) {
  return DefaultTokenManager().GenerateToken(userID, email, username, roles);
}

util::Result<Claims> ValidateToken(std::string_view tokenString) {
  return DefaultTokenManager().ValidateToken(tokenString);
}

}  // namespace token
