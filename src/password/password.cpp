/*
 * Checks password strength and creates and verifies bcrypt hashes through libxcrypt.
 * ValidatePasswordStrength classifies each decoded code point by its Unicode category through
 * utf8proc and requires at least one from each of four classes, a length range and absence from a
 * short deny-list. HashPasswordWithCost repeats the strength check, enforces bcrypt's byte and NUL
 * limits, generates a "$2a$" salt with the given cost and runs crypt through runCrypt.
 * CheckPasswordHash reuses the stored hash as the crypt setting and compares the result in
 * constant time.
 */
#include "password/password.hpp"

#include <crypt.h>
#include <openssl/crypto.h>
#include <utf8proc.h>

#include <array>
#include <memory>
#include <optional>

#include "util/utf8.hpp"

namespace password {
namespace {

// bcrypt reads at most this many bytes of a password.
constexpr std::size_t kMaxBcryptBytes = 72;
// A bcrypt hash is "$2a$", two cost digits, "$", 22 salt characters and 31 hash characters: 60 in
// all.
constexpr std::size_t kBcryptHashLength = 60;

// isCommonPassword matches these exactly and case-sensitively.
constexpr std::array<std::string_view, 20> kCommonPasswords = {
    "password", "123456",     "password123", "admin",     "qwerty",     "letmein",  "welcome",
    "monkey",   "1234567890", "password1",   "123456789", "welcome123", "maple745", "root",
    "test",     "guest",      "password12",  "changeme",  "default",    "temp",
};

enum class CharClass { kUpper, kLower, kNumber, kSpecial, kNone };

// Only Lu and Ll count as letters, so titlecase letters, uncased letters such as most CJK
// ideographs (category Lo), and spaces count toward no class.
CharClass classify(char32_t r) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_LU:
      return CharClass::kUpper;
    case UTF8PROC_CATEGORY_LL:
      return CharClass::kLower;
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return CharClass::kNumber;
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return CharClass::kSpecial;
    default:
      return CharClass::kNone;
  }
}

util::Error validationError(const char* text) {
  return util::Error(text, util::ErrorKind::kValidation);
}

// One bcrypt computation; the data area is large (tens of KiB), so it lives on the heap.
// Returns nothing when libxcrypt refuses the setting.
std::optional<std::string> runCrypt(const std::string& phrase, const char* setting) {
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_rn(phrase.c_str(), setting, data.get(), sizeof(crypt_data));
  // libxcrypt signals failure either with a null pointer or with a string starting with '*'.
  if (out == nullptr || out[0] == '*') return std::nullopt;
  return std::string(out);
}

}  // namespace

namespace detail {
bool isCommonPassword(std::string_view password) {
  for (const std::string_view common : kCommonPasswords)
    if (password == common) return true;
  return false;
}
}  // namespace detail

util::Status ValidatePasswordStrength(std::string_view password) {
  // Lengths count bytes: three three-byte characters make 9 bytes and pass this rule.
  if (password.size() < 8)
    return std::unexpected(validationError("password must be at least 8 characters long"));
  if (password.size() > 128)
    return std::unexpected(validationError("password must not exceed 128 characters"));
  bool upper = false, lower = false, number = false, special = false;
  for (std::size_t i = 0; i < password.size();) {
    // Decoding by code point lets a multi-byte letter such as "É" count as uppercase. Example
    // "Passw0rd!": P is uppercase, the other letters lowercase, 0 a number and ! punctuation, so
    // all four flags are set.
    const util::DecodedRune d = util::DecodeRune(password, i);
    switch (classify(d.rune)) {
      case CharClass::kUpper:
        upper = true;
        break;
      case CharClass::kLower:
        lower = true;
        break;
      case CharClass::kNumber:
        number = true;
        break;
      case CharClass::kSpecial:
        special = true;
        break;
      case CharClass::kNone:
        break;
    }
    i += d.size;
  }
  if (!upper)
    return std::unexpected(validationError("password must contain at least one uppercase letter"));
  if (!lower)
    return std::unexpected(validationError("password must contain at least one lowercase letter"));
  if (!number) return std::unexpected(validationError("password must contain at least one digit"));
  if (!special)
    return std::unexpected(validationError("password must contain at least one special character"));
  if (detail::isCommonPassword(password))
    return std::unexpected(
        validationError("password is too common, please choose a stronger password"));
  return util::Ok();
}

util::Result<std::string> HashPassword(std::string_view password) {
  return HashPasswordWithCost(password, kDefaultCost);
}

util::Result<std::string> HashPasswordWithCost(std::string_view password, int cost) {
  // The strength check allows up to 128 bytes, but the next check lowers that to 72, so a valid
  // 100-byte password still fails to hash.
  if (auto st = ValidatePasswordStrength(password); !st) return std::unexpected(st.error());
  if (password.size() > kMaxBcryptBytes)
    return util::Fail("bcrypt: password length exceeds 72 bytes", util::ErrorKind::kValidation);
  // crypt() reads a C string: a NUL would silently cut the password short and let every
  // password with the same prefix match the hash.
  if (password.find('\0') != std::string_view::npos)
    return util::Fail("bcrypt: password contains a NUL byte", util::ErrorKind::kValidation);
  // 4 to 31 is bcrypt's cost range; each step doubles the work.
  if (cost < 4 || cost > 31)
    return util::Fail("bcrypt: cost out of range", util::ErrorKind::kInternal);

  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // With a null random-bytes pointer, libxcrypt draws the salt from the system's random source.
  if (crypt_gensalt_rn("$2a$", static_cast<unsigned long>(cost), nullptr, 0, setting,
                       sizeof setting) == nullptr)
    return util::Fail("bcrypt: cannot generate salt", util::ErrorKind::kInternal);
  // The std::string copy gives crypt a NUL-terminated phrase, which a string_view does not
  // guarantee.
  auto hash = runCrypt(std::string(password), setting);
  // Any output that is not a full 60-byte bcrypt hash is refused.
  if (!hash || hash->size() != kBcryptHashLength)
    return util::Fail("bcrypt: hashing failed", util::ErrorKind::kInternal);
  return std::move(*hash);
}

bool CheckPasswordHash(std::string_view password, std::string_view hash) {
  // The cheap format checks come first; any other hash, including an empty one, never matches.
  if (hash.size() != kBcryptHashLength || hash.substr(0, 2) != "$2") return false;
  // Such a password cannot be given to crypt() whole; it never matches.
  if (password.find('\0') != std::string_view::npos) return false;
  // The whole stored hash serves as the setting, since crypt reads the algorithm, cost and salt
  // from its prefix.
  const std::string setting(hash);
  const auto computed = runCrypt(std::string(password), setting.c_str());
  if (!computed || computed->size() != hash.size()) return false;
  // CRYPTO_memcmp takes the same time wherever the first differing byte is.
  return CRYPTO_memcmp(computed->data(), hash.data(), hash.size()) == 0;
}

}  // namespace password
