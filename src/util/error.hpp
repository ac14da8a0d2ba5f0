#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace util {

// What a caller may need to tell apart; the text stays the system's own message.
enum class ErrorKind {
  kInternal,
  kValidation,
  kNotFound,
  kConflict,
  kForbidden,
  kUnauthorized,
  kDeadline,
  kDatabase,
  kHttp,  // carries an HTTP status in `status`
};

struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::kInternal;
  int status = 0;
  std::shared_ptr<const Error> cause;

  Error() = default;
  explicit Error(std::string text, ErrorKind k = ErrorKind::kInternal)
      : message(std::move(text)), kind(k) {}

  static Error Http(int code, std::string text) {
    Error e(std::move(text), ErrorKind::kHttp);
    e.status = code;
    return e;
  }

  // "prefix: cause", keeping the cause and its kind for callers that inspect it.
  static Error Wrap(std::string_view prefix, Error inner) {
    Error e(std::string(prefix) + ": " + inner.message, inner.kind);
    e.status = inner.status;
    e.cause = std::make_shared<const Error>(std::move(inner));
    return e;
  }

  // True when this error or any error it wraps has the kind.
  bool Is(ErrorKind k) const {
    for (const Error* e = this; e != nullptr; e = e->cause.get())
      if (e->kind == k) return true;
    return false;
  }

  const std::string& Text() const { return message; }
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string text, ErrorKind k = ErrorKind::kInternal) {
  return std::unexpected<Error>(Error(std::move(text), k));
}
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline Status Ok() { return {}; }

}  // namespace util
