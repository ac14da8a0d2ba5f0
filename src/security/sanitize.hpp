#pragma once

#include <string>
#include <string_view>

namespace security::detail {

// Lower-cases UTF-8 text character by character with the Unicode simple case mapping.
// Bytes that are not valid UTF-8 are copied as they are.
std::string toLower(std::string_view text);

// True when the screening patterns make up so much of `input` that the screen empties it.
bool screensOut(std::string_view input);

// The screen applied to query values and bodies: `input` unchanged, or empty when it is
// mostly script or markup fragments.
std::string sanitizeInput(std::string_view input);

}  // namespace security::detail
