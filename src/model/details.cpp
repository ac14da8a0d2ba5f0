/*
 * Converts the optional details map between JSON text, the database column and a JsonWriter. Text
 * entering through FromJSON is depth-checked, parsed without exceptions and has every number
 * turned into a double. ToJSON refuses non-finite numbers, while WriteValue writes them as null.
 * Doubles are written in shortest round-trip form by writeDouble, so a value read as 5.0 is
 * written back as 5.
 */
#include "model/details.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

namespace model::details {
namespace {

// Deeper documents are refused before parsing, so that conversion and writing, which
// recurse per level, stay within the stack.
constexpr int kMaxDepth = 1000;

// Counts brackets only outside strings, skipping the character after a backslash so an escaped
// quote does not end the string; 1001 nested '[' return true. Closers only decrement, leaving
// unbalanced text to the parser.
bool tooDeep(std::string_view text) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      if (++depth > kMaxDepth) return true;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return false;
}

// Numbers read from text are held as double-precision values.
void numbersToDouble(nlohmann::json& v) {
  // Integers above 2^53 lose precision, e.g. 9007199254740993 becomes 9007199254740992.
  if (v.is_number_integer()) {
    v = static_cast<double>(v.get<std::int64_t>());
  } else if (v.is_number_unsigned()) {
    v = static_cast<double>(v.get<std::uint64_t>());
  } else if (v.is_structured()) {
    for (auto& member : v) numbersToDouble(member);
  }
}

// A double in the shortest form that reads back to it: plain notation from 1e-6 up to
// 1e21, exponent notation outside, with at least one exponent digit ("1e-7", "1e+21").
void writeDouble(util::JsonWriter& w, double d) {
  char buf[64];
  const double a = std::fabs(d);
  const bool plain = a == 0 || (a >= 1e-6 && a < 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, d,
                           plain ? std::chars_format::fixed : std::chars_format::scientific);
  std::string text(buf, res.ptr);
  // to_chars writes at least two exponent digits; one leading zero of a negative exponent is
  // removed, so "1e-07" becomes "1e-7" while "1e-10" and "1e+21" stay.
  if (!plain) {
    const std::size_t e = text.find('e');
    if (e != std::string::npos && text.size() - e == 4 && text[e + 1] == '-' && text[e + 2] == '0')
      text.erase(e + 2, 1);
  }
  w.Raw(text);
}

bool allFinite(const nlohmann::json& v) {
  if (v.is_number_float()) return std::isfinite(v.get<double>());
  if (v.is_structured()) {
    for (const auto& member : v)
      if (!allFinite(member)) return false;
  }
  return true;
}

}  // namespace

DetailMap Get(const std::optional<DetailMap>& d) {
  return d ? *d : DetailMap{};
}

void Add(std::optional<DetailMap>& d, std::string_view key, nlohmann::json value) {
  if (!d) d.emplace();
  d->insert_or_assign(std::string(key), std::move(value));
}

std::optional<nlohmann::json> Find(const std::optional<DetailMap>& d, std::string_view key) {
  if (!d) return std::nullopt;
  // std::less<> lets the string_view key be looked up without building a std::string.
  const auto it = d->find(key);
  if (it == d->end()) return std::nullopt;
  return it->second;
}

util::Status FromJSON(std::optional<DetailMap>& d, std::string_view jsonStr) {
  if (jsonStr.empty()) {
    d.emplace();
    return util::Ok();
  }
  // Checked before parsing; this refusal leaves d unchanged, as do the errors below.
  if (tooDeep(jsonStr)) return util::Fail("json: exceeded max depth", util::ErrorKind::kValidation);
  // Passing no callback and false for exceptions turns invalid text into a discarded value instead
  // of a throw.
  nlohmann::json doc = nlohmann::json::parse(jsonStr, nullptr, false);
  if (doc.is_discarded())
    return util::Fail("invalid character in details JSON", util::ErrorKind::kValidation);
  if (doc.is_null()) {
    d.reset();
    return util::Ok();
  }
  // The message names the parsed type, e.g. "[1]" gives "json: cannot unmarshal array into details
  // map".
  if (!doc.is_object())
    return util::Fail(fmt::format("json: cannot unmarshal {} into details map", doc.type_name()),
                      util::ErrorKind::kValidation);
  numbersToDouble(doc);
  DetailMap map;
  for (auto& [key, value] : doc.items()) map.emplace(key, std::move(value));
  d = std::move(map);
  return util::Ok();
}

util::Result<std::string> ToJSON(const std::optional<DetailMap>& d) {
  // Non-finite numbers are checked first, nested ones included, because WriteValue would otherwise
  // write them silently as null.
  if (!d || d->empty()) return std::string("{}");
  for (const auto& [key, value] : *d)
    if (!allFinite(value))
      return util::Fail("json: unsupported value: non-finite number", util::ErrorKind::kValidation);
  util::JsonWriter w;
  Write(w, d);
  return w.Take();
}

std::optional<std::string> ToColumn(const std::optional<DetailMap>& d) {
  if (!d) return std::nullopt;
  auto text = ToJSON(d);
  // A map that ToJSON refuses is stored as "{}" instead of failing the write.
  if (!text) return std::string("{}");
  return std::move(*text);
}

util::Result<std::optional<DetailMap>> FromColumn(std::optional<std::string_view> text) {
  std::optional<DetailMap> d;
  // Unlike FromJSON, empty text gives absent details, not an empty map; the text "null" also ends
  // absent through FromJSON.
  if (!text || text->empty()) return d;
  if (auto st = FromJSON(d, *text); !st) return std::unexpected(std::move(st.error()));
  return d;
}

void Write(util::JsonWriter& w, const std::optional<DetailMap>& d) {
  if (d)
    WriteObject(w, *d);
  else
    w.Null();
}

void WriteObject(util::JsonWriter& w, const DetailMap& d) {
  w.BeginObject();
  for (const auto& [key, value] : d) {
    w.Key(key);
    WriteValue(w, value);
  }
  w.EndObject();
}

void WriteValue(util::JsonWriter& w, const nlohmann::json& v) {
  // Values read by FromJSON never reach the integer cases, since every number there became a
  // double; non-finite doubles, binary and discarded values are written as null.
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      w.Null();
      break;
    case nlohmann::json::value_t::boolean:
      w.Bool(v.get<bool>());
      break;
    case nlohmann::json::value_t::number_integer:
      w.Int(v.get<std::int64_t>());
      break;
    case nlohmann::json::value_t::number_unsigned:
      w.Uint(v.get<std::uint64_t>());
      break;
    case nlohmann::json::value_t::number_float: {
      const double x = v.get<double>();
      if (std::isfinite(x))
        writeDouble(w, x);
      else
        w.Null();
      break;
    }
    case nlohmann::json::value_t::string:
      w.String(v.get_ref<const std::string&>());
      break;
    case nlohmann::json::value_t::binary:
      w.Null();
      break;
    case nlohmann::json::value_t::array:
      w.BeginArray();
      for (const auto& item : v) WriteValue(w, item);
      w.EndArray();
      break;
    case nlohmann::json::value_t::object:
      // nlohmann keeps object members in key order, which is byte order.
      w.BeginObject();
      for (const auto& [key, item] : v.items()) {
        w.Key(key);
        WriteValue(w, item);
      }
      w.EndObject();
      break;
  }
}

}  // namespace model::details
