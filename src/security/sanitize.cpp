#include "security/sanitize.hpp"

#include <utf8proc.h>

#include <array>
#include <cstdint>
#include <cstring>

namespace security::detail {
namespace {

// Sixteen bytes at a time through the compiler's generic vectors: the screen has to keep
// up with bodies of the full 10 MiB on every request that sends one.
using Bytes = unsigned char __attribute__((vector_size(16)));
using Mask = signed char __attribute__((vector_size(16)));
constexpr std::size_t kLanes = sizeof(Bytes);

Bytes load(const char* p) {
  Bytes v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Adding a scalar to a vector adds it to every lane: a broadcast in one instruction or two.
Bytes splat(unsigned char c) {
  return Bytes{} + c;
}

bool anySet(Mask m) {
  std::uint64_t halves[2];
  std::memcpy(halves, &m, sizeof halves);
  return (halves[0] | halves[1]) != 0;
}

bool anyNonAscii(Bytes v) {
  std::uint64_t halves[2];
  std::memcpy(halves, &v, sizeof halves);
  return ((halves[0] | halves[1]) & 0x8080808080808080ULL) != 0;
}

char lowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

// Lower-case mappings of the two-byte range (Latin, Greek, Cyrillic and more), looked up
// once: most non-ASCII text a request carries lies there.
const std::array<utf8proc_int32_t, 0x800>& twoByteLower() {
  static const auto table = [] {
    std::array<utf8proc_int32_t, 0x800> t{};
    for (utf8proc_int32_t cp = 0; cp < 0x800; ++cp)
      t[static_cast<std::size_t>(cp)] = utf8proc_tolower(cp);
    return t;
  }();
  return table;
}

// The screening patterns, in the order they are applied.
constexpr std::array<std::string_view, 19> kDangerous = {
    "<script", "</script>", "javascript:", "vbscript:",    "data:text/html",
    "onload=", "onerror=",  "onclick=",    "onmouseover=", "onfocus=",
    "onblur=", "onchange=", "onsubmit=",   "<iframe",      "<object",
    "<embed",  "<link",     "<meta",       "<style"};

// Removes every occurrence of `pattern` from s[0, n) in one left-to-right pass without
// overlap, compacting in place; returns the new length. Text that a removal joins into a
// new occurrence stays. Candidates are found by their first and last byte, sixteen
// positions at a time, and confirmed with a full compare.
std::size_t removeAll(char* s, std::size_t n, std::string_view pattern) {
  const std::size_t m = pattern.size();
  if (n < m) return n;
  const Bytes first = splat(static_cast<unsigned char>(pattern.front()));
  const Bytes last = splat(static_cast<unsigned char>(pattern.back()));
  std::size_t keep = 0;  // start of the text not yet moved to its final place
  std::size_t out = 0;   // where that text goes
  std::size_t i = 0;     // next position that may start an occurrence
  auto removeAt = [&](std::size_t at) {
    if (out != keep) std::memmove(s + out, s + keep, at - keep);
    out += at - keep;
    keep = at + m;
    i = keep;
  };
  while (i + m <= n) {
    if (i + kLanes + m - 1 <= n) {
      const Mask hits = (load(s + i) == first) & (load(s + i + m - 1) == last);
      if (!anySet(hits)) {
        i += kLanes;
        continue;
      }
      std::size_t lane = 0;
      for (; lane < kLanes; ++lane)
        if (hits[lane] != 0 && std::memcmp(s + i + lane, pattern.data(), m) == 0) break;
      if (lane < kLanes)
        removeAt(i + lane);
      else
        i += kLanes;
      continue;
    }
    if (s[i] == pattern.front() && std::memcmp(s + i, pattern.data(), m) == 0)
      removeAt(i);
    else
      ++i;
  }
  if (keep == 0) return n;
  if (out != keep) std::memmove(s + out, s + keep, n - keep);
  return out + (n - keep);
}

// Every pattern holds one of these bytes, and lower-casing never produces them.
bool mayHoldPattern(std::string_view input) {
  const void* data = input.data();
  return std::memchr(data, '<', input.size()) != nullptr ||
         std::memchr(data, ':', input.size()) != nullptr ||
         std::memchr(data, '=', input.size()) != nullptr;
}

}  // namespace

std::string toLower(std::string_view text) {
  const std::size_t n = text.size();
  std::string out(n, '\0');
  std::size_t r = 0, w = 0;
  const auto& twoByte = twoByteLower();
  // Invariant: out has room for w plus one byte per unread input byte; only a non-ASCII
  // character can need more than that, and it makes room for itself.
  while (r < n) {
    if (r + kLanes <= n && w + kLanes <= out.size()) {
      const Bytes v = load(text.data() + r);
      if (!anyNonAscii(v)) {
        const Mask upper = (v >= splat('A')) & (v <= splat('Z'));
        const Bytes lowered = v + (reinterpret_cast<const Bytes&>(upper) & splat('a' - 'A'));
        std::memcpy(out.data() + w, &lowered, sizeof lowered);
        r += kLanes;
        w += kLanes;
        continue;
      }
    }
    const auto byte = static_cast<unsigned char>(text[r]);
    if (byte < 0x80) {
      out[w++] = lowerAscii(text[r++]);
      continue;
    }
    if (r + 1 < n && byte >= 0xC2 && byte <= 0xDF &&
        (static_cast<unsigned char>(text[r + 1]) & 0xC0) == 0x80) {
      const auto cp = ((byte & 0x1F) << 6) | (static_cast<unsigned char>(text[r + 1]) & 0x3F);
      const utf8proc_int32_t lower = twoByte[static_cast<std::size_t>(cp)];
      r += 2;
      if (lower < 0x80) {
        out[w++] = static_cast<char>(lower);
      } else if (lower < 0x800) {
        out[w++] = static_cast<char>(0xC0 | (lower >> 6));
        out[w++] = static_cast<char>(0x80 | (lower & 0x3F));
      } else {
        if (out.size() < w + 4 + (n - r)) out.resize(out.size() + 4 + out.size() / 2);
        w += static_cast<std::size_t>(
            utf8proc_encode_char(lower, reinterpret_cast<utf8proc_uint8_t*>(out.data() + w)));
      }
      continue;
    }
    utf8proc_int32_t cp = 0;
    const auto len = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + r),
                                      static_cast<utf8proc_ssize_t>(n - r), &cp);
    if (len <= 0) {
      out[w++] = text[r++];
      continue;
    }
    r += static_cast<std::size_t>(len);
    if (out.size() < w + 4 + (n - r)) out.resize(out.size() + 4 + out.size() / 2);
    w += static_cast<std::size_t>(utf8proc_encode_char(
        utf8proc_tolower(cp), reinterpret_cast<utf8proc_uint8_t*>(out.data() + w)));
  }
  out.resize(w);
  return out;
}

bool screensOut(std::string_view input) {
  if (input.size() < 2 || !mayHoldPattern(input)) return false;
  std::string lowered = toLower(input);
  // Half of the lowered copy, the text the patterns are removed from: a few characters
  // (the Kelvin sign, for one) lower-case to fewer bytes, and text without a single
  // pattern must not be emptied for that.
  const std::size_t half = lowered.size() / 2;
  std::size_t length = lowered.size();
  for (std::string_view pattern : kDangerous) {
    length = removeAll(lowered.data(), length, pattern);
    // Removals only ever shorten the text, so the outcome is settled once it is short enough.
    if (length < half) return true;
  }
  return false;
}

std::string sanitizeInput(std::string_view input) {
  if (screensOut(input)) return {};
  return std::string(input);
}

}  // namespace security::detail
