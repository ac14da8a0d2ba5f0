#pragma once

// Request bodies: a JSON object whose listed keys fill text fields.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace controller {

// One listed key and the field it fills.
struct BodyField {
  std::string_view key;
  std::optional<std::string>* target;
};

// Decodes `body`, a JSON object, into the fields. A key that differs from a listed
// one only in ASCII letter case fills that field too, but an exact match wins over
// such a key wherever it stands; among equals the later one wins. A null value
// leaves the field as it is; unlisted keys and their values are skipped whatever
// they hold. Errors (kValidation) carry the decoder's message: malformed JSON
// (invalid UTF-8 included), a body that is not an object, a listed key whose value
// is not a text. Nothing is built besides the listed fields, so the memory used
// does not grow with the body's nesting.
util::Status DecodeBody(std::string_view body, std::span<const BodyField> fields);

}  // namespace controller
