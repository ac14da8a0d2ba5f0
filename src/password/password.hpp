#pragma once

#include <string>
#include <string_view>

#include "util/error.hpp"

namespace password {

// The bcrypt cost of every new hash.
inline constexpr int kDefaultCost = 12;

// Checks the strength rules; the error text is the message of the first broken rule.
util::Status ValidatePasswordStrength(std::string_view password);

// The bcrypt hash ("$2a$12$...", 60 characters, fresh salt) of a password that passes
// ValidatePasswordStrength. Longer than 72 bytes: "bcrypt: password length exceeds 72 bytes".
util::Result<std::string> HashPassword(std::string_view password);

// HashPassword at another cost (4 to 31); tests use a low one to stay fast.
util::Result<std::string> HashPasswordWithCost(std::string_view password, int cost);

// True when `password` matches the stored bcrypt hash (compared at the hash's own cost);
// false on a mismatch or a malformed hash.
bool CheckPasswordHash(std::string_view password, std::string_view hash);

namespace detail {
// Exact, case-sensitive membership in the list of refused common passwords.
bool isCommonPassword(std::string_view password);
}  // namespace detail

}  // namespace password
