#pragma once

#include <string>
#include <string_view>

#include "util/error.hpp"

namespace util {

// A new random (version 4) UUID in canonical form: 36 characters, lower-case hexadecimal
// in groups of 8-4-4-4-12 separated by hyphens.
std::string NewUUID();

// Reads any standard text form of a UUID, in any letter case:
//   xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx, {xxxxxxxx-...}, urn:uuid:xxxxxxxx-..., and 32 hex
// digits without hyphens; returns the canonical form. Invalid text gives a kValidation
// error ("invalid UUID length: N" or "invalid UUID format").
Result<std::string> ParseUUID(std::string_view text);

// True when `text` is already in canonical form.
bool IsCanonicalUUID(std::string_view text);

}  // namespace util
