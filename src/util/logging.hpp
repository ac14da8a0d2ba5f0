#pragma once

// The process-wide log: every record is one line, written to its kind's file
// under logs/ and then to standard output. There is no level threshold.

#include <fmt/format.h>

#include <exception>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

#include "util/error.hpp"

namespace logging {

using LogLevel = std::string_view;
inline constexpr LogLevel kDebug = "DEBUG";
inline constexpr LogLevel kInfo = "INFO";
inline constexpr LogLevel kWarn = "WARN";
inline constexpr LogLevel kError = "ERROR";
inline constexpr LogLevel kPanic = "PANIC";

// Where a line was written from: the base name of the source file and the line.
struct Location {
  std::string_view file;
  unsigned line = 0;
  static Location From(const std::source_location& loc);
};

// A format string that also records the call site of the logging call.
template <class... Args>
struct FormatAt {
  fmt::format_string<Args...> format;
  std::source_location where;
  template <class S>
    requires std::is_convertible_v<const S&, std::string_view>
  consteval FormatAt(const S& s, std::source_location loc = std::source_location::current())
      : format(s), where(loc) {}
};
template <class... Args>
using Fmt = FormatAt<std::type_identity_t<Args>...>;

// The failure that Panic raises; it unwinds to the entry point.
class PanicError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Owns one log file; writes each line in one piece to the file, then to stdout.
class BaseLogger {
 public:
  ~BaseLogger();
  BaseLogger(const BaseLogger&) = delete;
  BaseLogger& operator=(const BaseLogger&) = delete;

  void Log(LogLevel level, Location where, std::string_view message);
  bool IsInitialized() const;
  util::Status Close();

 private:
  friend util::Result<std::shared_ptr<BaseLogger>> InitializeBase(std::string_view kind);
  explicit BaseLogger(int fd) : fd_(fd), initialized_(true) {}
  int fd_;
  mutable std::shared_mutex mu_;
  bool initialized_;
};

// A new logger of the given kind word, with its file "logs/tarn-server-<date>-<kind>.log".
util::Result<std::shared_ptr<BaseLogger>> InitializeBase(std::string_view kind);
std::shared_ptr<BaseLogger> GetBaseLogger(std::string_view kind);

// One level's logger; `base` is absent when its file could not be opened.
class LevelLogger {
 public:
  LevelLogger(LogLevel level, std::shared_ptr<BaseLogger> base)
      : level_(level), base_(std::move(base)) {}

  bool HasFile() const { return base_ != nullptr; }
  const std::shared_ptr<BaseLogger>& Base() const { return base_; }

  void Write(Location where, std::string_view message) const {
    if (base_) base_->Log(level_, where, message);
  }
  template <class... Args>
  void Log(Fmt<Args...> f, Args&&... args) const {
    if (base_) Write(Location::From(f.where), fmt::format(f.format, std::forward<Args>(args)...));
  }
  template <class... Args>
  void LogWithContext(std::string_view context, Fmt<Args...> f, Args&&... args) const {
    if (base_) writeContext(Location::From(f.where), context, fmt::format(f.format, std::forward<Args>(args)...));
  }
  void writeContext(Location where, std::string_view context, std::string_view message) const;

 private:
  LogLevel level_;
  std::shared_ptr<BaseLogger> base_;
};

class ErrorLogger : public LevelLogger {
 public:
  explicit ErrorLogger(std::shared_ptr<BaseLogger> base) : LevelLogger(kError, std::move(base)) {}

  // "<first message>: <error>", or "Error: <error>" without messages; nothing for no error.
  void LogError(const util::Error* err, std::string_view message = {},
                std::source_location loc = std::source_location::current()) const;
  void LogWithStackTrace(std::string_view message,
                         std::source_location loc = std::source_location::current()) const;
  // Writes "[FATAL] <message>" and raises PanicError with the message.
  [[noreturn]] void LogFatal(std::string_view message,
                             std::source_location loc = std::source_location::current()) const;
};
using WarnLogger = LevelLogger;
using InfoLogger = LevelLogger;
using DebugLogger = LevelLogger;

std::shared_ptr<ErrorLogger> NewErrorLogger();
std::shared_ptr<LevelLogger> NewWarnLogger();
std::shared_ptr<LevelLogger> NewInfoLogger();
std::shared_ptr<LevelLogger> NewDebugLogger();

// The shared level loggers, each created on first request.
const ErrorLogger& GetErrorLogger();
const LevelLogger& GetWarnLogger();
const LevelLogger& GetInfoLogger();
const LevelLogger& GetDebugLogger();

// The facade the entry point owns and closes.
class Logger {
 public:
  Logger(std::shared_ptr<BaseLogger> base, const ErrorLogger* error)
      : base_(std::move(base)), error_(error) {}
  util::Status Close() { return base_ ? base_->Close() : util::Ok(); }
  [[noreturn]] void Panic(std::string_view message) const;

 private:
  std::shared_ptr<BaseLogger> base_;
  const ErrorLogger* error_;
};

// Builds the facade once. Later calls return the same facade (null after a failed
// first call) and no error.
util::Result<Logger*> Initialize();

template <class... Args>
void Info(Fmt<Args...> f, Args&&... args) {
  GetInfoLogger().Log<Args...>(std::move(f), std::forward<Args>(args)...);
}
template <class... Args>
void Warn(Fmt<Args...> f, Args&&... args) {
  GetWarnLogger().Log<Args...>(std::move(f), std::forward<Args>(args)...);
}
template <class... Args>
void Error(Fmt<Args...> f, Args&&... args) {
  GetErrorLogger().Log<Args...>(std::move(f), std::forward<Args>(args)...);
}
template <class... Args>
void Debug(Fmt<Args...> f, Args&&... args) {
  GetDebugLogger().Log<Args...>(std::move(f), std::forward<Args>(args)...);
}

// Context records carry the logging module's own location, as the level logger is
// called from here.
void infoWithContext(std::string_view context, std::string_view message,
                     std::source_location loc = std::source_location::current());
void warnWithContext(std::string_view context, std::string_view message,
                     std::source_location loc = std::source_location::current());
void debugWithContext(std::string_view context, std::string_view message,
                      std::source_location loc = std::source_location::current());
template <class... Args>
void InfoWithContext(std::string_view context, fmt::format_string<Args...> f, Args&&... args) {
  if (GetInfoLogger().HasFile()) infoWithContext(context, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void WarnWithContext(std::string_view context, fmt::format_string<Args...> f, Args&&... args) {
  if (GetWarnLogger().HasFile()) warnWithContext(context, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void DebugWithContext(std::string_view context, fmt::format_string<Args...> f, Args&&... args) {
  if (GetDebugLogger().HasFile()) debugWithContext(context, fmt::format(f, std::forward<Args>(args)...));
}

void InfoOperation(std::string_view operation, std::string_view details,
                   std::source_location loc = std::source_location::current());
void InfoResponse(std::string_view method, std::string_view path, int statusCode,
                  std::string_view duration,
                  std::source_location loc = std::source_location::current());

// Fatal: writes the "[FATAL] " error line and raises PanicError; the message is
// used as it stands.
[[noreturn]] void Panic(std::string_view message);

// The entry point's last step: with a failure in flight, records it in the panic
// log and raises it again; without one, only opens the panic file.
void RecoverAndLog(std::exception_ptr failure,
                   std::source_location loc = std::source_location::current());

// The calling thread's stack as text, cut to at most `limit` bytes.
std::string StackTrace(std::size_t limit = 4096);

// The text of a failure in flight: an exception's what(), or a fixed text.
std::string FailureText(const std::exception_ptr& failure);

}  // namespace logging
