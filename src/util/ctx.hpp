#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include "util/error.hpp"

namespace util {

// The per-request context that handlers hand on to services and repositories:
// an optional deadline and a cancellation flag shared by every copy.
class Ctx {
 public:
  using Clock = std::chrono::steady_clock;

  Ctx() = default;

  // A background context: no deadline, never cancelled.
  static Ctx Background() { return Ctx(); }

  // A derived context whose deadline is the earlier of the parent's and `deadline`.
  Ctx WithDeadline(Clock::time_point deadline) const {
    Ctx c;
    c.deadline_ = deadline_ && *deadline_ < deadline ? *deadline_ : deadline;
    c.cancelled_ = std::make_shared<std::atomic<bool>>(false);
    c.parent_ = cancelled_;
    return c;
  }
  Ctx WithTimeout(Clock::duration timeout) const { return WithDeadline(Clock::now() + timeout); }

  void Cancel() const {
    if (cancelled_) cancelled_->store(true, std::memory_order_relaxed);
  }

  std::optional<Clock::time_point> Deadline() const { return deadline_; }

  // Cheap enough for a progress callback: one clock read at most.
  bool Done() const { return Err().has_value(); }

  std::optional<Error> Err() const {
    if ((cancelled_ && cancelled_->load(std::memory_order_relaxed)) ||
        (parent_ && parent_->load(std::memory_order_relaxed)))
      return Error("context canceled", ErrorKind::kDeadline);
    if (deadline_ && Clock::now() >= *deadline_)
      return Error("context deadline exceeded", ErrorKind::kDeadline);
    return std::nullopt;
  }

 private:
  std::optional<Clock::time_point> deadline_;
  std::shared_ptr<std::atomic<bool>> cancelled_;
  std::shared_ptr<std::atomic<bool>> parent_;
};

}  // namespace util
