/*
 * Holds the text rules shared by the entity validators: email, username, identifier, role and
 * permission name shapes, and password strength. Character classes compare ASCII ranges directly,
 * so bytes outside ASCII, such as parts of UTF-8 letters, never match. Each shape check is built
 * on all, which answers true for an empty string, so any check without its own emptiness or size
 * test accepts empty text.
 */
#include <string>

#include "model/entities.hpp"
#include "util/utf8.hpp"

namespace model {
namespace {

bool isAsciiLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isAsciiDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isAsciiAlnum(char c) {
  return isAsciiLetter(c) || isAsciiDigit(c);
}

template <class Pred>
bool all(std::string_view s, Pred p) {
  for (const char c : s)
    if (!p(c)) return false;
  return true;
}

}  // namespace

bool isValidEmail(std::string_view email) {
  // The local part's characters exclude '@', and the last label holds letters only, so the
  // first '@' and the last '.' are the only places the pattern can split the text.
  const std::size_t at = email.find('@');
  // at == 0 means the local part is empty.
  if (at == 0 || at == std::string_view::npos) return false;
  const std::string_view local = email.substr(0, at);
  const std::string_view domain = email.substr(at + 1);
  if (!all(local, [](char c) {
        return isAsciiAlnum(c) || c == '.' || c == '_' || c == '%' || c == '+' || c == '-';
      }))
    return false;
  if (!all(domain, [](char c) { return isAsciiAlnum(c) || c == '.' || c == '-'; })) return false;
  const std::size_t dot = domain.rfind('.');
  if (dot == 0 || dot == std::string_view::npos) return false;
  const std::string_view tld = domain.substr(dot + 1);
  return tld.size() >= 2 && all(tld, isAsciiLetter);
}

bool isValidUsername(std::string_view username) {
  return !username.empty() &&
         all(username, [](char c) { return isAsciiAlnum(c) || c == '_' || c == '-'; });
}

bool isValidIdentifier(std::string_view s) {
  return all(s, [](char c) { return isAsciiAlnum(c) || c == '_'; });
}

bool isValidRoleName(std::string_view name) {
  return all(name, [](char c) { return isAsciiAlnum(c) || c == '_' || c == '-'; });
}

bool isValidPermissionName(std::string_view name) {
  // "user:create" splits into "user" and "create"; a second colon, as in "a:b:c", is rejected, and
  // "x:read" fails because each part needs 2 to 50 characters.
  const std::size_t colon = name.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view resource = name.substr(0, colon);
  const std::string_view action = name.substr(colon + 1);
  if (action.find(':') != std::string_view::npos) return false;
  const auto part = [](std::string_view p) {
    return p.size() >= 2 && p.size() <= 50 && isValidIdentifier(p);
  };
  return part(resource) && part(action);
}

util::Status validatePassword(std::string_view password) {
  // Lengths are counted in bytes and checked before the character classes.
  if (password.size() < 8) return Invalid("password must be at least 8 characters long");
  if (password.size() > 128) return Invalid("password must not exceed 128 characters");
  bool lower = false, upper = false, digit = false, special = false;
  constexpr std::string_view kSpecials = "!@#$%^&*(),.?\":{}|<>";
  for (const char c : password) {
    lower |= c >= 'a' && c <= 'z';
    upper |= c >= 'A' && c <= 'Z';
    digit |= isAsciiDigit(c);
    special |= kSpecials.find(c) != std::string_view::npos;
  }
  // Only the first missing class is reported, in the order lowercase, uppercase, digit, special;
  // "Passw0rd!" has all four and passes.
  if (!lower) return Invalid("password must contain at least one lowercase letter");
  if (!upper) return Invalid("password must contain at least one uppercase letter");
  if (!digit) return Invalid("password must contain at least one digit");
  if (!special) return Invalid("password must contain at least one special character");
  return util::Ok();
}

}  // namespace model
