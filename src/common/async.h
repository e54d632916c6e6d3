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

// g++ 12 coroutine pitfalls (each one crashes or corrupts memory, found
// under ASan); write coroutine code around them:
//  - No co_await inside an if/while condition, and so none inside the
//    EXPECT_/ASSERT_ macros: `bool ok = co_await f(); if (!ok) ...`.
//  - No lambda with by-value captures of non-trivial types (strings,
//    shared_ptr, futures) and no aggregate temporary (Options{...} of a
//    struct without constructors) inside a co_await expression: they are
//    destroyed twice. Name them first:
//    `auto job = [s] {...}; co_await run_blocking(std::move(job));`.
//    Reference-only and capture-less lambdas are fine. A braced
//    initializer list (nlohmann::json{{"k", v}}) there does not compile.
//  - No capturing lambda as the coroutine itself (`[&]() -> awaitable<void>
//    {...}()`): its captures die with the closure; use a named function
//    taking the values as parameters.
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

// Runs `a` and `b` together until the first of them ends, normally or with
// an exception, then cancels the other and waits for it to end. Returns the
// index (0 or 1) of the one that ended first, or rethrows its exception.
// (Asio's `a || b` waits for the other branch when one throws.) When the
// race itself is cancelled, both are cancelled and awaited, then the
// cancellation is rethrown.
awaitable<std::size_t> race(awaitable<void> a, awaitable<void> b);

namespace detail {
asio::thread_pool& worker_pool();
// Blocking calls in flight; run_main waits for them before its loop goes away,
// so a late call never posts its result into a destroyed io_context.
void blocking_started();
void blocking_finished();
}  // namespace detail

namespace detail {
// Starts `fn` on the worker pool; `done` runs on `ex` with fn's exception (or
// null). A void(exception_ptr) completion makes the awaiting coroutine
// rethrow it.
template <class Fn>
auto initiate_blocking(asio::any_io_executor ex, Fn fn) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
      [ex, fn = std::move(fn)](auto handler) mutable {
        blocking_started();
        asio::post(worker_pool(), [ex, fn = std::move(fn), h = std::move(handler)]() mutable {
          std::exception_ptr e;
          try {
            // The job (and what it captured) dies here, on the worker, before
            // the awaiting coroutine resumes.
            Fn job(std::move(fn));
            job();
          } catch (...) {
            e = std::current_exception();
          }
          asio::post(ex, [h = std::move(h), e]() mutable { std::move(h)(e); });
          blocking_finished();
        });
      },
      asio::use_awaitable);
}

// The operations are named locals before they are awaited: g++ 12 destroys
// a lambda temporary inside a co_await expression twice.
template <class F>
awaitable<void> run_blocking_void(F f) {
  auto ex = co_await asio::this_coro::executor;
  auto op = initiate_blocking(ex, std::move(f));
  co_await std::move(op);
}

template <class F, class R>
awaitable<R> run_blocking_value(F f) {
  auto ex = co_await asio::this_coro::executor;
  auto box = std::make_shared<std::optional<R>>();
  auto job = [box, fn = std::move(f)]() mutable { box->emplace(fn()); };
  auto op = initiate_blocking(ex, std::move(job));
  co_await std::move(op);
  co_return std::move(**box);
}
}  // namespace detail

// Runs `f` on a worker thread and resumes the awaiting coroutine on its own
// executor with f's result (or exception). The blocking call cannot be
// interrupted: a cancellation takes effect after it returns.
template <class F>
auto run_blocking(F&& f) -> awaitable<std::invoke_result_t<std::decay_t<F>&>> {
  using Fn = std::decay_t<F>;
  using R = std::invoke_result_t<Fn&>;
  if constexpr (std::is_void_v<R>)
    return detail::run_blocking_void<Fn>(Fn(std::forward<F>(f)));
  else
    return detail::run_blocking_value<Fn, R>(Fn(std::forward<F>(f)));
}

// Runs `main` on a fresh io_context until it finishes and returns its value;
// SIGTERM/SIGINT set `shutdown` (when given) instead of killing the process.
// Rethrows main's exception.
int run_main(std::function<awaitable<int>(Event& shutdown)> main, bool handle_signals);

}  // namespace quenlo::async
