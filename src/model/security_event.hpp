#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "model/base.hpp"
#include "model/details.hpp"
#include "model/entities.hpp"
#include "util/error.hpp"
#include "util/json_writer.hpp"
#include "util/timefmt.hpp"

namespace model {

struct SecurityEventInfo {
  std::string ID;
  std::string EventType;
  std::string Severity;
  std::string UserID;
  std::string UserEmail;  // left out when empty
  std::string UserName;   // left out when empty
  std::string IPAddress;
  std::string UserAgent;
  std::string Resource;
  std::string Action;
  bool Success = false;
  bool Blocked = false;
  std::string Message;
  DetailMap Details;
  std::string SessionID;    // left out when empty
  std::string RequestID;    // left out when empty
  std::string CountryCode;  // left out when empty
  std::string City;         // left out when empty
  bool Resolved = false;
  std::string ResolvedBy;                   // left out when empty
  std::string ResolverEmail;                // left out when empty
  std::string ResolverName;                 // left out when empty
  std::optional<util::Instant> ResolvedAt;  // left out when absent
  std::string Notes;                        // left out when empty
  std::string DateCreated;

  void WriteJSON(util::JsonWriter& w) const;
  std::string ToJSON() const;
};

struct SecurityEvent : BaseModel {
  std::string EventType;
  std::string Severity;  // "low", "medium", "high" or "critical"
  std::string UserID;
  std::string IPAddress;
  std::string UserAgent;
  std::string Resource;
  std::string Action;
  bool Success = false;
  bool Blocked = false;
  std::string Message;
  std::optional<DetailMap> Details;
  std::string SessionID;
  std::string RequestID;
  std::string CountryCode;
  std::string City;
  bool Resolved = false;
  std::string ResolvedBy;
  std::optional<util::Instant> ResolvedAt;
  std::string Notes;
  std::optional<::model::User> User;      // loaded relation over UserID
  std::optional<::model::User> Resolver;  // loaded relation over ResolvedBy

  util::Status BeforeCreate(HookDB& db);
  util::Status BeforeUpdate(HookDB& db);
  // The severity rule.
  util::Status Validate() const;

  util::Status SetDetails(std::optional<DetailMap> details);
  DetailMap GetDetails() const;
  void AddDetail(std::string_view key, nlohmann::json value);
  std::optional<nlohmann::json> GetDetail(std::string_view key) const;
  util::Status SetDetailsFromJSON(std::string_view jsonStr);
  util::Result<std::string> GetDetailsAsJSON() const;
  void SetRequestInfo(std::string ipAddress, std::string userAgent, std::string sessionID,
                      std::string requestID);

  void Resolve(std::string resolverID, std::string notes);  // ResolvedAt: now, local zone
  void Unresolve();
  bool IsResolved() const { return Resolved; }
  bool IsCritical() const { return Severity == "critical"; }
  bool IsHigh() const { return Severity == "high"; }
  bool IsBlocked() const { return Blocked; }
  void SetLocationInfo(std::string countryCode, std::string city);
  void SetResourceAction(std::string resource, std::string action);
  void MarkAsBlocked() { Blocked = true; }
  void MarkAsSuccess() { Success = true; }
  void MarkAsFailure() { Success = false; }
  SecurityEventInfo ToSecurityEventInfo() const;

  void WriteJSON(util::JsonWriter& w) const;
  std::string ToJSON() const;
};

}  // namespace model
