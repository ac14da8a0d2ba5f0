/*
 * Tests for SystemConfig: the ordered Validate rules, ValidateValue checks keyed on DataType, and
 * the create and update hooks that normalise text and stamp DateModified. Further tests cover
 * SetValue and ResetToDefault, the typed getters, and the info and record JSON views. DateModified
 * is a text field, not an Instant, so a helper checks it by format and by closeness to the current
 * clock. Hooks normalise before validating, and Value and DefaultValue are never trimmed.
 */
#include "model/system_config.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "fake_hook_db.hpp"
#include "util/timefmt.hpp"
#include "util/uuid.hpp"

using namespace std::chrono_literals;

namespace {

// The empty string means success, so case tables use an empty message for passing rows.
std::string message(const util::Status& st) {
  return st ? std::string() : st.error().message;
}

// Category is preset because it is required, so rows testing other rules need not supply it.
model::SystemConfig config(std::string key, std::string dataType, std::string value = "") {
  model::SystemConfig c;
  c.Key = std::move(key);
  c.Category = "general";
  c.DataType = std::move(dataType);
  c.Value = std::move(value);
  return c;
}

// "2026-01-31T14:05:09Z": UTC to the whole second.
bool isModifiedText(const std::string& s) {
  // Checks the shape first: 20 characters, a T at index 10 and a trailing Z, which rules out a
  // fractional part. The parsed time must then be within 5 s of now, so a stale or fixed stamp
  // fails.
  if (s.size() != 20 || s[10] != 'T' || s.back() != 'Z') return false;
  auto t = util::ParseStored(s);
  return t && std::chrono::abs(t->time - util::Instant::NowUTC().time) < 5s;
}

}  // namespace

TEST(SystemConfig, InitialValues) {
  const model::SystemConfig c;
  EXPECT_TRUE(c.IsEditable);
  EXPECT_FALSE(c.IsSecret);
}

// Rows follow rule order: key required, key 3 to 255, key characters, category required, category
// at most 100, data type required, data type in a set, description at most 1000, then the value
// check for the data type. Keys allow dots but not spaces, slashes or colons. 'String' fails
// because type names match exactly.
TEST(SystemConfig, ValidateRulesInOrder) {
  const struct {
    std::string key, category, dataType, description, value;
    const char* message;
  } cases[] = {
      {"app.name", "general", "string", "", "", ""},
      {"", "", "", "", "", "configuration key is required"},
      {"ab", "general", "string", "", "", "configuration key must be between 3 and 255 characters"},
      {"abc", "general", "string", "", "", ""},
      {std::string(255, 'k'), "general", "string", "", "", ""},
      {std::string(256, 'k'), "general", "string", "", "",
       "configuration key must be between 3 and 255 characters"},
      {"app name", "general", "string", "", "",
       "configuration key can only contain letters, numbers, dots, underscores, and hyphens"},
      {"app/name", "general", "string", "", "",
       "configuration key can only contain letters, numbers, dots, underscores, and hyphens"},
      {"app:name", "general", "string", "", "",
       "configuration key can only contain letters, numbers, dots, underscores, and hyphens"},
      {"App.Name_2-x", "general", "string", "", "", ""},
      {"app.name", "", "string", "", "", "configuration category is required"},
      {"app.name", std::string(100, 'c'), "string", "", "", ""},
      {"app.name", std::string(101, 'c'), "string", "", "",
       "configuration category must not exceed 100 characters"},
      {"app.name", "general", "", "", "", "configuration data type is required"},
      {"app.name", "general", "String", "", "",
       "invalid data type, must be one of: string, integer, boolean, json"},
      {"app.name", "general", "float", "", "",
       "invalid data type, must be one of: string, integer, boolean, json"},
      {"app.name", "general", "string", std::string(1000, 'd'), "", ""},
      {"app.name", "general", "string", std::string(1001, 'd'), "",
       "configuration description must not exceed 1000 characters"},
      {"app.ttl", "general", "integer", "", "", ""},  // empty value is not checked
      {"app.ttl", "general", "integer", "", "24", ""},
      {"app.ttl", "general", "integer", "", "24h", "value must be a valid integer"},
      {"app.on", "general", "boolean", "", "yes", "value must be a valid boolean (true/false)"},
      {"app.doc", "general", "json", "", "42", "value must be valid JSON"},
  };
  for (const auto& c : cases) {
    model::SystemConfig s = config(c.key, c.dataType, c.value);
    s.Category = c.category;
    s.Description = c.description;
    EXPECT_EQ(message(s.Validate()), c.message) << c.key << " / " << c.dataType;
  }
}

// ValidateValue, unlike Validate, checks an empty integer value and refuses it. Integers must be
// whole decimal text that fits a signed 64-bit value, with at most one leading sign and no spaces,
// separators or hex; one past the maximum fails. Booleans accept only the listed spellings. JSON
// needs { or [ as its first non-whitespace character. The string type and unknown types accept
// anything.
TEST(SystemConfig, ValidateValueByDataType) {
  const struct {
    const char* dataType;
    std::string value;
    const char* message;
  } cases[] = {
      {"integer", "24", ""},
      {"integer", "-24", ""},
      {"integer", "+24", ""},
      {"integer", "0", ""},
      {"integer", "9223372036854775807", ""},
      {"integer", "-9223372036854775808", ""},
      {"integer", "9223372036854775808", "value must be a valid integer"},
      {"integer", "24a", "value must be a valid integer"},
      {"integer", " 24", "value must be a valid integer"},
      {"integer", "24 ", "value must be a valid integer"},
      {"integer", "2.4", "value must be a valid integer"},
      {"integer", "1_000", "value must be a valid integer"},
      {"integer", "1,000", "value must be a valid integer"},
      {"integer", "+", "value must be a valid integer"},
      {"integer", "+-1", "value must be a valid integer"},
      {"integer", "", "value must be a valid integer"},
      {"integer", "0x10", "value must be a valid integer"},
      {"boolean", "1", ""},
      {"boolean", "t", ""},
      {"boolean", "T", ""},
      {"boolean", "TRUE", ""},
      {"boolean", "true", ""},
      {"boolean", "True", ""},
      {"boolean", "0", ""},
      {"boolean", "f", ""},
      {"boolean", "F", ""},
      {"boolean", "FALSE", ""},
      {"boolean", "false", ""},
      {"boolean", "False", ""},
      {"boolean", "yes", "value must be a valid boolean (true/false)"},
      {"boolean", "tRUE", "value must be a valid boolean (true/false)"},
      {"boolean", "fAlse", "value must be a valid boolean (true/false)"},
      {"boolean", " true", "value must be a valid boolean (true/false)"},
      {"boolean", "", "value must be a valid boolean (true/false)"},
      {"json", "{}", ""},
      {"json", "  {not really json", ""},  // only the first character is examined
      {"json", "\n[1,2]", ""},
      {"json", "42", "value must be valid JSON"},
      {"json", "\"text\"", "value must be valid JSON"},
      {"json", "   ", "value must be valid JSON"},
      {"json", "", "value must be valid JSON"},
      {"string", "", ""},
      {"string", std::string(10 << 20, '\0'), ""},
      {"unknown", "anything", ""},
  };
  for (const auto& c : cases) {
    const model::SystemConfig s = config("app.x", c.dataType);
    EXPECT_EQ(message(s.ValidateValue(c.value)), c.message) << c.dataType << " " << c.value;
  }
}

// BeforeCreate assigns a UUID, trims and lower-cases Key and Category, and trims Description. It
// leaves Value and DefaultValue untouched and overwrites any DateModified with the current time as
// whole-second UTC text.
TEST(SystemConfigHooks, CreateNormalisesStampsAndValidates) {
  model_test::FakeHookDB db;
  model::SystemConfig c = config("  App.NAME ", "string", "  Trellis App ");
  c.Category = " GENERAL ";
  c.Description = "  Application name ";
  c.DefaultValue = " Trellis App ";
  c.DateModified = "stale";
  ASSERT_TRUE(c.BeforeCreate(db));
  EXPECT_TRUE(util::IsCanonicalUUID(c.ID));
  EXPECT_EQ(c.Key, "app.name");
  EXPECT_EQ(c.Category, "general");
  EXPECT_EQ(c.Description, "Application name");
  EXPECT_EQ(c.Value, "  Trellis App ");
  EXPECT_EQ(c.DefaultValue, " Trellis App ");
  EXPECT_TRUE(isModifiedText(c.DateModified)) << c.DateModified;

  // The hook does not lower-case DataType, so 'Integer' is refused.
  model::SystemConfig upper = config("app.ttl", "Integer");
  EXPECT_EQ(message(upper.BeforeCreate(db)),
            "invalid data type, must be one of: string, integer, boolean, json");
}

// BeforeUpdate refreshes both DateUpdated and DateModified and normalises Key again. Winding both
// back first makes the refresh visible. It also validates Value against DataType, so an integer
// config cannot be updated to 'x'.
TEST(SystemConfigHooks, UpdateStampsBothTimes) {
  model_test::FakeHookDB db;
  model::SystemConfig c = config("app.ttl", "integer", "24");
  c.Init();
  c.DateUpdated.time -= 1h;
  c.DateModified = "2000-01-01T00:00:00Z";
  const util::Instant before = c.DateUpdated;
  c.Key = " APP.TTL ";
  ASSERT_TRUE(c.BeforeUpdate(db));
  EXPECT_GT(c.DateUpdated.time, before.time);
  EXPECT_TRUE(isModifiedText(c.DateModified)) << c.DateModified;
  EXPECT_EQ(c.Key, "app.ttl");
  c.Value = "x";
  EXPECT_EQ(message(c.BeforeUpdate(db)), "value must be a valid integer");
}

// SetValue checks the new value against DataType before storing it; on failure neither Value nor
// DateModified changes. An empty value fails for the integer type but is accepted for string.
// ResetToDefault copies DefaultValue into Value and restamps DateModified.
TEST(SystemConfig, SetValueAndReset) {
  model::SystemConfig c = config("app.ttl", "integer", "24");
  c.DefaultValue = "12";
  c.DateModified = "old";
  EXPECT_EQ(message(c.SetValue("")), "value must be a valid integer");
  EXPECT_EQ(message(c.SetValue("ten")), "value must be a valid integer");
  EXPECT_EQ(c.Value, "24");
  EXPECT_EQ(c.DateModified, "old");
  ASSERT_TRUE(c.SetValue("48"));
  EXPECT_EQ(c.Value, "48");
  EXPECT_TRUE(isModifiedText(c.DateModified));

  c.DateModified = "old";
  c.ResetToDefault();
  EXPECT_EQ(c.Value, "12");
  EXPECT_TRUE(isModifiedText(c.DateModified));

  model::SystemConfig s = config("app.name", "string", "x");
  EXPECT_TRUE(s.SetValue(""));
  EXPECT_EQ(s.Value, "");

  model::SystemConfig locked = config("app.version", "string", "1.0.0");
  locked.IsEditable = false;  // not consulted here
  EXPECT_TRUE(locked.SetValue("2.0.0"));
}

// GetStringValue and GetIntValue use DefaultValue when Value is empty. A non-numeric Value gives
// an empty optional rather than falling back to the default.
TEST(SystemConfig, TypedGettersFallBackToTheDefault) {
  model::SystemConfig c = config("app.ttl", "integer");
  c.DefaultValue = "24";
  EXPECT_EQ(c.GetStringValue(), "24");
  EXPECT_EQ(c.GetIntValue().value_or(-1), 24);
  c.Value = "-7";
  EXPECT_EQ(c.GetIntValue().value_or(0), -7);
  c.Value = "7x";
  EXPECT_FALSE(c.GetIntValue());

  model::SystemConfig b = config("app.on", "string", "True");  // getters ignore DataType
  EXPECT_EQ(b.GetBoolValue().value_or(false), true);
  b.Value = "0";
  EXPECT_EQ(b.GetBoolValue().value_or(true), false);
  // 'on' is not a recognised spelling, so the getter returns no value.
  b.Value = "on";
  EXPECT_FALSE(b.GetBoolValue());

  // GetFloatValue accepts signs, a bare leading or trailing dot, exponents, infinity spellings and
  // NaN. It refuses spaces, hex floats, doubled signs, a signed NaN, and 1e400, which overflows a
  // double.
  const struct {
    const char* text;
    double value;
  } floats[] = {
      {"1.5", 1.5},  {"-2", -2},     {"+3.25", 3.25}, {".5", 0.5},       {"5.", 5},
      {"1e3", 1000}, {"1E-2", 0.01}, {"2.5e+2", 250}, {"inf", INFINITY}, {"-Infinity", -INFINITY},
  };
  for (const auto& f : floats) {
    model::SystemConfig x = config("app.f", "string", f.text);
    auto v = x.GetFloatValue();
    ASSERT_TRUE(v) << f.text;
    EXPECT_EQ(*v, f.value) << f.text;
  }
  model::SystemConfig nan = config("app.f", "string", "NaN");
  ASSERT_TRUE(nan.GetFloatValue());
  EXPECT_TRUE(std::isnan(*nan.GetFloatValue()));
  for (const char* bad :
       {"", "abc", "1.2.3", "e5", "1e", " 1", "1 ", "0x1p3", "--1", "1e400", "-NaN"}) {
    model::SystemConfig x = config("app.f", "string", bad);
    EXPECT_FALSE(x.GetFloatValue()) << bad;
  }
}

// The info view drops the fraction of dateCreated, so 900 ms does not round the seconds up, and
// passes DateModified through as text. The record form, checked last, keeps the fraction as .9Z.
TEST(SystemConfigInfo, SecretsAndEmptyValuesAreLeftOut) {
  model::SystemConfig c = config("app.name", "string", "Trellis App");
  c.ID = "c1";
  c.DefaultValue = "Trellis App";
  c.Description = "Application name";
  c.DateCreated = util::Instant::FromUTC(std::chrono::sys_days{std::chrono::January / 31 / 2026} +
                                         14h + 5min + 9s + 900ms);
  c.DateUpdated = c.DateCreated;
  c.DateModified = "2026-01-31T14:05:09Z";
  EXPECT_EQ(c.ToSystemConfigInfo().ToJSON(),
            R"({"id":"c1","key":"app.name","value":"Trellis App","defaultValue":"Trellis App",)"
            R"("description":"Application name","category":"general","dataType":"string",)"
            R"("isEditable":true,"isSecret":false,"dateCreated":"2026-01-31T14:05:09Z",)"
            R"("dateModified":"2026-01-31T14:05:09Z"})");

  // IsSecret empties Value and DefaultValue in the info struct itself, and the JSON then omits
  // both keys, so the secret text appears nowhere.
  c.IsSecret = true;
  const model::SystemConfigInfo secret = c.ToSystemConfigInfo();
  EXPECT_TRUE(secret.Value.empty() && secret.DefaultValue.empty());
  const std::string json = secret.ToJSON();
  EXPECT_EQ(json.find("\"value\""), std::string::npos);
  EXPECT_EQ(json.find("defaultValue"), std::string::npos);
  EXPECT_EQ(json.find("Trellis App"), std::string::npos);

  // With IsSecret off, an empty Value is still left out of the info JSON rather than written as an
  // empty string.
  c.IsSecret = false;
  c.Value.clear();
  EXPECT_EQ(c.ToSystemConfigInfo().ToJSON().find("\"value\""), std::string::npos);

  // The record's own form keeps every key.
  EXPECT_EQ(c.ToJSON(),
            R"({"id":"c1","dateCreated":"2026-01-31T14:05:09.9Z",)"
            R"("dateUpdated":"2026-01-31T14:05:09.9Z","key":"app.name","value":"",)"
            R"("defaultValue":"Trellis App","description":"Application name",)"
            R"("category":"general","dataType":"string","isEditable":true,"isSecret":false,)"
            R"("dateModified":"2026-01-31T14:05:09Z"})");
}
