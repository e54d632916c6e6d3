#pragma once
// The concurrency core: one asio::io_context per command run, on the main
// thread. Coroutines (asio::awaitable) for everything that waits; blocking
// browser work goes to a worker thread through run_blocking so the loop keeps
// serving heartbeats meanwhile.
#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace quenlo::async {

using asio::awaitable;
using Seconds = std::chrono::duration<double>;

// A level-triggered event (like a stop or shutdown flag) that coroutines can
// wait on. Loop-thread only.
class Event {
 public:
  explicit Event(asio::any_io_executor ex);
  void set();
  void clear();
  bool is_set() const { return set_; }
  // Returns once the event is set (at once when it already is).
  awaitable<void> wait();
  // Waits at most `timeout`; true when the event is set.
  awaitable<bool> wait_for(Seconds timeout);

 private:
  asio::any_io_executor ex_;
  std::list<asio::steady_timer*> waiters_;  // timers of the coroutines now waiting
  bool set_ = false;
  unsigned long sets_ = 0;  // number of set() calls, so a set-then-clear still wakes waiters
};

// Cancellable asynchronous sleep on the current executor. Throws
// asio::system_error(operation_aborted) when cancelled.
awaitable<void> sleep_for(Seconds d);

// True when `e` is the error a cancelled coroutine sees.
bool is_cancellation(const std::exception_ptr& e);

// A started coroutine that can be cancelled and awaited (like a task of a
// dynamic language's event loop). Cancellation is delivered at the task's next
// suspension point; join() rethrows the task's exception, and a cancelled task
// rethrows its operation_aborted error (test with is_cancellation).
class Task {
 public:
  Task() = default;
  static Task start(asio::any_io_executor ex, awaitable<void> body);
  void cancel();
  bool done() const;
  awaitable<void> join();
  explicit operator bool() const { return state_ != nullptr; }

 private:
  struct State;
  std::shared_ptr<State> state_;
};

namespace detail {
asio::thread_pool& worker_pool();
}

// Runs `f` on a worker thread and resumes the awaiting coroutine on its own
// executor with f's result (or exception). The blocking call cannot be
// interrupted: a cancellation takes effect after it returns.
template <class F>
auto run_blocking(F f) -> awaitable<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  auto ex = co_await asio::this_coro::executor;
  if constexpr (std::is_void_v<R>) {
    std::exception_ptr err = co_await asio::async_initiate<decltype(asio::use_awaitable),
                                                         void(std::exception_ptr)>(
        [ex, fn = std::move(f)](auto handler) mutable {
          asio::post(detail::worker_pool(), [ex, fn = std::move(fn), h = std::move(handler)]() mutable {
            std::exception_ptr e;
            try {
              fn();
            } catch (...) {
              e = std::current_exception();
            }
            asio::post(ex, [h = std::move(h), e]() mutable { std::move(h)(e); });
          });
        },
        asio::use_awaitable);
    if (err) std::rethrow_exception(err);
    co_return;
  } else {
    using Box = std::optional<R>;
    auto box = std::make_shared<Box>();
    std::exception_ptr err = co_await asio::async_initiate<decltype(asio::use_awaitable),
                                                         void(std::exception_ptr)>(
        [ex, box, fn = std::move(f)](auto handler) mutable {
          asio::post(detail::worker_pool(), [ex, box, fn = std::move(fn), h = std::move(handler)]() mutable {
            std::exception_ptr e;
            try {
              box->emplace(fn());
            } catch (...) {
              e = std::current_exception();
            }
            asio::post(ex, [h = std::move(h), e]() mutable { std::move(h)(e); });
          });
        },
        asio::use_awaitable);
    if (err) std::rethrow_exception(err);
    co_return std::move(**box);
  }
}

// Runs `main` on a fresh io_context until it finishes and returns its value;
// SIGTERM/SIGINT set `shutdown` (when given) instead of killing the process.
// Rethrows main's exception.
int run_main(std::function<awaitable<int>(Event& shutdown)> main, bool handle_signals);

}  // namespace quenlo::async
