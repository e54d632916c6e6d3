// bench_dispatch [RUNS] [REPEATS]: wall and CPU time the dispatcher spends per
// operation run (fetch, claim, heartbeat start/stop, complete, audit line) for
// one cycle over RUNS pending runs (default 1000). The platform stand-in runs
// as its own process, so this process's CPU time is the agent's alone. The
// browser steps are left out (a session that does nothing), the thread hops
// the cycle makes for them are not.
#include "common/async.h"  // first: see actions/http_client.h
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "actions/dispatcher.h"
#include "automation/operation.h"
#include "common/config.h"

namespace fs = std::filesystem;
using namespace quenlo;
using nlohmann::json;

namespace {

// Lets the dispatcher run its full cycle without Chromium. Both driver and manager come back as
// null, so an operation run under it must not touch its browser; noop below never does.
class NoBrowser final : public actions::RunBrowser {
 public:
  browser::WebDriver* initialize(const std::string&, const fs::path&) override { return nullptr; }
  void cleanup_stale_overlay() override {}
  void navigate_and_wait(const std::string&) override {}
  std::optional<std::string> check_auth(browser::WebDriver*, const std::string&) override { return std::nullopt; }
  void set_interaction_lock(bool) override {}
  void capture_screenshot(const std::string&) override {}
  void shutdown() override {}
  browser::BrowserManager* manager() override { return nullptr; }
};

// Registered as bench_noop, the type main gives each pending run. It ignores its arguments and
// finishes without suspending, so it adds almost nothing to the measured time.
asio::awaitable<automation::WorkflowResult> noop(const automation::WorkflowContext&,
                                                 std::optional<nlohmann::ordered_json>) {
  automation::WorkflowResult r;
  r.success = true;
  r.output = {{"done", true}};
  co_return r;
}

// Owns the child process: the destructor asks it to stop, then reaps it before the next repeat
// starts. The pid > 0 test matters because kill(-1) would signal every process this user may
// signal.
struct Stub {
  pid_t pid = -1;
  std::string url;
  ~Stub() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// Returns once the child has printed its first line, which serves both as the ready signal and as
// the source of the address.
void start_stub(Stub& stub, const fs::path& runs_file) {
  int out[2];
  if (::pipe(out) != 0) std::exit(1);
  stub.pid = ::fork();
  if (stub.pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::execl(QUENLO_PLATFORM_STUB, QUENLO_PLATFORM_STUB, "--runs", runs_file.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  FILE* f = ::fdopen(out[0], "r");
  char line[256] = {};
  // The parent closed its write end above, so a child that dies before printing gives end of file
  // here instead of a wait without end.
  if (!std::fgets(line, sizeof line, f)) std::exit(1);
  std::fclose(f);
  std::string l(line);
  stub.url = l.substr(l.find("http://"));
  while (!stub.url.empty() && (stub.url.back() == '\n' || stub.url.back() == '\r')) stub.url.pop_back();
}

// Sums all threads of this process, so work on worker threads counts and CPU time can exceed wall
// time.
double cpu_seconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int repeats = argc > 2 ? std::atoi(argv[2]) : 3;
  const fs::path home = fs::temp_directory_path() / ("quenlo-bench-dispatch-" + std::to_string(::getpid()));
  fs::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  config::init_config();
  config::cfg().HEARTBEAT_INTERVAL_SECONDS = 30;
  config::cfg().INTEGRATION_LOGIN_URLS.clear();
  automation::register_operation(automation::Operation("bench_noop", noop));

  json list = json::array();
  for (int i = 0; i < runs; ++i)
    list.push_back({{"id", "run-" + std::to_string(i)}, {"operation_type", "bench_noop"}, {"connection_id", "c1"},
                    {"params", {{"email", "user" + std::to_string(i) + "@example.test"}}}});
  const fs::path runs_file = home / "runs.json";
  // The unnamed stream closes at the end of this statement, so the file is complete before a child
  // opens it.
  std::ofstream(runs_file) << list.dump();

  std::printf("dispatcher cycle over %d runs, %d repeats (stand-in in its own process)\n", runs, repeats);
  double best_wall = 1e9, best_cpu = 1e9;
  for (int r = 0; r < repeats; ++r) {
    // Each repeat gets a new child holding the full list of runs; it is stopped at the end of the
    // loop body.
    Stub stub;
    start_stub(stub, runs_file);
    // Console lines of the cycle go to /dev/null while it is measured.
    std::fflush(stdout);
    // Keeps the real stdout for the results. Text still buffered had to be flushed first, or it
    // would have gone to /dev/null.
    int saved = ::dup(1);
    FILE* devnull = std::fopen("/dev/null", "w");
    ::dup2(::fileno(devnull), 1);
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = cpu_seconds();
    // Lives outside the coroutine, which fills it by reference; it is read after run_main has
    // returned.
    json summary;
    async::run_main(
        [&](async::Event&) -> asio::awaitable<int> {
          actions::QuenloPlatformClient api(co_await asio::this_coro::executor, stub.url, "bench-key", "w");
          actions::DispatchOptions o;
          o.make_browser = [] { return std::make_unique<NoBrowser>(); };
          auto s = co_await actions::process_pending_operations(api, json::object(), o);
          summary = s;
          co_await api.aclose();
          co_return 0;
        },
        false);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = cpu_seconds() - c0;
    // Empties the cycle's buffered lines into /dev/null; after the switch back they would mix with
    // the results.
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    std::fclose(devnull);
    std::printf("  repeat %d: completed %d of %d, wall %.3f ms/run, cpu %.3f ms/run\n", r + 1,
                summary.value("completed", 0), runs, wall * 1000 / runs, cpu * 1000 / runs);
    // The two minima are kept apart, so they may come from different repeats.
    best_wall = std::min(best_wall, wall);
    best_cpu = std::min(best_cpu, cpu);
    // Lets every repeat append to a new audit log rather than a growing one.
    fs::remove(config::cfg().LOGS_DIR / "audit.log");
  }
  std::printf("best: wall %.3f ms/run, cpu %.3f ms/run (target: under 2 ms/run)\n", best_wall * 1000 / runs,
              best_cpu * 1000 / runs);
  fs::remove_all(home);
  return 0;
}
