/*
 * Builds events, cancellable tasks, a two-way race and the main loop on asio coroutines. An Event
 * wakes its coroutines by cancelling their timers, and a count of set() calls tells such a wake-up
 * from a real cancellation. A Task announces its end through an Event, and race() runs two Tasks
 * that share one more. Events and Tasks hold plain unlocked state and belong to the loop thread,
 * while the count of blocking calls is shared with the workers under a mutex. run_main() waits for
 * that count to reach zero before its io_context is destroyed.
 */
#include "common/async.h"

#include <algorithm>
#include <csignal>
#include <limits>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace quenlo::async {

namespace {

constexpr double kInfinite = std::numeric_limits<double>::infinity();

// Clamps to what a steady_timer can hold; NaN and negatives mean "now".
std::chrono::steady_clock::duration to_duration(Seconds d) {
  // A hundred years is about 3.15e18 ns, below the 9.22e18 limit of a signed 64-bit nanosecond
  // count, so the cast cannot overflow there.
  constexpr double kMax = 100.0 * 365 * 24 * 3600;
  double s = d.count();
  // Written as a negation because every comparison with NaN is false; `s <= 0` would let NaN
  // through.
  if (!(s > 0)) return std::chrono::steady_clock::duration::zero();
  s = std::min(s, kMax);
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(Seconds(s));
}

[[noreturn]] void throw_aborted() { throw asio::system_error(asio::error::operation_aborted); }

}  // namespace

// ---- Event -----------------------------------------------------------------

Event::Event(asio::any_io_executor ex) : ex_(std::move(ex)) {}

void Event::set() {
  set_ = true;
  ++sets_;
  // cancel() only queues the completions, so no waiter resumes and erases its list entry during
  // this loop.
  for (auto* t : waiters_) t->cancel();
}

void Event::clear() { set_ = false; }

awaitable<void> Event::wait() {
  if (set_) co_return;
  // Only cancellation ends an unbounded wait without the event. (The result
  // goes through a local: g++ 12 miscompiles co_await inside an if condition.)
  const bool woke = co_await wait_for(Seconds(kInfinite));
  if (!woke) throw_aborted();
}

awaitable<bool> Event::wait_for(Seconds timeout) {
  if (set_) co_return true;
  asio::steady_timer timer(ex_);
  if (timeout.count() == kInfinite)
    timer.expires_at(std::chrono::steady_clock::time_point::max());
  else
    timer.expires_after(to_duration(timeout));

  // set() cancels every registered timer; a timer cancelled without a set()
  // in between means the waiting coroutine itself was cancelled.
  struct Registration {
    // The list points at a timer inside the coroutine frame. Being declared after the timer, the
    // registration is destroyed first, on every way out, so set() never meets a dangling pointer.
    std::list<asio::steady_timer*>& list;
    std::list<asio::steady_timer*>::iterator it;
    ~Registration() { list.erase(it); }
  } reg{waiters_, waiters_.insert(waiters_.end(), &timer)};
  // If this reads 3 and set() then clear() run before the coroutine resumes, set_ is false again
  // but sets_ is 4, and the wait still returns true.
  const unsigned long sets_before = sets_;

  std::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // Tested before the abort check, because a wake-up by set() also arrives as operation_aborted.
  if (set_ || sets_ != sets_before) co_return true;
  if (ec == asio::error::operation_aborted) throw_aborted();
  co_return false;
}

// ---- sleep -----------------------------------------------------------------

awaitable<void> sleep_for(Seconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  if (d.count() == kInfinite)
    timer.expires_at(std::chrono::steady_clock::time_point::max());
  else
    timer.expires_after(to_duration(d));
  co_await timer.async_wait(asio::use_awaitable);
}

bool is_cancellation(const std::exception_ptr& e) {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const std::system_error& err) {
    return err.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

// ---- Task ------------------------------------------------------------------

struct Task::State {
  explicit State(asio::any_io_executor ex) : finished(std::move(ex)) {}
  asio::cancellation_signal signal;
  Event finished;
  bool done = false;
  // Remembers a cancel() that comes before the body has begun; task_body checks it first.
  bool cancel_requested = false;
  std::exception_ptr error;
};

namespace {

// `keep` owns the State that `cancel_requested` points into, so the pointer stays valid even if
// the Task handle is dropped. Dropping the handle does not cancel the body.
awaitable<void> task_body(std::shared_ptr<void> keep, bool* cancel_requested, awaitable<void> body) {
  (void)keep;
  if (*cancel_requested) throw_aborted();
  co_await std::move(body);
}

}  // namespace

Task Task::start(asio::any_io_executor ex, awaitable<void> body) {
  Task task;
  task.state_ = std::make_shared<State>(ex);
  auto st = task.state_;
  asio::co_spawn(ex, task_body(st, &st->cancel_requested, std::move(body)),
                 asio::bind_cancellation_slot(st->signal.slot(), [st](std::exception_ptr e) {
                   // The outcome is stored before the event is set, so a resumed join() finds it
                   // complete.
                   st->done = true;
                   st->error = std::move(e);
                   st->finished.set();
                 }));
  return task;
}

void Task::cancel() {
  if (!state_ || state_->done) return;
  state_->cancel_requested = true;
  // Terminal is the cancellation type that co_spawn coroutines react to by default. This only
  // requests the end; join() waits for it.
  state_->signal.emit(asio::cancellation_type::terminal);
}

bool Task::done() const { return state_ && state_->done; }

awaitable<void> Task::join() {
  if (!state_) co_return;
  // The local copy keeps the State alive across the wait. The error stays stored, so each further
  // join() rethrows it.
  auto st = state_;
  if (!st->done) co_await st->finished.wait();
  if (st->error) std::rethrow_exception(st->error);
}

// ---- race ------------------------------------------------------------------

namespace {

awaitable<void> set_when_done(awaitable<void> body, Event& done) {
  struct SetOnExit {
    Event& e;
    ~SetOnExit() { e.set(); }
  } on_exit{done};
  co_await std::move(body);
}

// Waits until `task` has ended, whatever happens to our own wait; its own
// outcome is not rethrown. Returns the cancellation of our wait, if any.
awaitable<std::exception_ptr> join_quietly(Task& task) {
  std::exception_ptr own_cancel;
  while (true) {
    try {
      co_await task.join();
    } catch (...) {
      // With the task still running, the exception can only come from our own wait; otherwise it
      // may be the task's outcome, which is dropped.
      if (!task.done()) own_cancel = std::current_exception();
    }
    if (task.done()) co_return own_cancel;
    // Without the reset, the next co_await would throw at once and the loop would spin instead of
    // waiting.
    co_await asio::this_coro::reset_cancellation_state();
  }
}

}  // namespace

awaitable<std::size_t> race(awaitable<void> a, awaitable<void> b) {
  auto ex = co_await asio::this_coro::executor;
  Event first_done(ex);
  Task tasks[2] = {Task::start(ex, set_when_done(std::move(a), first_done)),
                   Task::start(ex, set_when_done(std::move(b), first_done))};

  std::exception_ptr cancelled;
  try {
    co_await first_done.wait();
  } catch (...) {
    cancelled = std::current_exception();
  }
  if (cancelled) co_await asio::this_coro::reset_cancellation_state();

  // If both have ended by now, `a` is reported as the winner.
  const std::size_t winner = tasks[0].done() ? 0 : 1;
  for (auto& t : tasks) t.cancel();
  // Both tasks hold a reference to first_done in this frame, so neither may outlive it, even when
  // the race is cancelled.
  for (auto& t : tasks) {
    std::exception_ptr own = co_await join_quietly(t);
    if (own && !cancelled) cancelled = own;
  }
  if (cancelled) std::rethrow_exception(cancelled);
  co_await tasks[winner].join();  // rethrows the winner's exception
  co_return winner;
}

// ---- worker pool -----------------------------------------------------------

namespace detail {
asio::thread_pool& worker_pool() {
  // Browser calls block for long; a few threads keep one slow call from
  // queueing the others behind it.
  static asio::thread_pool pool(std::max(4u, std::thread::hardware_concurrency()));
  return pool;
}

namespace {
std::mutex blocking_mu;
std::condition_variable blocking_cv;
long blocking_count = 0;
}  // namespace

void blocking_started() {
  std::lock_guard lock(blocking_mu);
  // initiate_blocking calls this before it posts the job, so jobs still queued in the pool count
  // too.
  ++blocking_count;
}

void blocking_finished() {
  std::lock_guard lock(blocking_mu);
  if (--blocking_count == 0) blocking_cv.notify_all();
}

void wait_for_blocking_calls() {
  std::unique_lock lock(blocking_mu);
  blocking_cv.wait(lock, [] { return blocking_count == 0; });
}
}  // namespace detail

// ---- run_main --------------------------------------------------------------

int run_main(std::function<awaitable<int>(Event& shutdown)> main, bool handle_signals) {
  asio::io_context ctx;
  Event shutdown(ctx.get_executor());
  std::optional<asio::signal_set> signals;
  // Every signal (not only the first) sets the event again.
  std::function<void(const std::error_code&, int)> on_signal = [&](const std::error_code& ec, int) {
    // Cancelling the signal set also lands here, with an error; returning leaves the wait unarmed.
    if (ec) return;
    shutdown.set();
    signals->async_wait(on_signal);
  };
  if (handle_signals) {
    signals.emplace(ctx, SIGTERM, SIGINT);
    signals->async_wait(on_signal);
  }

  int result = 0;
  std::exception_ptr error;
  asio::co_spawn(ctx, main(shutdown), [&](std::exception_ptr e, int r) {
    error = std::move(e);
    result = r;
    if (signals) {
      std::error_code ignored;
      signals->cancel(ignored);
    }
    // Tasks the command left running end with it.
    ctx.stop();
  });
  ctx.run();
  // A worker may still post its result to ctx, which must exist for that although the stopped loop
  // no longer runs it. A blocking call that never returns holds up the exit here.
  detail::wait_for_blocking_calls();
  if (error) std::rethrow_exception(error);
  return result;
}

}  // namespace quenlo::async
