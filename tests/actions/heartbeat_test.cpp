// The heartbeat loop against the loopback stand-in.
// Must come before any standard header: asio picks its frame allocator from
// what was included before it, and every unit has to pick the same one.
#include "actions/async_test_util.h"
#include <gtest/gtest.h>

#include "actions/platform_client.h"
#include "common/config.h"
#include "common/errors.h"
#include "platform_stub/platform_stub.h"

using namespace quenlo;
using namespace quenlo::actions;
using quenlo::testing::PlatformStub;
using quenlo::testing::ScriptedReply;
using nlohmann::json;

namespace {

// Each test gets a fresh stub holding one run, r1, and a 0.1 s interval so that several beats fit
// in a short test.
struct HeartbeatFixture : ::testing::Test {
  void SetUp() override {
    // The configuration outlives the fixture, so the old value is kept here and put back in
    // TearDown, also for tests that change the interval again.
    saved_interval = config::cfg().HEARTBEAT_INTERVAL_SECONDS;
    config::cfg().HEARTBEAT_INTERVAL_SECONDS = 0.1;
    stub.set_runs(json::array({{{"id", "r1"}}}));
  }
  void TearDown() override { config::cfg().HEARTBEAT_INTERVAL_SECONDS = saved_interval; }
  // Counts the requests the stub received, including those it answered with an error. The run's
  // own heartbeats counter in run_states() goes up only for accepted ones.
  std::size_t beats() { return stub.requests_to("POST", "^/agent-browser/operations/r1/heartbeat$").size(); }

  PlatformStub stub;
  double saved_interval = 0;
};

}  // namespace

TEST_F(HeartbeatFixture, FirstBeatAtOnceThenEveryIntervalUntilStopped) {
  bool returned = false;
  quenlo::testing::run_async_void([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    QuenloPlatformClient api(ex, stub.base_url(), "", "w");
    co_await api.claim_operation(json("r1"));
    async::Event stop(ex);
    auto task = async::Task::start(ex, heartbeat_loop(api, json("r1"), stop));
    while (beats() < 3) co_await async::sleep_for(async::Seconds(0.01));
    // Set without cancelling: the loop returns after its sleep, no further beat.
    stop.set();
    // Read directly after stop.set() with no co_await in between, so a beat sent later would make
    // the comparison after join() fail.
    const auto seen = beats();
    co_await task.join();
    returned = true;
    EXPECT_EQ(beats(), seen);
  });
  EXPECT_TRUE(returned);
  EXPECT_EQ(stub.run_states()["r1"]["heartbeats"], static_cast<int>(beats()));
}

TEST_F(HeartbeatFixture, StopAlreadySetOrCancelledBeforeRunningSendsNothing) {
  for (bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled before it ran" : "event already set");
    // Both passes share the fixture's stub, so the first one's requests must not count in the
    // second.
    stub.clear_requests();
    bool cancelled = false;
    quenlo::testing::run_async_void([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      QuenloPlatformClient api(ex, stub.base_url(), "", "w");
      async::Event stop(ex);
      if (!cancel) stop.set();
      auto task = async::Task::start(ex, heartbeat_loop(api, json("r1"), stop));
      if (cancel) task.cancel();
      try {
        co_await task.join();
      } catch (...) {
        cancelled = async::is_cancellation(std::current_exception());
      }
      // Waits two intervals of 0.1 s, long enough for a wrongly started loop to show a beat.
      co_await async::sleep_for(async::Seconds(0.2));
    });
    EXPECT_EQ(cancelled, cancel);
    EXPECT_EQ(beats(), 0u);
  }
}

TEST_F(HeartbeatFixture, FailuresArePrintedAndSurvived) {
  // The path matches heartbeats only, so the claim below does not use up one of the two 404
  // replies.
  stub.add_reply([] {
    ScriptedReply r;
    r.path = "/heartbeat$";
    r.status = 404;
    r.times = 2;
    return r;
  }());
  ::testing::internal::CaptureStdout();
  quenlo::testing::run_async_void([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    QuenloPlatformClient api(ex, stub.base_url(), "", "w");
    co_await api.claim_operation(json("r1"));
    async::Event stop(ex);
    auto task = async::Task::start(ex, heartbeat_loop(api, json("r1"), stop));
    while (stub.run_states()["r1"]["heartbeats"] < 1) co_await async::sleep_for(async::Seconds(0.01));
    stop.set();
    // The loop may end through the event or through the cancellation. Both are accepted, so join()
    // may return or throw.
    task.cancel();
    try {
      co_await task.join();
    } catch (...) {
      EXPECT_TRUE(async::is_cancellation(std::current_exception()));
    }
  });
  auto lines = quenlo::testing::split_lines(::testing::internal::GetCapturedStdout());
  const std::string expected = "  ! Heartbeat failed: Client error '404 Not Found' for url '" + stub.base_url() +
                               "/agent-browser/operations/r1/heartbeat'";
  // Each refused beat prints one line, because a 404 is not retried within the beat. The third
  // beat succeeds and prints nothing, which gives 2 lines for 3 requests.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], expected);
  EXPECT_EQ(lines[1], expected);
  EXPECT_EQ(beats(), 3u);
}

TEST_F(HeartbeatFixture, CancelDuringSleepEndsAtOnceAndIntervalIsReadEachTime) {
  // Only the immediate first beat can happen during the test, as the second would be an hour away.
  config::cfg().HEARTBEAT_INTERVAL_SECONDS = 3600;
  bool cancelled = false;
  quenlo::testing::run_async_void([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    QuenloPlatformClient api(ex, stub.base_url(), "", "w");
    co_await api.claim_operation(json("r1"));
    async::Event stop(ex);
    auto task = async::Task::start(ex, heartbeat_loop(api, json("r1"), stop));
    while (beats() < 1) co_await async::sleep_for(async::Seconds(0.01));
    // Gives the first beat time to get its reply, so that the cancellation reaches the loop in its
    // sleep and not in the request.
    co_await async::sleep_for(async::Seconds(0.1));
    // An hour's sleep is under way; the shorter interval applies only to the next one.
    config::cfg().HEARTBEAT_INTERVAL_SECONDS = 0.05;
    task.cancel();
    try {
      co_await task.join();
    } catch (...) {
      cancelled = async::is_cancellation(std::current_exception());
    }
  });
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(beats(), 1u);
}

// The io_context is never run and the result never awaited, so the exception has to come from the
// call itself, not from a started coroutine.
TEST(Heartbeat, NonTextRunIdIsRefusedWhenCalled) {
  asio::io_context io;
  QuenloPlatformClient api(io.get_executor(), "http://127.0.0.1:9", "", "w");
  async::Event stop(io.get_executor());
  EXPECT_THROW((void)heartbeat_loop(api, json(7), stop), TypeError);
}
