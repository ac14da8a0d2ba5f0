/*
 * Decodes and encodes UTF-8 by hand and builds trimming, case mapping and title casing on it,
 * calling utf8proc only for character categories and case maps. Each scanning loop advances by the
 * size DecodeRune reports, so an invalid byte is stepped over one at a time and no loop stalls.
 * ToLower and TitleWords write U+FFFD for invalid bytes, while TrimSpace counts them as non-space
 * and keeps them.
 */
#include "util/utf8.hpp"

#include <utf8proc.h>

namespace util {
namespace {

bool isLetterOrDigit(char32_t r) {
  // Only the letter categories and decimal digits count; other numbers such as Roman numerals do
  // not.
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
      return true;
    default:
      return false;
  }
}

bool isWordSeparator(char32_t r) {
  // In ASCII everything but letters, digits and '_' separates, so "o'neil" becomes "O'Neil";
  // beyond ASCII only white space does.
  if (r < 0x80) {
    const bool alnum = (r >= '0' && r <= '9') || (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z');
    return !(alnum || r == '_');
  }
  if (isLetterOrDigit(r)) return false;
  return IsSpace(r);
}

}  // namespace

DecodedRune DecodeRune(std::string_view s, std::size_t pos) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[pos + k]); };
  const unsigned c0 = b(0);
  if (c0 < 0x80) return {static_cast<char32_t>(c0), 1, true};
  std::size_t n;
  char32_t code;
  char32_t min;
  // 0xC0 and 0xC1 could only start overlong two-byte forms and bytes above 0xF4 would exceed
  // U+10FFFF, so they fail at once, as do stray continuation bytes.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    n = 2, code = c0 & 0x1F, min = 0x80;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    n = 3, code = c0 & 0x0F, min = 0x800;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    n = 4, code = c0 & 0x07, min = 0x10000;
  } else {
    return {kReplacementChar, 1, false};
  }
  // Checked before any continuation byte is read, as `b` does no bounds check.
  if (pos + n > s.size()) return {kReplacementChar, 1, false};
  for (std::size_t k = 1; k < n; ++k) {
    // A bad continuation consumes only the lead byte, so the next step reads the offending byte
    // afresh.
    if ((b(k) & 0xC0) != 0x80) return {kReplacementChar, 1, false};
    code = (code << 6) | (b(k) & 0x3F);
  }
  // `min` catches overlong forms: E0 80 80 decodes to 0, below 0x800.
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
    return {kReplacementChar, 1, false};
  return {code, n, true};
}

void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool IsValidUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const DecodedRune d = DecodeRune(s, i);
    if (!d.valid) return false;
    i += d.size;
  }
  return true;
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  // first == s.size() means no non-space character has been seen yet; a real position is always
  // smaller.
  std::size_t first = s.size();
  std::size_t last = 0;  // end of the last character that is not white space
  for (std::size_t i = 0; i < s.size();) {
    const DecodedRune d = DecodeRune(s, i);
    if (!d.valid || !IsSpace(d.rune)) {
      if (first == s.size()) first = i;
      last = i + d.size;
    }
    i += d.size;
  }
  // Empty or all-space input gives an empty view at the start of `s`.
  if (first == s.size()) return s.substr(0, 0);
  return s.substr(first, last - first);
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (static_cast<unsigned char>(c) < 0x80) {
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      ++i;
      continue;
    }
    const DecodedRune d = DecodeRune(s, i);
    if (!d.valid) {
      out.append("\xEF\xBF\xBD", 3);
    } else {
      // The lower-case form may encode to a different number of bytes, so the reserve is only a
      // hint.
      AppendRune(out,
                 static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(d.rune))));
    }
    i += d.size;
  }
  return out;
}

std::string TrimLower(std::string_view s) {
  return ToLower(TrimSpace(s));
}

std::string TitleWords(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Starting as a space makes the first character a word start.
  char32_t prev = ' ';
  for (std::size_t i = 0; i < s.size();) {
    const DecodedRune d = DecodeRune(s, i);
    char32_t r = d.rune;
    if (isWordSeparator(prev))
      r = static_cast<char32_t>(utf8proc_totitle(static_cast<utf8proc_int32_t>(r)));
    // `prev` is the original character, or U+FFFD for an invalid byte, which is not a separator,
    // so no word starts after it.
    prev = d.rune;
    AppendRune(out, r);
    i += d.size;
  }
  return out;
}

}  // namespace util
