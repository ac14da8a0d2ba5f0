/*
 * Gives the audit-log record its create hook, which assigns an identifier and tidies the action,
 * resource and request text. It also has thin wrappers that hand the optional details map to
 * model::details, duration stamping, a readable action description and two JSON forms.
 * AuditLog::WriteJSON emits the stored record, with details as null when absent and the loaded
 * User nested. ToAuditLogInfo flattens the record and its User into AuditLogInfo, whose writer
 * always emits details as an object and dateCreated as preformatted text.
 */
#include "model/entities.hpp"
#include "util/timefmt.hpp"
#include "util/utf8.hpp"

namespace model {

// The database handle is not used. Init runs only for an empty ID, so an ID and time stamps set by
// the caller are kept; an IP address or user agent passed untrimmed to SetRequestInfo before the
// insert is trimmed here.
util::Status AuditLog::BeforeCreate(HookDB&) {
  if (ID.empty()) Init();
  Action = util::TrimLower(Action);
  Resource = util::TrimLower(Resource);
  IPAddress = std::string(util::TrimSpace(IPAddress));
  UserAgent = std::string(util::TrimSpace(UserAgent));
  return util::Ok();
}

// Never fails; nullopt makes the details absent, which WriteJSON writes as null, unlike an empty
// map.
util::Status AuditLog::SetDetails(std::optional<DetailMap> details) {
  Details = std::move(details);
  return util::Ok();
}

// Returns a copy, and an empty map for absent details, so callers cannot tell absent from empty
// here.
DetailMap AuditLog::GetDetails() const {
  return details::Get(Details);
}

void AuditLog::AddDetail(std::string_view key, nlohmann::json value) {
  details::Add(Details, key, std::move(value));
}

std::optional<nlohmann::json> AuditLog::GetDetail(std::string_view key) const {
  return details::Find(Details, key);
}

util::Status AuditLog::SetDetailsFromJSON(std::string_view jsonStr) {
  return details::FromJSON(Details, jsonStr);
}

util::Result<std::string> AuditLog::GetDetailsAsJSON() const {
  return details::ToJSON(Details);
}

void AuditLog::SetRequestInfo(std::string ipAddress, std::string userAgent, std::string sessionID,
                              std::string requestID) {
  IPAddress = std::move(ipAddress);
  UserAgent = std::move(userAgent);
  SessionID = std::move(sessionID);
  RequestID = std::move(requestID);
}

void AuditLog::SetDuration(std::chrono::steady_clock::time_point start) {
  Duration = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::steady_clock::now() - start)
                 .count();
}

// Reads the UTC wall clock, so unlike the steady-clock overload the result includes any clock
// adjustment made between start and now.
void AuditLog::SetDuration(util::SysNanos start) {
  Duration =
      std::chrono::duration_cast<std::chrono::milliseconds>(util::Instant::NowUTC().time - start)
          .count();
}

std::string AuditLog::GetActionDescription() const {
  struct Known {
    std::string_view action;
    std::string_view text;
  };
  static constexpr Known kWithResource[] = {
      {"create", "Created "},    {"read", "Viewed "},     {"update", "Updated "},
      {"delete", "Deleted "},    {"export", "Exported "}, {"import", "Imported "},
      {"config", "Configured "}, {"access", "Accessed "},
  };
  // Only login and logout ignore Resource; listed actions get a prefix, so Action "update" with
  // Resource "user" gives "Updated user", and any other action goes through TitleWords followed by
  // a space and Resource.
  if (Action == "login") return "Logged in";
  if (Action == "logout") return "Logged out";
  for (const Known& k : kWithResource)
    if (Action == k.action) return std::string(k.text) + Resource;
  return util::TitleWords(Action) + " " + Resource;
}

// UserEmail and UserName stay empty when User is not loaded, and AuditLogInfo::WriteJSON then
// leaves them out.
AuditLogInfo AuditLog::ToAuditLogInfo() const {
  return AuditLogInfo{
      .ID = ID,
      .UserID = UserID,
      .UserEmail = User ? User->Email : std::string(),
      .UserName = User ? User->Name : std::string(),
      .Action = Action,
      .Resource = Resource,
      .ResourceID = ResourceID,
      .Details = details::Get(Details),
      .IPAddress = IPAddress,
      .UserAgent = UserAgent,
      .Success = Success,
      .ErrorMsg = ErrorMsg,
      .Duration = Duration,
      .SessionID = SessionID,
      .RequestID = RequestID,
      .DateCreated = util::FormatDateCreatedText(DateCreated),
  };
}

void AuditLog::WriteJSON(util::JsonWriter& w) const {
  w.BeginObject()
      .Field("id", ID)
      .Field("dateCreated", DateCreated)
      .Field("dateUpdated", DateUpdated)
      .Field("userId", UserID)
      .Field("action", Action)
      .Field("resource", Resource)
      .Field("resourceId", ResourceID)
      .Key("details");
  details::Write(w, Details);
  w.Field("ipAddress", IPAddress).Field("userAgent", UserAgent).Field("success", Success);
  // Optional fields are left out when empty or zero, so a Duration of 0 ms is written the same as
  // one never set.
  if (!ErrorMsg.empty()) w.Field("errorMsg", ErrorMsg);
  if (Duration != 0) w.Field("duration", Duration);
  if (!SessionID.empty()) w.Field("sessionId", SessionID);
  if (!RequestID.empty()) w.Field("requestId", RequestID);
  if (User) {
    w.Key("user");
    User->WriteJSON(w);
  }
  w.EndObject();
}

std::string AuditLog::ToJSON() const {
  util::JsonWriter w;
  WriteJSON(w);
  return w.Take();
}

void AuditLogInfo::WriteJSON(util::JsonWriter& w) const {
  w.BeginObject().Field("id", ID).Field("userId", UserID);
  if (!UserEmail.empty()) w.Field("userEmail", UserEmail);
  if (!UserName.empty()) w.Field("userName", UserName);
  w.Field("action", Action)
      .Field("resource", Resource)
      .Field("resourceId", ResourceID)
      .Key("details");
  details::WriteObject(w, Details);
  w.Field("ipAddress", IPAddress).Field("userAgent", UserAgent).Field("success", Success);
  if (!ErrorMsg.empty()) w.Field("errorMsg", ErrorMsg);
  if (Duration != 0) w.Field("duration", Duration);
  if (!SessionID.empty()) w.Field("sessionId", SessionID);
  if (!RequestID.empty()) w.Field("requestId", RequestID);
  w.Field("dateCreated", DateCreated).EndObject();
}

std::string AuditLogInfo::ToJSON() const {
  util::JsonWriter w;
  WriteJSON(w);
  return w.Take();
}

}  // namespace model
