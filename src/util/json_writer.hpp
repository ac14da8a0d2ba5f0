#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/timefmt.hpp"

namespace util {

// Appends `s` as a JSON string body (no quotes) with the system's escaping:
// <, >, & as \u003c \u003e \u0026, U+2028/U+2029 escaped, invalid UTF-8 as U+FFFD.
void AppendJsonEscaped(std::string& out, std::string_view s);

// A compact streaming JSON writer: fields appear in the order they are written.
class JsonWriter {
 public:
  JsonWriter() = default;
  explicit JsonWriter(std::size_t reserve) { out_.reserve(reserve); }

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view key);
  JsonWriter& String(std::string_view value);
  JsonWriter& Int(std::int64_t value);
  JsonWriter& Uint(std::uint64_t value);
  JsonWriter& Double(double value);
  JsonWriter& Bool(bool value);
  JsonWriter& Null();
  // An instant as RFC 3339 text to the nanosecond (FormatRFC3339Nano).
  JsonWriter& Time(const Instant& value);
  // An already encoded JSON value.
  JsonWriter& Raw(std::string_view json);

  // Shorthands for one member.
  JsonWriter& Field(std::string_view key, std::string_view value) { return Key(key).String(value); }
  JsonWriter& Field(std::string_view key, const char* value) { return Key(key).String(value); }
  JsonWriter& Field(std::string_view key, std::int64_t value) { return Key(key).Int(value); }
  JsonWriter& Field(std::string_view key, int value) { return Key(key).Int(value); }
  JsonWriter& Field(std::string_view key, bool value) { return Key(key).Bool(value); }
  JsonWriter& Field(std::string_view key, const Instant& value) { return Key(key).Time(value); }

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void separate();
  std::string out_;
  bool comma_ = false;
};

}  // namespace util
