/*
 * Exercises the coroutine helpers: tasks that can be cancelled and joined, races, events, blocking
 * calls handed to another thread, and a main runner that turns signals into a shutdown event. Most
 * tests pass a captureless coroutine lambda to run_loop, which drives one io_context on the
 * calling thread until no work is left. Small named coroutines run as tasks and report through
 * references into the test's frame, so they must have ended before that frame goes. A zero sleep
 * gives a new task its turn on the loop. Hour-long sleeps stand for work that ends only by
 * cancellation, so a lost cancel shows up as a hang.
 */
#include "common/async.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/clock.h"

namespace quenlo::async {
namespace {

// Far longer than a test run may take: no test that passes waits this long.
constexpr double kHour = 3600;

// Coroutines are free functions here: a capturing lambda coroutine would
// outlive its closure object. Results of co_await go through locals before
// they are checked: g++ 12 miscompiles co_await inside an if condition, which
// is what the EXPECT macros expand to.

// Runs `body` to completion on a fresh loop and rethrows what it threw.
void run_loop(awaitable<void> (*body)(asio::any_io_executor)) {
  asio::io_context ctx;
  std::exception_ptr err;
  asio::co_spawn(ctx, body(ctx.get_executor()), [&](std::exception_ptr e) { err = e; });
  // Returns only when the loop has no work left. A task still in an hour-long sleep would hold it
  // here, so the tests cancel or finish what they start. The handler may refer to err because
  // run() ends before err goes out of scope.
  ctx.run();
  if (err) std::rethrow_exception(err);
}

// The mark is set only when the sleep ends normally. Cancellation throws out of sleep_for and
// skips the assignment.
awaitable<void> sleep_then_mark(double secs, bool& mark) {
  co_await sleep_for(Seconds(secs));
  mark = true;
}

awaitable<void> mark_then_sleep(bool& mark) {
  mark = true;
  co_await sleep_for(Seconds(kHour));
}

// Swallowing the exception makes the coroutine end normally, so a join on it reports no error. The
// flag is then the only trace of the cancellation.
awaitable<void> sleep_catching_cancellation(bool& cleaned) {
  try {
    co_await sleep_for(Seconds(kHour));
  } catch (const std::system_error&) {
    cleaned = true;  // a heartbeat loop ends quietly like this
  }
}

// The zero sleep makes it suspend once, so the value comes from a later turn of the loop.
awaitable<void> set_value_later(int& value) {
  co_await sleep_for(Seconds(0));
  value = 42;
}

awaitable<void> fail_later() {
  co_await sleep_for(Seconds(0));
  throw std::runtime_error("boom");
}

// The plain int needs no lock, since the waiters all run on the one loop thread.
awaitable<void> wait_and_count(Event& ev, int& woken) {
  co_await ev.wait();
  ++woken;
}

// The result is written only if wait_for returns. A cancelled wait throws and leaves the caller's
// value as it was.
awaitable<void> wait_bounded(Event& ev, bool& result) { result = co_await ev.wait_for(Seconds(kHour)); }

awaitable<void> beat(std::atomic<int>& beats, std::promise<void>& ticked) {
  for (;;) {
    co_await sleep_for(Seconds(0.001));
    // Tests for exactly 3, not for 3 or more, because a second set_value on the same promise
    // throws. The loop itself has no exit and ends by the exception that cancellation raises in
    // sleep_for.
    if (++beats == 3) ticked.set_value();
  }
}

awaitable<void> block_then_continue(std::shared_future<void> release, std::atomic<bool>& call_finished,
                                    bool& after_call) {
  // The job holds its own copy of the shared future but only a reference to the flag, which is
  // atomic because another thread writes it. The flag must therefore outlive the blocking call.
  auto job = [release, &call_finished] {
    release.wait();
    call_finished = true;
  };
  co_await run_blocking(std::move(job));
  // One more suspension point: a cancellation still pending after the blocking call surfaces here,
  // before after_call can be set.
  co_await sleep_for(Seconds(0));
  after_call = true;
}

// Awaits `t` and returns what it threw (null when it ended normally).
awaitable<std::exception_ptr> join_error(Task& t) {
  try {
    co_await t.join();
  } catch (...) {
    // The exception_ptr keeps the exception alive after the handler ends, so callers can test or
    // rethrow it later.
    co_return std::current_exception();
  }
  co_return nullptr;
}

// At namespace scope because run_loop takes a plain function pointer, so the test's lambda cannot
// capture a local that is read after the loop. The test resets it first.
bool g_reached_end = false;
bool g_started = false;

TEST(TaskTest, CancelThenAwaitEndsASleepingTaskWithCancellation) {
  g_reached_end = false;
  run_loop([](asio::any_io_executor ex) -> awaitable<void> {
    Task t = Task::start(ex, sleep_then_mark(kHour, g_reached_end));
    co_await sleep_for(Seconds(0));  // let it reach its sleep
    EXPECT_FALSE(t.done());
    t.cancel();
    auto seen = co_await join_error(t);
    EXPECT_TRUE(is_cancellation(seen));
    EXPECT_TRUE(t.done());
    // Joined again: the same outcome.
    auto again = co_await join_error(t);
    EXPECT_TRUE(is_cancellation(again));
  });
  // Checked once the loop has run dry, so a sleep that went on after the cancel would be noticed
  // too.
  EXPECT_FALSE(g_reached_end);
}

TEST(TaskTest, CancelBeforeTheTaskRanStillCancelsIt) {
  g_started = false;
  run_loop([](asio::any_io_executor ex) -> awaitable<void> {
    Task t = Task::start(ex, mark_then_sleep(g_started));
    // No co_await lies between start and cancel, so the loop has had no turn in between. If such
    // an early request were dropped, the join would last an hour.
    t.cancel();
    auto seen = co_await join_error(t);
    EXPECT_TRUE(is_cancellation(seen));
  });
}

TEST(TaskTest, TaskMayCatchCancellationAndCleanUp) {
  run_loop([](asio::any_io_executor ex) -> awaitable<void> {
    bool cleaned = false;
    Task t = Task::start(ex, sleep_catching_cancellation(cleaned));
    // Lets the task get inside its try block first. Cancelled before that, it could not catch
    // anything and cleaned would stay false.
    co_await sleep_for(Seconds(0));
    t.cancel();
    auto seen = co_await join_error(t);
    EXPECT_EQ(seen, nullptr);  // the task handled it
    EXPECT_TRUE(cleaned);
  });
}

TEST(TaskTest, JoinReturnsResultOrRethrowsTheTasksError) {
  run_loop([](asio::any_io_executor ex) -> awaitable<void> {
    int value = 0;
    Task ok = Task::start(ex, set_value_later(value));
    co_await ok.join();
    EXPECT_EQ(value, 42);
    ok.cancel();  // cancelling a finished task changes nothing
    co_await ok.join();

    Task bad = Task::start(ex, fail_later());
    // Joined twice, as the stored error must survive the first join and come out again.
    for (int i = 0; i < 2; ++i) {
      auto err = co_await join_error(bad);
      EXPECT_THROW(std::rethrow_exception(err), std::runtime_error);
      EXPECT_FALSE(is_cancellation(err));
    }
    // A default-constructed Task stands for no work: it tests false and its join returns normally.
    Task empty;
    EXPECT_FALSE(empty);
    co_await empty.join();  // nothing to await
  });
}

// Races `a` against `b` and returns the winner's index, or -1 with what it threw.
awaitable<std::pair<int, std::exception_ptr>> race_outcome(awaitable<void> a, awaitable<void> b) {
  try {
    const std::size_t i = co_await race(std::move(a), std::move(b));
    co_return std::pair<int, std::exception_ptr>(static_cast<int>(i), nullptr);
  } catch (...) {
    // -1 is no valid index, so callers can tell a race that threw from one won by either branch.
    co_return std::pair<int, std::exception_ptr>(-1, std::current_exception());
  }
}

TEST(RaceTest, FirstToEndWinsEitherWayAndTheOtherIsCancelled) {
  run_loop([](asio::any_io_executor) -> awaitable<void> {
    // The one that throws first ends the race at once, though the other
    // would run for an hour (Asio's || would wait for it).
    bool cleaned = false;
    auto thrown = co_await race_outcome(fail_later(), sleep_catching_cancellation(cleaned));
    // The other branch swallows its cancellation, so the error can come only from fail_later.
    EXPECT_EQ(thrown.first, -1);
    EXPECT_THROW(std::rethrow_exception(thrown.second), std::runtime_error);
    EXPECT_TRUE(cleaned);  // the loser was cancelled and has ended

    bool late = false, early = false;
    auto second = co_await race_outcome(sleep_then_mark(kHour, late), sleep_then_mark(0, early));
    // Index 1 is the second argument. The loser here ends with a cancellation error, which must
    // not come out of the race in place of the winner's index.
    EXPECT_EQ(second.first, 1);
    EXPECT_TRUE(early);
    EXPECT_FALSE(late);

    // Still true from the first round, so without this reset the last check would pass whatever
    // the race did.
    cleaned = false;
    auto first = co_await race_outcome(sleep_then_mark(0, early), sleep_catching_cancellation(cleaned));
    EXPECT_EQ(first.first, 0);
    EXPECT_EQ(first.second, nullptr);
    EXPECT_TRUE(cleaned);
  });
}

awaitable<void> race_two_sleeps(bool& a_cleaned, bool& b_cleaned) {
  co_await race(sleep_catching_cancellation(a_cleaned), sleep_catching_cancellation(b_cleaned));
}

TEST(RaceTest, CancellingTheRaceCancelsBothBranches) {
  run_loop([](asio::any_io_executor ex) -> awaitable<void> {
    bool a = false, b = false;
    Task t = Task::start(ex, race_two_sleeps(a, b));
    // Longer than a zero sleep, to give the race time to start both branches and let them get
    // inside their try blocks.
    co_await sleep_for(Seconds(0.01));
    t.cancel();
    auto seen = co_await join_error(t);
    // Both branches swallow the cancellation and end normally, yet the race as a whole must still
    // report it instead of naming a winner.
    EXPECT_TRUE(is_cancellation(seen));
    EXPECT_TRUE(a);
    EXPECT_TRUE(b);
  });
}

TEST(EventTest, SetWakesEveryWaiterAndWaitForTimesOut) {
  run_loop([](asio::any_io_executor ex) -> awaitable<void> {
    Event ev(ex);
    int woken = 0;
    std::vector<Task> waiters;
    for (int i = 0; i < 3; ++i) waiters.push_back(Task::start(ex, wait_and_count(ev, woken)));
    bool timed = false;
    Task bounded = Task::start(ex, wait_bounded(ev, timed));
    co_await sleep_for(Seconds(0));
    EXPECT_EQ(woken, 0);
    const bool early = co_await ev.wait_for(Seconds(0.001));
    EXPECT_FALSE(early);  // nobody set it yet

    ev.set();
    // No co_await separates set from clear, so no waiter has run in between. They must be released
    // by set() itself: one that looked at the flag again on waking would go back to waiting.
    ev.clear();  // set then cleared at once: the waiters still saw it
    for (auto& w : waiters) co_await w.join();
    co_await bounded.join();
    EXPECT_EQ(woken, 3);
    EXPECT_TRUE(timed);
    ev.set();
    const bool now = co_await ev.wait_for(Seconds(kHour));
    EXPECT_TRUE(now);  // already set: at once
    co_await ev.wait();
    ev.clear();
    EXPECT_FALSE(ev.is_set());
  });
}

TEST(EventTest, CancelledWaiterSeesCancellationNotTheEvent) {
  run_loop([](asio::any_io_executor ex) -> awaitable<void> {
    Event ev(ex);
    bool result = true;
    Task t = Task::start(ex, wait_bounded(ev, result));
    co_await sleep_for(Seconds(0));
    t.cancel();
    auto seen = co_await join_error(t);
    // A cancelled wait_for has to throw. Returning false would make it look like a timeout.
    EXPECT_TRUE(is_cancellation(seen));
    EXPECT_FALSE(ev.is_set());
  });
}

TEST(RunBlockingTest, ReturnsValueAndRethrows) {
  run_loop([](asio::any_io_executor) -> awaitable<void> {
    auto tid = co_await run_blocking([] { return std::this_thread::get_id(); });
    EXPECT_NE(tid, std::this_thread::get_id());
    int v = co_await run_blocking([] { return 7; });
    EXPECT_EQ(v, 7);
    std::string s = co_await run_blocking([] { return std::string(1000, 'y'); });
    EXPECT_EQ(s.size(), 1000u);
    // A job that owns its data: named first, then moved in.
    auto owned = std::make_shared<std::string>("payload");
    auto job = [owned] { return *owned + "!"; };
    std::string r = co_await run_blocking(std::move(job));
    EXPECT_EQ(r, "payload!");
    // The job held the second reference. A count of 1 shows that it has been destroyed by the time
    // the await finishes, while 2 would mean that a copy lives on.
    EXPECT_EQ(owned.use_count(), 1);
    bool threw = false;
    try {
      // The return type is spelled out because a body that only throws would be deduced as void.
      // This covers the form with a value, and the logic_error case below the one without.
      co_await run_blocking([]() -> int { throw std::out_of_range("x"); });
    } catch (const std::out_of_range&) {
      threw = true;
    }
    EXPECT_TRUE(threw);
    threw = false;
    try {
      co_await run_blocking([] { throw std::logic_error("y"); });
    } catch (const std::logic_error&) {
      threw = true;
    }
    EXPECT_TRUE(threw);
  });
}

TEST(RunBlockingTest, LoopKeepsServingWhileTheWorkerBlocks) {
  // The blocking call waits until a loop-side "heartbeat" coroutine has
  // ticked three times: it can only return if the loop is not blocked.
  run_loop([](asio::any_io_executor ex) -> awaitable<void> {
    std::promise<void> ticked;
    auto fut = ticked.get_future();
    std::atomic<int> beats{0};
    Task heartbeat = Task::start(ex, beat(beats, ticked));
    int seen = co_await run_blocking([&fut, &beats] {
      fut.wait();
      return beats.load();
    });
    // At least 3, not exactly: the heartbeat may tick again between the third beat and the load.
    EXPECT_GE(seen, 3);
    heartbeat.cancel();
    auto seen_hb = co_await join_error(heartbeat);
    EXPECT_TRUE(is_cancellation(seen_hb));
  });
}

TEST(RunBlockingTest, CancellationTakesEffectAfterTheCallReturns) {
  run_loop([](asio::any_io_executor ex) -> awaitable<void> {
    std::promise<void> release;
    std::atomic<bool> call_finished{false};
    bool after_call = false;
    Task t = Task::start(ex, block_then_continue(release.get_future().share(), call_finished, after_call));
    co_await sleep_for(Seconds(0.001));
    t.cancel();
    // Released only after the cancel, so the request arrives while the job still blocks. The other
    // way round, the task could end before it was cancelled.
    release.set_value();
    auto seen = co_await join_error(t);
    // The join may not finish ahead of the job, which writes through a reference into this frame.
    EXPECT_TRUE(call_finished);
    EXPECT_TRUE(is_cancellation(seen));
    EXPECT_FALSE(after_call);
  });
}

TEST(RunMainTest, SignalWakesTheShutdownSleepInProcess) {
  for (int sig : {SIGTERM, SIGINT}) {
    // The body signals its own process, so run_main must have its handling in place before the
    // body runs: the default action would end the test program. The second round shows that this
    // can be set up again in one process.
    int rc = run_main(
        [sig](Event& shutdown) -> awaitable<int> {
          ::kill(::getpid(), sig);
          bool woke = co_await shutdown.wait_for(Seconds(kHour));
          co_return woke ? 0 : 2;
        },
        true);
    EXPECT_EQ(rc, 0) << "signal " << sig;
  }
}

TEST(RunMainTest, ReturnsValueAndRethrowsMainsError) {
  EXPECT_EQ(run_main([](Event&) -> awaitable<int> { co_return 5; }, false), 5);
  // Without any co_ keyword this lambda is a plain function that throws when called, before an
  // awaitable exists. That error must come through as well.
  EXPECT_THROW(run_main([](Event&) -> awaitable<int> { throw std::runtime_error("x"); }, false),
               std::runtime_error);
}

// A separate process sleeps on its shutdown event; a real SIGTERM or SIGINT
// from outside must end its sleep and let it finish cleanly.
TEST(RunMainTest, SignalFromAnotherProcessWakesTheDaemonSleep) {
  for (int sig : {SIGTERM, SIGINT}) {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child only wires the pipe to its standard output and replaces itself. If that fails,
    // _exit ends it without running the test program's exit handlers, and the closed pipe ends the
    // parent's read loop below.
    if (pid == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::close(out[0]);
      ::close(out[1]);
      ::execl(SIGNAL_CHILD, SIGNAL_CHILD, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    // The parent has closed its own write end by now. Left open, it would keep the reads below
    // from reaching end of file.
    std::string got;
    char buf[64];
    // The signal may go out only after the child has reported its sleep. A read can return part of
    // a line, so the search covers everything gathered so far.
    while (got.find("sleeping\n") == std::string::npos) {
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    ASSERT_NE(got.find("sleeping\n"), std::string::npos);
    ::kill(pid, sig);
    // Reads to end of file before waitpid, so the child cannot get stuck writing to a full pipe
    // while the parent waits for it.
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    ::close(out[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status)) << "signal " << sig << " killed the child";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(got.find("woken by shutdown\n"), std::string::npos) << got;
  }
}

TEST(FakeClockTest, SleepsAdvanceVirtualTimeOnly) {
  FakeClock clock;
  auto t0 = clock.now();
  auto w0 = clock.wall_now();
  clock.sleep(Seconds(90));
  clock.sleep(Seconds(10));
  clock.sleep(Seconds(-5));  // ignored
  // 90 + 10 = 100: the negative sleep neither lowers the total nor turns either clock back.
  EXPECT_DOUBLE_EQ(clock.slept().count(), 100.0);
  EXPECT_NEAR(std::chrono::duration<double>(clock.now() - t0).count(), 100.0, 1e-6);
  EXPECT_NEAR(std::chrono::duration<double>(clock.wall_now() - w0).count(), 100.0, 1e-6);
}

}  // namespace
}  // namespace quenlo::async
