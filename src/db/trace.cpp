/*
 * Builds one trace line per statement, holding the timestamp, marks, duration, rows and the SQL
 * with its arguments inlined, then hands the whole line to the sink or writes it to standard
 * output.
 */
#include "db/trace.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace db {
namespace {

void appendLiteral(std::string& out, const Value& v) {
  if (v.secret) {
    out += Tracer::kMask;
    return;
  }
  std::visit(
      [&out](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out += "NULL";
        } else if constexpr (std::is_same_v<T, std::string>) {
          out += '\'';
          for (char c : x) {
            // Quotes are doubled, so it's becomes 'it''s'.
            if (c == '\'') out += '\'';
            out += c;
          }
          out += '\'';
        } else {
          fmt::format_to(std::back_inserter(out), "{}", x);
        }
      },
      v.v);
}

void appendLocalTime(std::string& out) {
  const auto now = std::chrono::system_clock::now();
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  // Whole seconds go to localtime_r and the remainder gives the milliseconds: 5'123'456'789 ns
  // gives second 5 and .123.
  const std::time_t secs = static_cast<std::time_t>(ns / 1'000'000'000);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  fmt::format_to(std::back_inserter(out), "{}.{:03d}", buf, (ns % 1'000'000'000) / 1'000'000);
}

void writeStdout(std::string_view text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    // write may take fewer bytes than asked, so the loop continues from where it stopped; EINTR
    // retries, and any other error drops the rest of the line.
    const ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

std::string ExpandSql(std::string_view sql, const Args& args) {
  std::string out;
  out.reserve(sql.size() + 16 * args.size());
  std::size_t next = 0;
  char quote = 0;  // inside '...' or "..." a question mark is text
  for (char c : sql) {
    if (quote != 0) {
      if (c == quote) quote = 0;
      out += c;
    } else if (c == '\'' || c == '"') {
      quote = c;
      out += c;
    } else if (c == '?' && next < args.size()) {
      appendLiteral(out, args[next++]);
    } else {
      out += c;
    }
  }
  return out;
}

void Tracer::Record(std::string_view sql, const Args& args, std::chrono::nanoseconds took,
                    std::int64_t rows, const util::Error* err) const {
  if (!on_) return;
  std::string line;
  line += '[';
  appendLocalTime(line);
  line += "] ";
  if (err != nullptr) fmt::format_to(std::back_inserter(line), "[error: {}] ", err->message);
  if (took >= kSlow) fmt::format_to(std::back_inserter(line), "[SLOW SQL >= {}ms] ", kSlow.count());
  fmt::format_to(std::back_inserter(line), "[{:.3f}ms] [rows:{}] ",
                 std::chrono::duration<double, std::milli>(took).count(), rows);
  line += ExpandSql(sql, args);
  line += '\n';
  if (sink_)
    sink_(line);
  else
    writeStdout(line);
}

}  // namespace db
