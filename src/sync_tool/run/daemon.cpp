// "daemon": sync cycles on a worker thread, with a sleep between them that a
// shutdown signal ends at once.
#include "sync_tool/run/run.h"  // first: it brings Asio in before any standard header

#include <csignal>
#include <exception>
#include <filesystem>

#include "common/config.h"
#include "common/daemon.h"
#include "common/report.h"
#include "sync_tool/core/exit.h"
#include "sync_tool/core/guard.h"
#include "sync_tool/core/registry.h"

namespace quenlo::sync_tool {

namespace {

// Owns the PID file from acquisition on, so every crash-free exit removes it.
class PidFileOwner {
 public:
  explicit PidFileOwner(std::filesystem::path path) : path_(std::move(path)) {}
  ~PidFileOwner() { daemon::release_pid_file(path_); }

 private:
  std::filesystem::path path_;
};

long long whole_seconds(double s) { return static_cast<long long>(s); }

bool run_one_cycle() {
  try {
    return run_sync();
  } catch (const std::exception& e) {
    report::line(std::string("Sync cycle error: ") + e.what());
    return false;
  }
}

}  // namespace

asio::awaitable<void> run_daemon() {
  const auto& c = config::cfg();
  if (c.WORKSPACE_ID.empty()) {
    report::line("ERROR: QUENLO_WORKSPACE_ID not set. Run 'quenlo-sync setup'.");
    throw CommandExit{1};
  }
  auto ex = co_await asio::this_coro::executor;
  // Signals are caught from before the PID file is taken, so no stop request
  // ends the process between acquisition and its release.
  async::Event shutdown_event(ex);
  asio::signal_set signals(ex, SIGTERM, SIGINT);
  std::function<void(const std::error_code&, int)> _handle_sigterm = [&](const std::error_code& ec, int) {
    if (ec) return;
    report::line("\nReceived shutdown signal, stopping daemon...");
    shutdown_event.set();
    signals.async_wait(_handle_sigterm);
  };
  signals.async_wait(_handle_sigterm);

  const auto pid_path = PID_FILE_PATH();
  if (!daemon::acquire_pid_file(pid_path)) {
    std::error_code ignored;
    signals.cancel(ignored);
    throw CommandExit{1};
  }
  std::exception_ptr failure;
  {
    PidFileOwner pid_owner(pid_path);
    try {
      _ensure_dirs();
      const std::string interval_label = _format_interval(whole_seconds(c.SYNC_INTERVAL_SECONDS));
      const std::string retry_label = _format_interval(whole_seconds(c.SYNC_RETRY_INTERVAL_SECONDS));
      report::line("Sync daemon started (interval: " + interval_label + ", retry: " + retry_label +
                   "). Press Ctrl+C to stop.");
      long long cycle = 0;
      while (!shutdown_event.is_set()) {
        ++cycle;
        report::line("\n-- sync cycle " + std::to_string(cycle) + " --");
        // The cycle runs to its end; a signal meanwhile only sets the event.
        const bool success = co_await async::run_blocking(&run_one_cycle);
        double sleep_time = c.SYNC_INTERVAL_SECONDS;
        if (!success) {
          sleep_time = c.SYNC_RETRY_INTERVAL_SECONDS;
          report::line("Sync failed — retrying in " + retry_label + " instead of " + interval_label);
        }
        report::line("Sleeping " + _format_interval(whole_seconds(sleep_time)) + " until next sync...");
        co_await shutdown_event.wait_for(async::Seconds(sleep_time));
      }
      report::line("Daemon stopped.");
    } catch (...) {
      failure = std::current_exception();
    }
  }
  std::error_code ignored;
  signals.cancel(ignored);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace quenlo::sync_tool
