/*
 * Implements the user entity's lifecycle hooks, password handling, lockout state, role checks and
 * JSON output. BeforeCreate and BeforeUpdate normalize email, username and name before Validate
 * applies the field rules. Passwords are checked for strength and kept only as a bcrypt hash made
 * by the password module, and both checking methods compare against that hash. Role and permission
 * queries walk the optional loaded Roles list, and ToUserInfo flattens it into role infos plus a
 * deduplicated permission list.
 */
#include <algorithm>
#include <unordered_set>

#include "model/entities.hpp"
#include "password/password.hpp"
#include "util/timefmt.hpp"
#include "util/utf8.hpp"

namespace model {
namespace {

// An absent instant is written as JSON null rather than omitted, so lastLogin is always present.
void writeInstantOrNull(util::JsonWriter& w, const std::optional<util::Instant>& t) {
  if (t)
    w.Time(*t);
  else
    w.Null();
}

}  // namespace

util::Status User::BeforeCreate(HookDB&) {
  if (ID.empty()) Init();
  Email = util::TrimLower(Email);
  Username = util::TrimLower(Username);
  Name = std::string(util::TrimSpace(Name));
  return Validate();
}

util::Status User::BeforeUpdate(HookDB&) {
  UpdateTimestamp();
  // Empty fields are left as they are and then rejected by Validate.
  if (!Email.empty()) Email = util::TrimLower(Email);
  if (!Username.empty()) Username = util::TrimLower(Username);
  if (!Name.empty()) Name = std::string(util::TrimSpace(Name));
  return Validate();
}

util::Status User::Validate() const {
  if (Email.empty()) return Invalid("email is required");
  if (!isValidEmail(Email)) return Invalid("invalid email format");
  if (Username.empty()) return Invalid("username is required");
  // Sizes count bytes, so a name of 50 three-byte characters (150 bytes) exceeds the 100 limit.
  if (Username.size() < 3 || Username.size() > 50)
    return Invalid("username must be between 3 and 50 characters");
  if (!isValidUsername(Username))
    return Invalid("username can only contain letters, numbers, underscores, and hyphens");
  if (Name.empty()) return Invalid("name is required");
  if (Name.size() < 2 || Name.size() > 100)
    return Invalid("name must be between 2 and 100 characters");
  return util::Ok();
}

util::Status User::SetPassword(std::string_view plainPassword) {
  return SetPasswordWithCost(plainPassword, password::kDefaultCost);
}

util::Status User::SetPasswordWithCost(std::string_view plainPassword, int cost) {
  // The strength check runs before hashing; on any failure PasswordHash keeps its previous value.
  if (auto st = validatePassword(plainPassword); !st) return st;
  auto hash = password::HashPasswordWithCost(plainPassword, cost);
  // Hashing errors, such as the 72-byte bcrypt limit, are passed on unchanged.
  if (!hash) return std::unexpected(std::move(hash.error()));
  PasswordHash = std::move(*hash);
  return util::Ok();
}

bool User::CheckPassword(std::string_view plainPassword) const {
  // An empty or malformed PasswordHash never matches, since CheckPasswordHash requires a 60-byte
  // hash starting with "$2".
  return password::CheckPasswordHash(plainPassword, PasswordHash);
}

bool User::VerifyPassword(std::string_view plainPassword) const {
  return password::CheckPasswordHash(plainPassword, PasswordHash);
}

bool User::IsLocked() const {
  // A missing LockedUntil means unlocked; otherwise the lock ends once the current time reaches
  // LockedUntil.
  return LockedUntil && util::Instant::NowUTC().time < LockedUntil->time;
}

void User::Lock(std::chrono::nanoseconds duration) {
  util::Instant until = util::Instant::NowLocal();
  // The lock runs for duration from the call: a 15-minute duration locks until 15 minutes after
  // Lock is called.
  until.time += duration;
  LockedUntil = until;
}

void User::Unlock() {
  LockedUntil.reset();
  // Unlocking also clears the failed-attempt count.
  LoginAttempts = 0;
}

void User::IncrementLoginAttempts() {
  // Only counts; nothing here locks the account as the count grows.
  ++LoginAttempts;
}

void User::ResetLoginAttempts() {
  LoginAttempts = 0;
}

void User::UpdateLastLogin() {
  LastLogin = util::Instant::NowLocal();
}

bool User::HasRole(std::string_view roleName) const {
  // Roles that were not loaded count as no roles, so the check fails.
  if (!Roles) return false;
  // Exact, case-sensitive name match.
  return std::ranges::any_of(*Roles, [&](const Role& r) { return r.Name == roleName; });
}

bool User::HasPermission(std::string_view permissionName) const {
  if (!Roles) return false;
  return std::ranges::any_of(*Roles,
                             [&](const Role& r) { return r.HasPermission(permissionName); });
}

UserInfo User::ToUserInfo() const {
  UserInfo info{
      .ID = ID,
      .Email = Email,
      .Username = Username,
      .Name = Name,
      .Active = Active,
      .EmailVerified = EmailVerified,
      .LastLogin = LastLogin,
      .Roles = {},
      .Permissions = {},
      .DateCreated = DateCreated,
  };
  if (!Roles) return info;
  // The set holds views into the roles' permission names, valid as long as this user is.
  // Permissions keep first-seen order: roles A {read, write} and B {write, delete} give [read,
  // write, delete].
  std::unordered_set<std::string_view> seen;
  info.Roles.reserve(Roles->size());
  for (const Role& r : *Roles) {
    info.Roles.push_back(r.ToRoleInfo());
    if (!r.Permissions) continue;
    for (const Permission& p : *r.Permissions)
      if (seen.insert(p.Name).second) info.Permissions.push_back(p.Name);
  }
  return info;
}

void User::WriteJSON(util::JsonWriter& w) const {
  w.BeginObject()
      .Field("id", ID)
      .Field("dateCreated", DateCreated)
      .Field("dateUpdated", DateUpdated)
      .Field("email", Email)
      .Field("username", Username)
      .Field("name", Name)
      .Field("active", Active)
      .Field("emailVerified", EmailVerified)
      .Key("lastLogin");
  writeInstantOrNull(w, LastLogin);
  // Unloaded Roles are written as null and loaded but empty Roles as [], so readers can tell them
  // apart.
  w.Field("twoFactorEnabled", TwoFactorEnabled).Key("roles");
  if (Roles) {
    w.BeginArray();
    for (const Role& r : *Roles) r.WriteJSON(w);
    w.EndArray();
  } else {
    w.Null();
  }
  w.EndObject();
}

std::string User::ToJSON() const {
  // Roughly the encoded size, so that the text grows at most once or twice.
  std::size_t items = 1;
  // Example: two roles with 3 and 1 permissions give 1 + 4 + 2 = 7 items, reserving 2240 bytes.
  if (Roles)
    for (const Role& r : *Roles) items += 1 + (r.Permissions ? r.Permissions->size() : 0);
  util::JsonWriter w(items * 320);
  WriteJSON(w);
  return w.Take();
}

void UserInfo::WriteJSON(util::JsonWriter& w) const {
  w.BeginObject()
      .Field("id", ID)
      .Field("email", Email)
      .Field("username", Username)
      .Field("name", Name)
      .Field("active", Active)
      .Field("emailVerified", EmailVerified)
      .Key("lastLogin");
  writeInstantOrNull(w, LastLogin);
  // Unlike User::WriteJSON, roles and permissions are always arrays here, empty when nothing was
  // loaded.
  w.Key("roles").BeginArray();
  for (const RoleInfo& r : Roles) r.WriteJSON(w);
  w.EndArray().Key("permissions").BeginArray();
  for (const std::string& p : Permissions) w.String(p);
  w.EndArray().Field("dateCreated", DateCreated).EndObject();
}

std::string UserInfo::ToJSON() const {
  util::JsonWriter w;
  WriteJSON(w);
  return w.Take();
}

}  // namespace model
