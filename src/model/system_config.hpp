#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "model/base.hpp"
#include "util/error.hpp"
#include "util/json_writer.hpp"

namespace model {

// Every character an ASCII letter, digit, '.', '_' or '-'.
bool isValidConfigKey(std::string_view key);
// Exactly one of "string", "integer", "boolean", "json".
bool isValidDataType(std::string_view dataType);

struct SystemConfigInfo {
  std::string ID;
  std::string Key;
  std::string Value;         // left out when empty; empty for a secret setting
  std::string DefaultValue;  // left out when empty; empty for a secret setting
  std::string Description;
  std::string Category;
  std::string DataType;
  bool IsEditable = false;
  bool IsSecret = false;
  std::string DateCreated;
  std::string DateModified;

  void WriteJSON(util::JsonWriter& w) const;
  std::string ToJSON() const;
};

struct SystemConfig : BaseModel {
  std::string Key;
  std::string Value;
  std::string DefaultValue;
  std::string Description;
  std::string Category;
  std::string DataType;  // "string", "integer", "boolean" or "json"
  bool IsEditable = true;
  bool IsSecret = false;
  std::string DateModified;  // RFC 3339 UTC to the second: "2026-01-31T14:05:09Z"

  util::Status BeforeCreate(HookDB& db);
  util::Status BeforeUpdate(HookDB& db);
  util::Status Validate() const;
  util::Status ValidateValue(std::string_view value) const;

  // Value, or DefaultValue when Value is empty; the getters ignore DataType.
  std::string GetStringValue() const;
  util::Result<std::int64_t> GetIntValue() const;
  util::Result<bool> GetBoolValue() const;
  util::Result<double> GetFloatValue() const;

  // ValidateValue, then store the value and stamp DateModified; unchanged on an error.
  util::Status SetValue(std::string_view value);
  void ResetToDefault();
  SystemConfigInfo ToSystemConfigInfo() const;

  void WriteJSON(util::JsonWriter& w) const;
  std::string ToJSON() const;
};

}  // namespace model
