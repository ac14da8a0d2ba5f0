/*
 * Produces compact JSON text. AppendJsonEscaped copies runs of plain bytes in one append and
 * escapes quotes, backslashes, control bytes, <, > and &, checking multi-byte UTF-8 through
 * DecodeRune. JsonWriter appends tokens to one string and uses comma_ to record whether the next
 * key, value or opening bracket needs a leading comma. Key clears comma_ so the value after it
 * follows the colon directly. Callers balance Begin and End calls and alternate Key and value
 * inside objects themselves, since the writer tracks no nesting.
 */
#include "util/json_writer.hpp"

#include "util/utf8.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>

namespace util {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendU(std::string& out, unsigned code) {
  out += "\\u";
  out += kHex[(code >> 12) & 0xF];
  out += kHex[(code >> 8) & 0xF];
  out += kHex[(code >> 4) & 0xF];
  out += kHex[code & 0xF];
}

}  // namespace

namespace {

// 0: copied as is; 1: escaped; 2: start of a multi-byte sequence, checked for UTF-8.
constexpr std::array<unsigned char, 256> kClass = [] {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = 1;
  for (unsigned char c : {'"', '\\', '<', '>', '&'}) t[c] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[static_cast<std::size_t>(c)] = 2;
  return t;
}();

}  // namespace

void AppendJsonEscaped(std::string& out, std::string_view s) {
  std::size_t start = 0;
  // flush writes the pending unescaped run from start up to end, so plain text costs one append
  // per run rather than one per byte.
  const auto flush = [&](std::size_t end) { out.append(s.data() + start, end - start); };
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const unsigned char cls = kClass[c];
    if (cls == 0) {
      ++i;
      continue;
    }
    if (cls == 1) {
      flush(i);
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          appendU(out, c);
          break;
      }
      start = ++i;
      continue;
    }
    // Only a byte of 0x80 or above reaches here. An invalid sequence becomes U+FFFD and the scan
    // advances by a single byte, so the next byte is classified afresh.
    const DecodedRune r = DecodeRune(s, i);
    if (!r.valid) {
      flush(i);
      out += "\\ufffd";
      start = ++i;
    } else if (r.rune == 0x2028 || r.rune == 0x2029) {
      flush(i);
      appendU(out, r.rune);
      start = i += r.size;
    } else {
      i += r.size;
    }
  }
  flush(s.size());
}

void JsonWriter::separate() {
  if (comma_) out_ += ',';
}

JsonWriter& JsonWriter::BeginObject() {
  separate();
  out_ += '{';
  // A new container starts with no pending comma. Its End sets comma_ so a following sibling is
  // separated, as in [{},1].
  comma_ = false;
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  out_ += '}';
  comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  separate();
  out_ += '[';
  comma_ = false;
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  out_ += ']';
  comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view key) {
  separate();
  out_ += '"';
  AppendJsonEscaped(out_, key);
  out_ += "\":";
  comma_ = false;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view value) {
  separate();
  out_ += '"';
  AppendJsonEscaped(out_, value);
  out_ += '"';
  comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::Time(const Instant& value) {
  separate();
  out_ += '"';
  AppendRFC3339Nano(out_, value);  // digits and separators only: nothing to escape
  out_ += '"';
  comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::Int(std::int64_t value) {
  separate();
  fmt::format_to(std::back_inserter(out_), "{}", value);
  comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::Uint(std::uint64_t value) {
  separate();
  fmt::format_to(std::back_inserter(out_), "{}", value);
  comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::Double(double value) {
  separate();
  if (std::isfinite(value))
    fmt::format_to(std::back_inserter(out_), "{}", value);
  else
    out_ += "null";  // JSON has no NaN or infinity
  comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::Bool(bool value) {
  separate();
  out_ += value ? "true" : "false";
  comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::Null() {
  separate();
  out_ += "null";
  comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::Raw(std::string_view json) {
  separate();
  out_ += json;
  comma_ = true;
  return *this;
}

}  // namespace util
