#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "db/value.hpp"
#include "util/error.hpp"

namespace db {

// The statement trace: one entry per executed statement on standard output
// (never the log files), with the statement and its arguments, the time it
// took, the rows it affected or returned, a mark for slow statements and the
// error of a failed one. Secret arguments are printed as a mask.
class Tracer {
 public:
  using Sink = std::function<void(std::string_view)>;
  static constexpr std::chrono::milliseconds kSlow{200};
  static constexpr std::string_view kMask = "'***'";

  // Without a sink, entries go to standard output in one write each.
  explicit Tracer(bool on = false, Sink sink = {}) : on_(on), sink_(std::move(sink)) {}

  bool On() const { return on_; }
  void Record(std::string_view sql, const Args& args, std::chrono::nanoseconds took,
              std::int64_t rows, const util::Error* err) const;

 private:
  bool on_;
  Sink sink_;
};

// `sql` with each parameter marker replaced by its argument as an SQL literal;
// secrets as the mask.
std::string ExpandSql(std::string_view sql, const Args& args);

}  // namespace db
