// Test helper: sleeps an hour on the shutdown event of run_main and reports
// how the sleep ended.
#include <cstdio>

#include "common/async.h"

int main() {
  using namespace quenlo::async;
  return run_main(
      [](Event& shutdown) -> awaitable<int> {
        std::printf("sleeping\n");
        std::fflush(stdout);
        bool woke = co_await shutdown.wait_for(Seconds(3600));
        std::printf(woke ? "woken by shutdown\n" : "timed out\n");
        std::fflush(stdout);
        co_return woke ? 0 : 3;
      },
      true);
}
