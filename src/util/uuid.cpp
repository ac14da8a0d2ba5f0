/*
 * Makes random UUID text with libuuid and rewrites the accepted spellings into the lower-case
 * 8-4-4-4-12 form that IsCanonicalUUID checks. ParseUUID chooses the spelling by length alone:
 * plain, with a "urn:uuid:" prefix, in braces, or 32 bare hex digits.
 */
#include "util/uuid.hpp"
#include "util/hex.hpp"
#include "util/utf8.hpp"

#include <fmt/format.h>
#include <uuid/uuid.h>

namespace util {
namespace {

bool isHyphenPosition(std::size_t i) {
  return i == 8 || i == 13 || i == 18 || i == 23;
}

}  // namespace

std::string NewUUID() {
  uuid_t raw;
  uuid_generate_random(raw);
  // 36 characters plus the terminating NUL that uuid_unparse_lower writes.
  char text[37];
  uuid_unparse_lower(raw, text);
  return std::string(text, 36);
}

Result<std::string> ParseUUID(std::string_view text) {
  const auto badFormat = [] { return Fail("invalid UUID format", ErrorKind::kValidation); };
  std::string_view body = text;
  switch (text.size()) {
    case 36:
      break;
    case 36 + 9:
      // The prefix compares without ASCII case, so "URN:UUID:" is accepted.
      if (!EqualFoldASCII(text.substr(0, 9), "urn:uuid:"))
        return Fail(fmt::format("invalid urn prefix: {:?}", text.substr(0, 9)),
                    ErrorKind::kValidation);
      body = text.substr(9);
      break;
    case 36 + 2:
      if (text.front() != '{' || text.back() != '}') return badFormat();
      body = text.substr(1, 36);
      break;
    case 32: {
      std::string out;
      out.reserve(36);
      for (std::size_t i = 0; i < 32; ++i) {
        const int v = HexDigitValue(text[i]);
        if (v < 0) return badFormat();
        // Hyphens go before digits 8, 12, 16 and 20, giving groups of 8, 4, 4, 4 and 12.
        if (i == 8 || i == 12 || i == 16 || i == 20) out += '-';
        out += "0123456789abcdef"[v];
      }
      return out;
    }
    default:
      return Fail(fmt::format("invalid UUID length: {}", text.size()), ErrorKind::kValidation);
  }
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 36; ++i) {
    if (isHyphenPosition(i)) {
      // Upper-case hex is accepted here and written in lower case; IsCanonicalUUID would reject
      // it.
      if (body[i] != '-') return badFormat();
      out += '-';
      continue;
    }
    const int v = HexDigitValue(body[i]);
    if (v < 0) return badFormat();
    out += "0123456789abcdef"[v];
  }
  return out;
}

bool IsCanonicalUUID(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    const char c = text[i];
    if (isHyphenPosition(i) ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
      return false;
  }
  return true;
}

}  // namespace util
