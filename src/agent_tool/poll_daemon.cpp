// "daemon": the foreground poll loop with an adaptive delay between cycles.
#include "agent_tool/agent_tool.h"  // first: it brings Asio in before any standard header

#include <charconv>
#include <csignal>
#include <exception>

#include "actions/dispatcher.h"
#include "actions/platform_client.h"
#include "common/async.h"
#include "common/config.h"
#include "common/daemon.h"
#include "common/report.h"
#include "common/text.h"
#include "integrations/register_all.h"

namespace quenlo::agent {

namespace {

long long summary_count(const nlohmann::json& summary, const char* key) {
  if (!summary.is_object()) throw std::runtime_error("cycle summary is not a map");
  auto it = summary.find(key);
  if (it == summary.end() || it->is_null()) return 0;
  if (!it->is_number()) throw std::runtime_error(std::string("cycle summary entry '") + key + "' is not a number");
  return it->get<long long>();
}

// Owns the PID file from acquisition on: whatever way the daemon leaves
// (start-up error, failing close, signal), a crash-free exit removes it.
class PidFileOwner {
 public:
  explicit PidFileOwner(std::filesystem::path path) : path_(std::move(path)) {}
  ~PidFileOwner() { release(); }
  void release() {
    if (!released_) {
      released_ = true;
      daemon::release_pid_file(path_);
    }
  }

 private:
  std::filesystem::path path_;
  bool released_ = false;
};

}  // namespace

double capped_doubling(double current, double cap) {
  const double poll = config::cfg().POLL_INTERVAL_SECONDS;
  const double d = current * 2;
  const double m = d > poll ? d : poll;
  return cap < m ? cap : m;
}

double next_delay(double current, const nlohmann::json& summary) {
  const long long total = summary_count(summary, "total");
  const long long completed = summary_count(summary, "completed");
  const long long failed = summary_count(summary, "failed");
  const auto& c = config::cfg();
  if (completed > 0) return c.POLL_INTERVAL_SECONDS;
  if (failed > 0) return capped_doubling(current, c.POLL_MAX_ERROR_SECONDS);
  if (total == 0) return capped_doubling(current, c.POLL_MAX_IDLE_SECONDS);
  return current;
}

std::string format_seconds(double seconds) {
  char buf[512];  // room for the largest double in fixed form
  // Fixed form: the shortest text could be "1e+05".
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, seconds, std::chars_format::fixed);
  if (ec != std::errc()) return std::to_string(seconds);
  return std::string(buf, end);
}

asio::awaitable<void> run_daemon() {
  auto& c = config::cfg();
  if (c.WORKSPACE_ID.empty()) {
    report::line("ERROR: QUENLO_WORKSPACE_ID not set. Run 'quenlo-agent setup' first.");
    throw CommandExit{1};
  }
  load_api_key_from_store();
  auto ex = co_await asio::this_coro::executor;
  // Signals are caught from before the PID file is taken, so no stop request
  // can end the process between acquisition and the final clean-up; one that
  // arrives during start-up is acted on when the loop first gets control.
  async::Event shutdown_event(ex);
  asio::signal_set signals(ex, SIGTERM, SIGINT);
  std::function<void(const std::error_code&, int)> _handle_sigterm =
      [&](const std::error_code& ec, int) {
        if (ec) return;
        report::line("\nReceived shutdown signal, finishing current operation...");
        shutdown_event.set();
        signals.async_wait(_handle_sigterm);
      };
  signals.async_wait(_handle_sigterm);

  const auto pid_path = PID_FILE_PATH();
  if (!daemon::acquire_pid_file(pid_path)) {
    signals.cancel();
    throw CommandExit{1};
  }
  PidFileOwner pid_owner(pid_path);

  std::exception_ptr failure;
  try {
    config::ensure_dirs();
    integrations::register_all_operations();
    const nlohmann::json connection_metadata = config::get_connection_metadata();
    actions::QuenloPlatformClient api(ex, c.API_URL, c.API_KEY, c.WORKSPACE_ID, c.API_TIMEOUT_SECONDS);
    report::line("Daemon started. Press Ctrl+C to stop.");

    double sleep_seconds = c.POLL_INTERVAL_SECONDS;
    long long cycle = 0;
    std::exception_ptr loop_error;
    try {
      while (!shutdown_event.is_set()) {
        ++cycle;
        report::line("\n-- poll cycle " + std::to_string(cycle) + " --");
        try {
          auto summary = co_await actions::process_pending_operations(api, connection_metadata);
          sleep_seconds = next_delay(sleep_seconds, nlohmann::json(summary));
        } catch (const std::exception& e) {
          report::line("Daemon cycle error: " + escape_control(e.what()));
          sleep_seconds = capped_doubling(sleep_seconds, c.POLL_MAX_ERROR_SECONDS);
        }
        report::line("Sleeping " + format_seconds(sleep_seconds) + "s");
        co_await shutdown_event.wait_for(async::Seconds(sleep_seconds));
      }
      report::line("Daemon stopped.");
    } catch (...) {
      loop_error = std::current_exception();
    }
    co_await api.aclose();
    if (loop_error) std::rethrow_exception(loop_error);
  } catch (...) {
    failure = std::current_exception();
  }
  signals.cancel();
  pid_owner.release();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace quenlo::agent
