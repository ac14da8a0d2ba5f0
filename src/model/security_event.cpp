/*
 * Normalizes, validates and serializes a security event record. BeforeCreate trims and lowercases
 * the text fields before the severity check, but the setters store their arguments as given, so
 * comparisons such as IsCritical only see normalized text after a create. Resolve, Unresolve and
 * BeforeUpdate keep the resolution state, and BeforeUpdate stamps ResolvedAt when it is missing.
 * The details map is handled only through the details helpers. ToSecurityEventInfo flattens the
 * record and any loaded User and Resolver into a SecurityEventInfo, and both types write JSON that
 * leaves out empty optional fields.
 */
#include "model/security_event.hpp"

#include "util/timefmt.hpp"
#include "util/utf8.hpp"

namespace model {

util::Status SecurityEvent::BeforeCreate(HookDB&) {
  // A record that already has an ID keeps it; only a blank one gets a fresh identity from Init.
  if (ID.empty()) Init();
  // EventType, Severity, Resource and Action are trimmed and lowercased, so " High " is stored as
  // "high" and passes Validate; IPAddress, UserAgent and Message are only trimmed and keep their
  // case.
  EventType = util::TrimLower(EventType);
  Severity = util::TrimLower(Severity);
  Resource = util::TrimLower(Resource);
  Action = util::TrimLower(Action);
  IPAddress = std::string(util::TrimSpace(IPAddress));
  UserAgent = std::string(util::TrimSpace(UserAgent));
  Message = std::string(util::TrimSpace(Message));
  // Only Severity is checked, so an event with an empty EventType or Message still passes.
  return Validate();
}

util::Status SecurityEvent::BeforeUpdate(HookDB&) {
  // Unlike BeforeCreate, nothing is normalized or validated here, so a severity changed after
  // creation is stored exactly as given.
  UpdateTimestamp();
  // Covers an event whose Resolved flag was set directly rather than through Resolve: it gets the
  // update time as ResolvedAt. An existing ResolvedAt is never overwritten.
  if (Resolved && !ResolvedAt) ResolvedAt = util::Instant::NowLocal();
  return util::Ok();
}

util::Status SecurityEvent::Validate() const {
  // The comparison is exact, so "High" fails here; callers outside BeforeCreate must lowercase
  // first.
  if (Severity == "low" || Severity == "medium" || Severity == "high" || Severity == "critical")
    return util::Ok();
  return util::Fail("invalid value: severity must be one of low, medium, high, critical",
                    util::ErrorKind::kValidation);
}

util::Status SecurityEvent::SetDetails(std::optional<DetailMap> details) {
  // Replaces the whole map, and nullopt clears it; this always succeeds.
  Details = std::move(details);
  return util::Ok();
}

DetailMap SecurityEvent::GetDetails() const {
  return details::Get(Details);
}

void SecurityEvent::AddDetail(std::string_view key, nlohmann::json value) {
  details::Add(Details, key, std::move(value));
}

std::optional<nlohmann::json> SecurityEvent::GetDetail(std::string_view key) const {
  return details::Find(Details, key);
}

util::Status SecurityEvent::SetDetailsFromJSON(std::string_view jsonStr) {
  return details::FromJSON(Details, jsonStr);
}

util::Result<std::string> SecurityEvent::GetDetailsAsJSON() const {
  return details::ToJSON(Details);
}

// Stored untrimmed; BeforeCreate later trims IPAddress and UserAgent, while SessionID and
// RequestID are never trimmed.
void SecurityEvent::SetRequestInfo(std::string ipAddress, std::string userAgent,
                                   std::string sessionID, std::string requestID) {
  IPAddress = std::move(ipAddress);
  UserAgent = std::move(userAgent);
  SessionID = std::move(sessionID);
  RequestID = std::move(requestID);
}

void SecurityEvent::Resolve(std::string resolverID, std::string notes) {
  Resolved = true;
  ResolvedBy = std::move(resolverID);
  Notes = std::move(notes);
  // ResolvedAt is stamped here, so BeforeUpdate leaves it alone; earlier Notes are replaced, even
  // by an empty string.
  ResolvedAt = util::Instant::NowLocal();
}

// Notes are kept, so a reopened event still carries the resolver's notes.
void SecurityEvent::Unresolve() {
  Resolved = false;
  ResolvedBy.clear();
  ResolvedAt.reset();
}

void SecurityEvent::SetLocationInfo(std::string countryCode, std::string city) {
  CountryCode = std::move(countryCode);
  City = std::move(city);
}

// Stored as given; until BeforeCreate lowercases them, "Login" and "login" are different actions.
void SecurityEvent::SetResourceAction(std::string resource, std::string action) {
  Resource = std::move(resource);
  Action = std::move(action);
}

SecurityEventInfo SecurityEvent::ToSecurityEventInfo() const {
  // When User or Resolver was not loaded, its email and name come out empty and are then left out
  // of the info JSON, even if UserID or ResolvedBy is set. DateCreated is turned into text here,
  // while ResolvedAt stays an instant.
  return SecurityEventInfo{
      .ID = ID,
      .EventType = EventType,
      .Severity = Severity,
      .UserID = UserID,
      .UserEmail = User ? User->Email : std::string(),
      .UserName = User ? User->Name : std::string(),
      .IPAddress = IPAddress,
      .UserAgent = UserAgent,
      .Resource = Resource,
      .Action = Action,
      .Success = Success,
      .Blocked = Blocked,
      .Message = Message,
      .Details = details::Get(Details),
      .SessionID = SessionID,
      .RequestID = RequestID,
      .CountryCode = CountryCode,
      .City = City,
      .Resolved = Resolved,
      .ResolvedBy = ResolvedBy,
      .ResolverEmail = Resolver ? Resolver->Email : std::string(),
      .ResolverName = Resolver ? Resolver->Name : std::string(),
      .ResolvedAt = ResolvedAt,
      .Notes = Notes,
      .DateCreated = util::FormatDateCreatedText(DateCreated),
  };
}

void SecurityEvent::WriteJSON(util::JsonWriter& w) const {
  w.BeginObject()
      .Field("id", ID)
      .Field("dateCreated", DateCreated)
      .Field("dateUpdated", DateUpdated)
      .Field("eventType", EventType)
      .Field("severity", Severity)
      .Field("userId", UserID)
      .Field("ipAddress", IPAddress)
      .Field("userAgent", UserAgent)
      .Field("resource", Resource)
      .Field("action", Action)
      .Field("success", Success)
      .Field("blocked", Blocked)
      .Field("message", Message)
      .Key("details");
  // The details value follows the "details" key directly, so the helper has to write exactly one
  // JSON value for the object to stay well formed.
  details::Write(w, Details);
  if (!SessionID.empty()) w.Field("sessionId", SessionID);
  if (!RequestID.empty()) w.Field("requestId", RequestID);
  if (!CountryCode.empty()) w.Field("countryCode", CountryCode);
  if (!City.empty()) w.Field("city", City);
  w.Field("resolved", Resolved);
  if (!ResolvedBy.empty()) w.Field("resolvedBy", ResolvedBy);
  if (ResolvedAt) w.Field("resolvedAt", *ResolvedAt);
  if (!Notes.empty()) w.Field("notes", Notes);
  // Nested user and resolver objects appear only when the relation was loaded; otherwise only
  // userId and resolvedBy identify them.
  if (User) {
    w.Key("user");
    User->WriteJSON(w);
  }
  if (Resolver) {
    w.Key("resolver");
    Resolver->WriteJSON(w);
  }
  w.EndObject();
}

std::string SecurityEvent::ToJSON() const {
  util::JsonWriter w;
  WriteJSON(w);
  return w.Take();
}

void SecurityEventInfo::WriteJSON(util::JsonWriter& w) const {
  w.BeginObject()
      .Field("id", ID)
      .Field("eventType", EventType)
      .Field("severity", Severity)
      .Field("userId", UserID);
  if (!UserEmail.empty()) w.Field("userEmail", UserEmail);
  if (!UserName.empty()) w.Field("userName", UserName);
  w.Field("ipAddress", IPAddress)
      .Field("userAgent", UserAgent)
      .Field("resource", Resource)
      .Field("action", Action)
      .Field("success", Success)
      .Field("blocked", Blocked)
      .Field("message", Message)
      .Key("details");
  // The info form holds a plain map rather than an optional one and writes it through WriteObject.
  details::WriteObject(w, Details);
  if (!SessionID.empty()) w.Field("sessionId", SessionID);
  if (!RequestID.empty()) w.Field("requestId", RequestID);
  if (!CountryCode.empty()) w.Field("countryCode", CountryCode);
  if (!City.empty()) w.Field("city", City);
  w.Field("resolved", Resolved);
  if (!ResolvedBy.empty()) w.Field("resolvedBy", ResolvedBy);
  if (!ResolverEmail.empty()) w.Field("resolverEmail", ResolverEmail);
  if (!ResolverName.empty()) w.Field("resolverName", ResolverName);
  if (ResolvedAt) w.Field("resolvedAt", *ResolvedAt);
  if (!Notes.empty()) w.Field("notes", Notes);
  // dateCreated is already text produced by ToSecurityEventInfo and comes last here, whereas the
  // entity writes its timestamps first.
  w.Field("dateCreated", DateCreated).EndObject();
}

std::string SecurityEventInfo::ToJSON() const {
  util::JsonWriter w;
  WriteJSON(w);
  return w.Take();
}

}  // namespace model
