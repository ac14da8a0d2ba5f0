#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace token {

// Base64url without padding, the segment encoding of compact tokens.
std::string Base64UrlEncode(std::string_view bytes);

// Strict inverse of Base64UrlEncode: refuses padding, characters outside the
// alphabet, impossible lengths and non-zero trailing bits, so every byte string
// has exactly one accepted text.
std::optional<std::string> Base64UrlDecode(std::string_view text);

}  // namespace token
