#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/error.hpp"
#include "util/json_writer.hpp"

namespace model {

// The free-form details of audit-log records and security events. Numbers are held as
// double-precision values.
using DetailMap = std::map<std::string, nlohmann::json, std::less<>>;

// Shared implementations of the records' detail operations.
namespace details {

DetailMap Get(const std::optional<DetailMap>& d);
void Add(std::optional<DetailMap>& d, std::string_view key, nlohmann::json value);
std::optional<nlohmann::json> Find(const std::optional<DetailMap>& d, std::string_view key);
// Empty text: an empty, present map. JSON null: absent. An object: its members. Anything
// else: a kValidation error, `d` unchanged.
util::Status FromJSON(std::optional<DetailMap>& d, std::string_view jsonStr);
// "{}" when absent or empty; else the compact encoding, keys in byte order, with the
// system's escaping. A value without a JSON form (a non-finite number) is an error.
util::Result<std::string> ToJSON(const std::optional<DetailMap>& d);
// The `details` column: SQL NULL (nullopt) for absent details, else the JSON text.
std::optional<std::string> ToColumn(const std::optional<DetailMap>& d);
// Reads the column back: NULL, empty text or JSON null give absent details.
util::Result<std::optional<DetailMap>> FromColumn(std::optional<std::string_view> text);
// Writes the map as a JSON object (absent as `null`).
void Write(util::JsonWriter& w, const std::optional<DetailMap>& d);
// Writes the map as a JSON object.
void WriteObject(util::JsonWriter& w, const DetailMap& d);
// Writes one JSON value the way the details text has it.
void WriteValue(util::JsonWriter& w, const nlohmann::json& v);

}  // namespace details
}  // namespace model
