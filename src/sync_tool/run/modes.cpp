// The one-shot run and the overdue run, and the signal watch they run under.
#include "sync_tool/run/run.h"  // first: it brings Asio in before any standard header

#include <chrono>
#include <csignal>
#include <exception>

#include "common/config.h"
#include "common/report.h"
#include "common/text.h"
#include "sync_tool/core/exit.h"
#include "sync_tool/core/guard.h"
#include "sync_tool/core/overdue.h"
#include "sync_tool/core/registry.h"
#include "sync_tool/core/settings.h"

namespace quenlo::sync_tool {

namespace {

bool workspace_missing() {
  if (!config::cfg().WORKSPACE_ID.empty()) return false;
  report::line("ERROR: QUENLO_WORKSPACE_ID not set. Run 'quenlo-sync setup'.");
  return true;
}

double seconds_since(const TimePoint& t, const TimePoint& now) {
  return std::chrono::duration<double>(now - t).count();
}

long long interval_seconds() { return static_cast<long long>(config::cfg().SYNC_INTERVAL_SECONDS); }

// Runs the body through run_blocking, so this executor stays free to receive signals meanwhile.
// Both pointers must stay valid until the coroutine ends; run_interruptible holds their targets
// for the length of run_main.
asio::awaitable<int> interruptible_main(const std::function<void(CycleInterrupt&)>* body, CycleInterrupt* interrupt) {
  auto ex = co_await asio::this_coro::executor;
  asio::signal_set signals(ex, SIGINT, SIGTERM);
  std::function<void(const std::error_code&, int)> on_signal = [&](const std::error_code& ec, int) {
    if (ec) return;
    interrupt->request();
    // One async_wait delivers one signal. Waiting again lets a second Ctrl+C call request() once
    // more, which matters when the first came before the browser group was known and so only set
    // the flag.
    signals.async_wait(on_signal);
  };
  signals.async_wait(on_signal);
  std::exception_ptr error;
  try {
    auto job = [body, interrupt] { (*body)(*interrupt); };
    co_await async::run_blocking(std::move(job));
  } catch (...) {
    // Held back so that the signal watch is cancelled first and a stop request can take
    // precedence. It need not be a failure: run_once throws CommandExit on success too.
    error = std::current_exception();
  }
  std::error_code ignored;
  // The pending wait then completes with an error code, on which the handler returns without
  // waiting again.
  signals.cancel(ignored);
  // A stop request wins over the status the interrupted run set.
  if (interrupt->requested()) throw CycleInterrupted();
  if (error) std::rethrow_exception(error);
  co_return 0;
}

}  // namespace

void run_interruptible(const std::function<void(CycleInterrupt&)>& body) {
  CycleInterrupt interrupt;
  async::run_main([&](async::Event&) { return interruptible_main(&body, &interrupt); }, false);
}

// Does not return normally: the outcome is thrown as CommandExit, with 0 for success and 1 for a
// failed cycle or a missing workspace id.
void run_once(const std::optional<std::string>& app_filter, CycleInterrupt* interrupt) {
  if (workspace_missing()) throw CommandExit{1};
  _ensure_dirs();
  const bool success = run_sync(app_filter, interrupt);
  throw CommandExit{success ? 0 : 1};
}

void run_if_needed(const std::optional<std::string>& app_filter, CycleInterrupt* interrupt) {
  if (workspace_missing()) throw CommandExit{1};
  _ensure_dirs();
  const std::vector<std::string> configured_apps = app_filter && !app_filter->empty()
                                                       ? std::vector<std::string>{ascii_lower(*app_filter)}
                                                       : get_configured_sync_apps();

  if (!_is_sync_overdue(configured_apps)) {
    const auto oldest = _last_successful_sync_time(configured_apps);
    const long long age_s =
        oldest ? static_cast<long long>(seconds_since(*oldest, std::chrono::system_clock::now())) : 0;
    report::line("Sync not needed — oldest per-app success was " + _format_interval(age_s) + " ago (interval: " +
                 _format_interval(interval_seconds()) + ").");
    throw CommandExit{0};
  }

  // Read once, so every app is judged against the same instant.
  const TimePoint now = std::chrono::system_clock::now();
  std::vector<std::string> overdue;
  // An app with no recorded success is overdue at once. The comparison is strict: with an interval
  // of 3600, an age of exactly 3600 s is not yet overdue, 3601 s is.
  for (const auto& [key, last] : _per_app_last_success(configured_apps))
    if (!last || seconds_since(*last, now) > config::cfg().SYNC_INTERVAL_SECONDS) overdue.push_back(key);

  std::string names;
  for (size_t i = 0; i < overdue.size(); ++i) names += (i ? ", " : "") + overdue[i];
  report::line("Sync is overdue for: " + (names.empty() ? std::string("all apps") : names) + " — running now.");

  bool all_ok = true;
  for (const auto& key : overdue) {
    // Each run_sync below is a cycle of its own, with its own lock and browser, so a stop is also
    // checked between them.
    if (interrupt && interrupt->requested()) throw CycleInterrupted();
    report::line("\nRunning sync for overdue app: " + key);
    // A failure only changes the exit status; the remaining overdue apps still run.
    if (!run_sync(key, interrupt)) all_ok = false;
  }
  throw CommandExit{all_ok ? 0 : 1};
}

}  // namespace quenlo::sync_tool
