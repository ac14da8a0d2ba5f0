/*
 * Stores, checks and reads typed configuration settings whose values are kept as text. DataType
 * gives each value its meaning, and ValidateValue is the one type check, shared by Validate, which
 * runs in both persistence hooks, and by SetValue. The getters read Value, or DefaultValue when
 * Value is empty, and parse it with the local parsers whatever DataType says. The hooks, SetValue
 * and ResetToDefault restamp DateModified in UTC. ToSystemConfigInfo blanks the values of secret
 * settings so that their info JSON omits them, while the entity JSON writes them in full.
 */
#include "model/system_config.hpp"

#include <charconv>
#include <limits>
#include <optional>

#include "util/timefmt.hpp"
#include "util/utf8.hpp"

namespace model {
namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// An optional sign and one or more decimal digits within the signed 64-bit range.
std::optional<std::int64_t> parseInt(std::string_view s) {
  std::size_t start = 0;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) start = 1;
  // Rejects "", "+" and "-": a sign must be followed by at least one digit.
  if (start == s.size()) return std::nullopt;
  for (std::size_t i = start; i < s.size(); ++i)
    if (!isDigit(s[i])) return std::nullopt;
  // from_chars takes a minus sign but no plus sign.
  const std::string_view digits = s[0] == '+' ? s.substr(1) : s;
  std::int64_t value = 0;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Out-of-range input fails here: "9223372036854775808" passes the digit scan, but from_chars
  // reports result_out_of_range.
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::optional<bool> parseBool(std::string_view s) {
  // Matching is exact and case-sensitive against these spellings: "True" and "TRUE" parse, but
  // "tRUE", "yes" and " true" do not.
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const std::string_view t : kTrue)
    if (s == t) return true;
  for (const std::string_view f : kFalse)
    if (s == f) return false;
  return std::nullopt;
}

// Decimal digits with an optional fraction and exponent, or infinity / not-a-number, each
// with an optional sign.
std::optional<double> parseFloat(std::string_view s) {
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  // The sign has already been removed, so "-Inf" yields negative infinity.
  if (util::EqualFoldASCII(body, "inf") || util::EqualFoldASCII(body, "infinity"))
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  if (util::EqualFoldASCII(body, "nan") && body.size() == s.size())
    return std::numeric_limits<double>::quiet_NaN();
  // A hand scan fixes the accepted grammar: at least one digit before or after an optional point,
  // then an optional exponent with at least one digit. For "-1.5e3" the body is "1.5e3", with one
  // integer digit, one fraction digit and exponent "3"; it parses as 1500 and is negated to -1500.
  std::size_t i = 0, intDigits = 0, fracDigits = 0;
  for (; i < body.size() && isDigit(body[i]); ++i) ++intDigits;
  if (i < body.size() && body[i] == '.')
    for (++i; i < body.size() && isDigit(body[i]); ++i) ++fracDigits;
  // ".", "e5" and "" have no mantissa digits and fail here, while ".5" and "5." pass.
  if (intDigits + fracDigits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t expDigits = 0;
    for (; i < body.size() && isDigit(body[i]); ++i) ++expDigits;
    if (expDigits == 0) return std::nullopt;
  }
  // Anything left over, such as the "x" in "1.5x", fails before from_chars is called.
  if (i != body.size()) return std::nullopt;
  double value = 0;
  const auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  // from_chars reports result_out_of_range beyond double's range, so "1e999" fails instead of
  // becoming infinity.
  if (ec != std::errc() || ptr != body.data() + body.size()) return std::nullopt;
  // The sign is applied after parsing because body never contains it.
  return negative ? -value : value;
}

std::string nowModified() {
  return util::FormatRFC3339(util::Instant::NowUTC());
}

}  // namespace

bool isValidConfigKey(std::string_view key) {
  // An empty key passes this loop; Validate rejects it separately through its length rules.
  for (const char c : key) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool isValidDataType(std::string_view dataType) {
  return dataType == "string" || dataType == "integer" || dataType == "boolean" ||
         dataType == "json";
}

util::Status SystemConfig::BeforeCreate(HookDB&) {
  // Key and Category are lowercased but DataType is not, so "Integer" fails isValidDataType.
  if (ID.empty()) Init();
  Key = util::TrimLower(Key);
  Category = util::TrimLower(Category);
  Description = std::string(util::TrimSpace(Description));
  // Stamped before Validate, so DateModified changes even when validation then fails.
  DateModified = nowModified();
  return Validate();
}

util::Status SystemConfig::BeforeUpdate(HookDB&) {
  UpdateTimestamp();
  DateModified = nowModified();
  // Only nonempty fields are normalized; an emptied Key or Category is left for Validate to
  // reject.
  if (!Key.empty()) Key = util::TrimLower(Key);
  if (!Category.empty()) Category = util::TrimLower(Category);
  if (!Description.empty()) Description = std::string(util::TrimSpace(Description));
  return Validate();
}

util::Status SystemConfig::Validate() const {
  if (Key.empty()) return Invalid("configuration key is required");
  // Lengths count bytes; once isValidConfigKey passes, the key is ASCII, so bytes and characters
  // agree.
  if (Key.size() < 3 || Key.size() > 255)
    return Invalid("configuration key must be between 3 and 255 characters");
  if (!isValidConfigKey(Key))
    return Invalid(
        "configuration key can only contain letters, numbers, dots, underscores, and hyphens");
  if (Category.empty()) return Invalid("configuration category is required");
  if (Category.size() > 100)
    return Invalid("configuration category must not exceed 100 characters");
  if (DataType.empty()) return Invalid("configuration data type is required");
  if (!isValidDataType(DataType))
    return Invalid("invalid data type, must be one of: string, integer, boolean, json");
  if (Description.size() > 1000)
    return Invalid("configuration description must not exceed 1000 characters");
  // An empty Value passes for every data type, and DefaultValue is never type-checked here, so the
  // getters can still fail on a default such as "abc" for an integer setting.
  if (!Value.empty()) return ValidateValue(Value);
  return util::Ok();
}

util::Status SystemConfig::ValidateValue(std::string_view value) const {
  if (DataType == "json") {
    const std::string_view t = util::TrimSpace(value);
    // Only the first non-space character is checked: text starting with "{" or "[" passes, while a
    // scalar such as 42 or a quoted string is rejected.
    if (t.empty() || (t[0] != '{' && t[0] != '[')) return Invalid("value must be valid JSON");
  } else if (DataType == "boolean") {
    // The value is not trimmed for this branch or the integer one, so " true" or "5 " fails.
    if (!parseBool(value)) return Invalid("value must be a valid boolean (true/false)");
  } else if (DataType == "integer") {
    if (!parseInt(value)) return Invalid("value must be a valid integer");
  }
  // Data type "string", and any other type that reached this point, accepts any text, including
  // empty.
  return util::Ok();
}

std::string SystemConfig::GetStringValue() const {
  // An empty DefaultValue behind an empty Value makes the result empty.
  return Value.empty() ? DefaultValue : Value;
}

util::Result<std::int64_t> SystemConfig::GetIntValue() const {
  const std::string text = GetStringValue();
  // Parsing ignores DataType: a boolean setting holding "1" reads as integer 1, while "true" fails
  // here.
  if (auto v = parseInt(text)) return *v;
  return util::Fail("invalid integer value", util::ErrorKind::kValidation);
}

util::Result<bool> SystemConfig::GetBoolValue() const {
  const std::string text = GetStringValue();
  if (auto v = parseBool(text)) return *v;
  return util::Fail("invalid boolean value", util::ErrorKind::kValidation);
}

util::Result<double> SystemConfig::GetFloatValue() const {
  const std::string text = GetStringValue();
  // Integer text also parses, so "42" yields 42.0.
  if (auto v = parseFloat(text)) return *v;
  return util::Fail("invalid floating-point value", util::ErrorKind::kValidation);
}

util::Status SystemConfig::SetValue(std::string_view value) {
  // The check uses the current DataType, so DataType must be set before a value is assigned.
  if (auto st = ValidateValue(value); !st) return st;
  Value = std::string(value);
  DateModified = nowModified();
  return util::Ok();
}

void SystemConfig::ResetToDefault() {
  // The default is copied in without ValidateValue.
  Value = DefaultValue;
  DateModified = nowModified();
}

SystemConfigInfo SystemConfig::ToSystemConfigInfo() const {
  // Secret settings blank both values, and SystemConfigInfo::WriteJSON omits empty strings, so
  // their values never reach the info JSON. DateCreated is formatted as text, while DateModified
  // is already text.
  return SystemConfigInfo{
      .ID = ID,
      .Key = Key,
      .Value = IsSecret ? std::string() : Value,
      .DefaultValue = IsSecret ? std::string() : DefaultValue,
      .Description = Description,
      .Category = Category,
      .DataType = DataType,
      .IsEditable = IsEditable,
      .IsSecret = IsSecret,
      .DateCreated = util::FormatDateCreatedText(DateCreated),
      .DateModified = DateModified,
  };
}

// Writes every field unconditionally, including Value and DefaultValue of a secret setting.
void SystemConfig::WriteJSON(util::JsonWriter& w) const {
  w.BeginObject()
      .Field("id", ID)
      .Field("dateCreated", DateCreated)
      .Field("dateUpdated", DateUpdated)
      .Field("key", Key)
      .Field("value", Value)
      .Field("defaultValue", DefaultValue)
      .Field("description", Description)
      .Field("category", Category)
      .Field("dataType", DataType)
      .Field("isEditable", IsEditable)
      .Field("isSecret", IsSecret)
      .Field("dateModified", DateModified)
      .EndObject();
}

std::string SystemConfig::ToJSON() const {
  util::JsonWriter w;
  WriteJSON(w);
  return w.Take();
}

void SystemConfigInfo::WriteJSON(util::JsonWriter& w) const {
  w.BeginObject().Field("id", ID).Field("key", Key);
  if (!Value.empty()) w.Field("value", Value);
  if (!DefaultValue.empty()) w.Field("defaultValue", DefaultValue);
  w.Field("description", Description)
      .Field("category", Category)
      .Field("dataType", DataType)
      .Field("isEditable", IsEditable)
      .Field("isSecret", IsSecret)
      .Field("dateCreated", DateCreated)
      .Field("dateModified", DateModified)
      .EndObject();
}

std::string SystemConfigInfo::ToJSON() const {
  util::JsonWriter w;
  WriteJSON(w);
  return w.Take();
}

}  // namespace model
