#pragma once

// Shared by the middleware and controller tests: a temporary working directory for
// the log files, the token secret, hand-made tokens, requests and users.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "http/context.hpp"
#include "model/entities.hpp"
#include "token/base64url.hpp"
#include "unit/work_dir.hpp"
#include "util/uuid.hpp"

namespace authtest {

inline constexpr const char* kSecret = "unit-test-secret-0123456789abcdef0123";

// Every test binary of these suites runs in a temporary directory (logs/ lands there)
// with the token secret set before the token settings are first loaded.
class Environment : public testsupport::WorkDirEnvironment {
 public:
  Environment() : WorkDirEnvironment("trellis-auth", {{"JWT_SECRET", kSecret}}) {}
};

using testsupport::ReadLog;

// The log text written after the mark was taken.
class LogMark {
 public:
  LogMark() {
    for (const char* kind : {"error", "warn", "info", "debug"}) sizes_[kind] = ReadLog(kind).size();
  }
  std::string Since(const std::string& kind) const {
    const std::string all = ReadLog(kind);
    const auto it = sizes_.find(kind);
    const std::size_t from = it == sizes_.end() ? 0 : it->second;
    return from <= all.size() ? all.substr(from) : all;
  }

 private:
  std::map<std::string, std::size_t> sizes_;
};

inline std::string Hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

// A compact token signed with HMAC-SHA256, made independently of the token library.
inline std::string SignHS256(std::string_view header, std::string_view payload,
                             std::string_view secret = kSecret) {
  std::string signing = token::Base64UrlEncode(header) + "." + token::Base64UrlEncode(payload);
  return signing + "." + token::Base64UrlEncode(Hmac(EVP_sha256(), secret, signing));
}

inline std::int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Claims as the server issues them, with the lifetime relative to now.
inline std::string Payload(std::string_view userID, std::int64_t expiresIn = 3600) {
  const std::int64_t now = UnixNow();
  return "{\"userId\":\"" + std::string(userID) +
         "\",\"email\":\"u@example.com\",\"username\":\"u\",\"roles\":[],\"iss\":\"quill-server\","
         "\"exp\":" +
         std::to_string(now + expiresIn) + ",\"nbf\":" + std::to_string(now - 10) +
         ",\"iat\":" + std::to_string(now - 10) + "}";
}

inline constexpr const char* kHS256Header = R"({"alg":"HS256","typ":"JWT"})";

inline std::string TokenFor(std::string_view userID) {
  return SignHS256(kHS256Header, Payload(userID));
}

struct RoleSpec {
  std::string name;
  std::vector<std::string> permissions;
};

inline model::User MakeUser(std::string id, std::string username, std::vector<RoleSpec> roles) {
  model::User u;
  u.ID = std::move(id);
  u.Username = std::move(username);
  u.Email = u.Username + "@example.com";
  u.Name = u.Username;
  u.PasswordHash = "$2a$04$secret-hash-that-must-never-show";
  u.Roles.emplace();
  for (auto& spec : roles) {
    model::Role r;
    r.ID = util::NewUUID();
    r.Name = spec.name;
    r.Permissions.emplace();
    for (auto& p : spec.permissions) {
      model::Permission perm;
      perm.ID = util::NewUUID();
      perm.Name = p;
      r.Permissions->push_back(std::move(perm));
    }
    u.Roles->push_back(std::move(r));
  }
  return u;
}

inline http::Request MakeRequest(std::string method, std::string target,
                                 std::vector<std::pair<std::string, std::string>> headers = {},
                                 std::string body = {}) {
  http::Request r;
  r.method_string(method);
  r.target(target);
  r.version(11);
  r.set(http::bhttp::field::host, "example.com");
  r.set(http::bhttp::field::user_agent, "unit-test-agent/1.0");
  for (auto& [k, v] : headers) r.set(k, v);
  if (!body.empty()) {
    r.set(http::bhttp::field::content_type, "application/json");
    r.body() = std::move(body);
    r.prepare_payload();
  }
  return r;
}

inline std::string Bearer(const std::string& token) {
  return "Bearer " + token;
}

}  // namespace authtest
