/*
 * Writes levelled log lines to per-kind files under logs/, copying each line to standard output
 * once the file write succeeds. InitializeBase opens an append-only file named by the local date
 * and kind. BaseLogger formats and writes lines under a shared lock that Close takes exclusively.
 * The level loggers and the facade in Module are each built once through call_once. Panic paths
 * write a fatal line and throw PanicError, while RecoverAndLog records a caught failure with a
 * stack trace before rethrowing it.
 */
#include "util/logging.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <system_error>

namespace logging {
namespace {

constexpr const char* kLogDir = "logs";

// Local "2026-12-14 09:05:03.042" (milliseconds truncated). The date-and-seconds part
// is cached per thread, as localtime_r takes a process-wide lock.
void appendTimestamp(std::string& out) {
  thread_local std::time_t cachedSecond = -1;
  thread_local char cached[24];
  const auto now = std::chrono::system_clock::now();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1'000'000'000);
  long long frac = ns % 1'000'000'000;
  // Integer division truncates toward zero, so before the epoch the fraction comes out negative
  // and is moved into the previous second. For example, -1500000000 ns gives second -2 and
  // fraction 500000000.
  if (frac < 0) frac += 1'000'000'000, --secs;
  if (secs != cachedSecond) {
    std::tm tm{};
    localtime_r(&secs, &tm);
    std::strftime(cached, sizeof cached, "%Y-%m-%d %H:%M:%S", &tm);
    cachedSecond = secs;
  }
  out += cached;
  // Milliseconds are truncated and zero-padded, so a fraction of 42000000 prints as .042.
  fmt::format_to(std::back_inserter(out), ".{:03d}", frac / 1'000'000);
}

std::string localDate() {
  // The date is read when a file is opened, not per line, so each logger keeps writing to the file
  // named at its creation.
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// write(2) until done; a short write on a regular file or a pipe is rare but legal.
bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      // An interrupted call is retried with the same remainder; a partial count advances the
      // pointer and shrinks the size.
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

std::string_view baseName(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The facade and the level loggers, each built once.
struct Module {
  // Each logger has its own once_flag, so fetching one level never builds the others.
  std::once_flag errorOnce, warnOnce, infoOnce, debugOnce, facadeOnce;
  std::shared_ptr<ErrorLogger> error;
  std::shared_ptr<LevelLogger> warn, info, debug;
  std::unique_ptr<Logger> facade;
};
Module& module() {
  static Module m;
  return m;
}

}  // namespace

Location Location::From(const std::source_location& loc) {
  return Location{baseName(loc.file_name()), static_cast<unsigned>(loc.line())};
}

BaseLogger::~BaseLogger() {
  if (fd_ >= 0) ::close(fd_);
}

util::Result<std::shared_ptr<BaseLogger>> InitializeBase(std::string_view kind) {
  std::error_code ec;
  // create_directories reports true only when it made a directory, so an existing logs directory
  // keeps its mode.
  const bool created = std::filesystem::create_directories(kLogDir, ec);
  // create_directories leaves the mode to the umask; a new log directory is 0755.
  if (created && ::chmod(kLogDir, 0755) != 0) ec = std::error_code(errno, std::generic_category());
  if (ec) return util::Fail("failed to create logs directory: " + ec.message());
  const std::string path = fmt::format("{}/tarn-server-{}-{}.log", kLogDir, localDate(), kind);
  // O_APPEND keeps each write at the end of the file even when another process appends to it; the
  // 0666 mode is still reduced by the umask.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return util::Fail(fmt::format("failed to open log file: open {}: {}", path, std::strerror(errno)));
  return std::shared_ptr<BaseLogger>(new BaseLogger(fd));
}

std::shared_ptr<BaseLogger> GetBaseLogger(std::string_view kind) {
  auto base = InitializeBase(kind);
  // An open failure becomes a null pointer, and writeContext then returns without writing
  // anything.
  return base ? *base : nullptr;
}

void BaseLogger::Log(LogLevel level, Location where, std::string_view message) {
  if (!initialized_) return;
  std::shared_lock lock(mu_);
  if (fd_ < 0) return;
  std::string line;
  line.reserve(64 + message.size());
  line += '[';
  appendTimestamp(line);
  fmt::format_to(std::back_inserter(line), "] [{}] [{}:{}] ", level, where.file, where.line);
  line += message;
  line += '\n';
  // Standard output gets the line only after the whole line reached the file, so a failed file
  // write suppresses the console copy too.
  if (writeAll(fd_, line.data(), line.size())) writeAll(STDOUT_FILENO, line.data(), line.size());
}

bool BaseLogger::IsInitialized() const {
  std::shared_lock lock(mu_);
  return initialized_;
}

util::Status BaseLogger::Close() {
  std::unique_lock lock(mu_);
  if (fd_ < 0) return util::Ok();
  const int rc = ::close(fd_);
  // fd_ is reset before the result is checked, so a failed close is not retried and later Log
  // calls return early.
  fd_ = -1;
  if (rc != 0) return util::Fail(std::string("close: ") + std::strerror(errno));
  return util::Ok();
}

void LevelLogger::writeContext(Location where, std::string_view context, std::string_view message) const {
  if (!base_) return;
  std::string text;
  text.reserve(context.size() + message.size() + 3);
  text += '[';
  text += context;
  text += "] ";
  text += message;
  base_->Log(level_, where, text);
}

void ErrorLogger::LogError(const util::Error* err, std::string_view message,
                           std::source_location loc) const {
  // A null error logs nothing. An empty message falls back to the "Error: " prefix.
  if (!HasFile() || err == nullptr) return;
  const std::string text = message.empty() ? "Error: " + err->message
                                           : fmt::format("{}: {}", message, err->message);
  Write(Location::From(loc), text);
}

void ErrorLogger::LogWithStackTrace(std::string_view message, std::source_location loc) const {
  if (!HasFile()) return;
  Write(Location::From(loc), fmt::format("{}\nStack Trace:\n{}", message, StackTrace()));
}

void ErrorLogger::LogFatal(std::string_view message, std::source_location loc) const {
  if (HasFile()) Write(Location::From(loc), fmt::format("[FATAL] {}", message));
  // Raised even without a file: every caller has nothing sound to do afterwards.
  throw PanicError(std::string(message));
}

std::shared_ptr<ErrorLogger> NewErrorLogger() {
  return std::make_shared<ErrorLogger>(GetBaseLogger("error"));
}
std::shared_ptr<LevelLogger> NewWarnLogger() {
  return std::make_shared<LevelLogger>(kWarn, GetBaseLogger("warn"));
}
std::shared_ptr<LevelLogger> NewInfoLogger() {
  return std::make_shared<LevelLogger>(kInfo, GetBaseLogger("info"));
}
std::shared_ptr<LevelLogger> NewDebugLogger() {
  return std::make_shared<LevelLogger>(kDebug, GetBaseLogger("debug"));
}

const ErrorLogger& GetErrorLogger() {
  auto& m = module();
  // call_once makes concurrent first calls build the logger once. A logger whose file failed to
  // open is still kept, holding a null base.
  std::call_once(m.errorOnce, [&] { m.error = NewErrorLogger(); });
  return *m.error;
}
const LevelLogger& GetWarnLogger() {
  auto& m = module();
  std::call_once(m.warnOnce, [&] { m.warn = NewWarnLogger(); });
  return *m.warn;
}
const LevelLogger& GetInfoLogger() {
  auto& m = module();
  std::call_once(m.infoOnce, [&] { m.info = NewInfoLogger(); });
  return *m.info;
}
const LevelLogger& GetDebugLogger() {
  auto& m = module();
  std::call_once(m.debugOnce, [&] { m.debug = NewDebugLogger(); });
  return *m.debug;
}

void Logger::Panic(std::string_view message) const {
  if (error_ == nullptr) throw PanicError(std::string(message));
  error_->LogFatal(message);
}

util::Result<Logger*> Initialize() {
  auto& m = module();
  std::optional<util::Error> failure;
  std::call_once(m.facadeOnce, [&] {
    auto base = InitializeBase("log");
    if (!base) {
      failure = base.error();
      return;
    }
    // The error logger is built first so the facade can hold its address. Warn, info and debug are
    // fetched here so their files open at start-up.
    const ErrorLogger& error = GetErrorLogger();
    GetWarnLogger();
    GetInfoLogger();
    GetDebugLogger();
    m.facade = std::make_unique<Logger>(std::move(*base), &error);
  });
  if (failure) return util::Fail(*failure);
  return m.facade.get();
}

void infoWithContext(std::string_view context, std::string_view message, std::source_location loc) {
  GetInfoLogger().writeContext(Location::From(loc), context, message);
}
void warnWithContext(std::string_view context, std::string_view message, std::source_location loc) {
  GetWarnLogger().writeContext(Location::From(loc), context, message);
}
void debugWithContext(std::string_view context, std::string_view message, std::source_location loc) {
  GetDebugLogger().writeContext(Location::From(loc), context, message);
}

void InfoOperation(std::string_view operation, std::string_view details, std::source_location loc) {
  const auto& info = GetInfoLogger();
  if (info.HasFile()) info.Write(Location::From(loc), fmt::format("OPERATION [{}]: {}", operation, details));
}

void InfoResponse(std::string_view method, std::string_view path, int statusCode,
                  std::string_view duration, std::source_location loc) {
  const auto& info = GetInfoLogger();
  if (info.HasFile())
    info.Write(Location::From(loc),
               fmt::format("RESPONSE [{} {}] Status: {}, Duration: {}", method, path, statusCode, duration));
}

void Panic(std::string_view message) {
  auto& m = module();
  // Logger::Panic throws on every path, so the error logger below is reached only when no facade
  // exists.
  if (m.facade) m.facade->Panic(message);
  GetErrorLogger().LogFatal(message);
}

void RecoverAndLog(std::exception_ptr failure, std::source_location loc) {
  auto panicLog = InitializeBase("panic");
  // When the panic file cannot be opened, the failure is rethrown with no log line; a null failure
  // simply returns.
  if (!panicLog || !(*panicLog)->IsInitialized()) {
    if (failure) std::rethrow_exception(failure);
    return;
  }
  if (!failure) return;
  // The panic file stays open until the process ends.
  static std::shared_ptr<BaseLogger> keep;
  // Each call opens a fresh panic file, and assigning it here releases the handle held from the
  // previous call.
  keep = *panicLog;
  keep->Log(kPanic, Location::From(loc),
            fmt::format("Recovered from panic: {}\nStack Trace:\n{}", FailureText(failure), StackTrace()));
  std::rethrow_exception(failure);
}

std::string StackTrace(std::size_t limit) {
  void* frames[64];
  // At most 64 frames are captured, this function's own included. The joined symbol text is then
  // cut to limit bytes, possibly mid-line.
  const int n = ::backtrace(frames, 64);
  std::string text;
  // backtrace_symbols returns one malloc'd block, freed with std::free. When it returns null the
  // trace is empty.
  if (char** symbols = ::backtrace_symbols(frames, n)) {
    for (int i = 0; i < n; ++i) {
      text += symbols[i];
      text += '\n';
    }
    std::free(symbols);
  }
  if (text.size() > limit) text.resize(limit);
  return text;
}

std::string FailureText(const std::exception_ptr& failure) {
  if (!failure) return {};
  try {
    // The exception_ptr is inspected by rethrowing it; anything not derived from std::exception
    // yields "unknown failure".
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace logging
