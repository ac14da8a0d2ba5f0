#pragma once

#include <exception>
#include <optional>
#include <type_traits>

#include <boost/asio/executor_work_guard.hpp>

#include "http/asio.hpp"

namespace http {

// Runs `fn` on `pool` and resumes the awaiting coroutine on its own executor, so
// blocking work (SQLite, bcrypt) never holds an I/O thread. An exception thrown by
// `fn` is rethrown in the coroutine.
template <class Executor, class F>
Awaitable<std::invoke_result_t<F&>> Offload(Executor pool, F fn) {
  using R = std::invoke_result_t<F&>;
  using Payload = std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>;
  auto initiate = [pool](auto handler, F work) mutable {
    auto home = asio::get_associated_executor(handler);
    // Keeps the caller's executor running while the work is away.
    auto guard = asio::make_work_guard(home);
    asio::post(pool, [work = std::move(work), handler = std::move(handler), home,
                      guard = std::move(guard)]() mutable {
      std::exception_ptr failure;
      Payload payload{};
      try {
        if constexpr (std::is_void_v<R>) {
          work();
        } else {
          payload.emplace(work());
        }
      } catch (...) {
        failure = std::current_exception();
      }
      asio::post(home, [handler = std::move(handler), failure, payload = std::move(payload)]() mutable {
        handler(failure, std::move(payload));
      });
      guard.reset();
    });
  };
  auto payload = co_await asio::async_initiate<decltype(asio::use_awaitable),
                                               void(std::exception_ptr, Payload)>(
      std::move(initiate), asio::use_awaitable, std::move(fn));
  if constexpr (!std::is_void_v<R>) co_return std::move(*payload);
}

}  // namespace http
