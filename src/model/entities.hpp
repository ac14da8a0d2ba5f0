#pragma once

// The membership records (User, Role, Permission) and the audit-log record, which refer to
// one another and therefore share one header. Relation lists are std::optional: nullopt
// means "not loaded" (JSON null), an empty vector "loaded, no members" (JSON []).

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/base.hpp"
#include "model/details.hpp"
#include "util/error.hpp"
#include "util/json_writer.hpp"
#include "util/timefmt.hpp"

namespace model {

struct Role;
struct User;
struct AuditLog;

// Rule functions of the membership records; patterns match the whole text.
bool isValidEmail(std::string_view email);  // ^[a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\.[a-zA-Z]{2,}$
bool isValidUsername(std::string_view username);           // ^[a-zA-Z0-9_-]+$
util::Status validatePassword(std::string_view password);  // the model's password rules
bool isValidPermissionName(std::string_view name);         // identifier:identifier, 2..50 each
bool isValidIdentifier(std::string_view s);                // [A-Za-z0-9_]*
bool isValidRoleName(std::string_view name);               // [A-Za-z0-9_-]*

// The twenty standard permission names, in catalogue order.
inline constexpr std::array<std::string_view, 20> AllPermissions = {
    "user:create",       "user:read",       "user:update",       "user:delete",
    "role:create",       "role:read",       "role:update",       "role:delete",
    "permission:create", "permission:read", "permission:update", "permission:delete",
    "server:view",       "server:update",   "server:start",      "server:stop",
    "config:view",       "config:update",   "audit:read",        "system:admin",
};

struct PermissionInfo {
  std::string ID;
  std::string Name;
  std::string Description;
  std::string Category;
  bool Active = false;
  bool System = false;
  std::int64_t RoleCount = 0;
  std::string DateCreated;  // "2026-01-31T14:05:09Z"

  void WriteJSON(util::JsonWriter& w) const;
  std::string ToJSON() const;
};

struct RoleInfo {
  std::string ID;
  std::string Name;
  std::string Description;
  bool Active = false;
  bool System = false;
  std::vector<PermissionInfo> Permissions;
  std::int64_t UserCount = 0;
  std::string DateCreated;

  void WriteJSON(util::JsonWriter& w) const;
  std::string ToJSON() const;
};

struct UserInfo {
  std::string ID;
  std::string Email;
  std::string Username;
  std::string Name;
  bool Active = false;
  bool EmailVerified = false;
  std::optional<util::Instant> LastLogin;
  std::vector<RoleInfo> Roles;
  std::vector<std::string> Permissions;
  util::Instant DateCreated;

  void WriteJSON(util::JsonWriter& w) const;
  std::string ToJSON() const;
};

struct Permission : BaseModel {
  std::string Name;  // resource:action
  std::string Description;
  std::string Category;
  bool Active = true;
  bool System = false;
  std::optional<std::vector<Role>> Roles;  // never serialised

  // Hooks: Init when new, normalise, Validate / deletion guard.
  util::Status BeforeCreate(HookDB& db);
  util::Status BeforeUpdate(HookDB& db);
  util::Status BeforeDelete(HookDB& db);
  util::Status Validate() const;

  std::string GetResource() const;
  std::string GetAction() const;
  PermissionInfo ToPermissionInfo() const;

  void WriteJSON(util::JsonWriter& w) const;
  std::string ToJSON() const;
};

struct Role : BaseModel {
  std::string Name;
  std::string Description;
  bool Active = true;
  bool System = false;
  std::optional<std::vector<User>> Users;  // never serialised
  std::optional<std::vector<Permission>> Permissions;

  util::Status BeforeCreate(HookDB& db);
  util::Status BeforeUpdate(HookDB& db);
  util::Status BeforeDelete(HookDB& db);
  util::Status Validate() const;

  bool HasPermission(std::string_view permissionName) const;
  // In memory only; writing the links is the repository's business.
  void AddPermission(const Permission& permission);
  void RemovePermission(std::string_view permissionName);
  std::vector<std::string> GetPermissionNames() const;
  RoleInfo ToRoleInfo() const;

  void WriteJSON(util::JsonWriter& w) const;
  std::string ToJSON() const;
};

struct User : BaseModel {
  std::string Email;
  std::string Username;
  std::string Name;
  std::string PasswordHash;  // never serialised
  bool Active = true;
  bool EmailVerified = false;
  std::string EmailVerificationToken;                 // never serialised
  std::string PasswordResetToken;                     // never serialised
  std::optional<util::Instant> PasswordResetExpires;  // never serialised
  std::optional<util::Instant> LastLogin;
  std::int64_t LoginAttempts = 0;            // never serialised
  std::optional<util::Instant> LockedUntil;  // never serialised
  bool TwoFactorEnabled = false;
  std::string TwoFactorSecret;  // never serialised
  std::optional<std::vector<Role>> Roles;
  std::optional<std::vector<AuditLog>> AuditLogs;  // never serialised

  util::Status BeforeCreate(HookDB& db);
  util::Status BeforeUpdate(HookDB& db);
  util::Status Validate() const;

  // validatePassword, then HashPassword; the record is unchanged on an error.
  util::Status SetPassword(std::string_view plainPassword);
  util::Status SetPasswordWithCost(std::string_view plainPassword, int cost);
  bool CheckPassword(std::string_view plainPassword) const;
  bool VerifyPassword(std::string_view plainPassword) const;

  bool IsLocked() const;
  void Lock(std::chrono::nanoseconds duration);
  void Unlock();
  void IncrementLoginAttempts();
  void ResetLoginAttempts();
  void UpdateLastLogin();  // now, in the server's local zone

  bool HasRole(std::string_view roleName) const;
  bool HasPermission(std::string_view permissionName) const;
  UserInfo ToUserInfo() const;

  void WriteJSON(util::JsonWriter& w) const;
  std::string ToJSON() const;
};

struct AuditLogInfo {
  std::string ID;
  std::string UserID;
  std::string UserEmail;  // left out when empty
  std::string UserName;   // left out when empty
  std::string Action;
  std::string Resource;
  std::string ResourceID;
  DetailMap Details;
  std::string IPAddress;
  std::string UserAgent;
  bool Success = false;
  std::string ErrorMsg;       // left out when empty
  std::int64_t Duration = 0;  // left out when 0
  std::string SessionID;      // left out when empty
  std::string RequestID;      // left out when empty
  std::string DateCreated;

  void WriteJSON(util::JsonWriter& w) const;
  std::string ToJSON() const;
};

struct AuditLog : BaseModel {
  std::string UserID;
  std::string Action;
  std::string Resource;
  std::string ResourceID;
  std::optional<DetailMap> Details;
  std::string IPAddress;
  std::string UserAgent;
  bool Success = true;
  std::string ErrorMsg;
  std::int64_t Duration = 0;  // milliseconds
  std::string SessionID;
  std::string RequestID;
  std::optional<::model::User> User;  // loaded relation over UserID

  // The only hook: audit-log records are written once. BeforeUpdate() is the base
  // operation, not a persistence hook.
  util::Status BeforeCreate(HookDB& db);

  util::Status SetDetails(std::optional<DetailMap> details);
  DetailMap GetDetails() const;
  void AddDetail(std::string_view key, nlohmann::json value);
  std::optional<nlohmann::json> GetDetail(std::string_view key) const;
  util::Status SetDetailsFromJSON(std::string_view jsonStr);
  util::Result<std::string> GetDetailsAsJSON() const;
  void SetRequestInfo(std::string ipAddress, std::string userAgent, std::string sessionID,
                      std::string requestID);

  // Whole milliseconds since `start`, the remainder dropped.
  void SetDuration(std::chrono::steady_clock::time_point start);
  void SetDuration(util::SysNanos start);
  bool IsSuccess() const { return Success; }
  bool IsFailure() const { return !Success; }
  std::string GetActionDescription() const;
  AuditLogInfo ToAuditLogInfo() const;

  void WriteJSON(util::JsonWriter& w) const;
  std::string ToJSON() const;
};

}  // namespace model
