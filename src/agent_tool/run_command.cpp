// "run": one pass over the pending operation runs.
#include "agent_tool/agent_tool.h"  // first: it brings Asio in before any standard header

#include <csignal>
#include <exception>

#include "actions/dispatcher.h"
#include "actions/platform_client.h"
#include "common/config.h"
#include "common/line_input.h"
#include "common/report.h"
#include "integrations/register_all.h"

namespace quenlo::agent {

namespace {

// The first SIGINT/SIGTERM asks the pass to start no further run (the one in
// the browser finishes, is reported and audited); the second ends this
// coroutine, which ends the race and so cancels the pass at once.
asio::awaitable<void> watch_interrupts(asio::signal_set& signals, async::Event& stop_requested, bool& interrupted) {
  co_await signals.async_wait(asio::use_awaitable);
  interrupted = true;
  report::line("\nInterrupted: finishing the current operation, then stopping (interrupt again to stop at once).");
  stop_requested.set();
  co_await signals.async_wait(asio::use_awaitable);
}

asio::awaitable<void> one_pass(actions::QuenloPlatformClient& api, const nlohmann::json& connection_metadata,
                               async::Event& stop_requested) {
  actions::DispatchOptions options;
  options.stop_requested = &stop_requested;
  co_await actions::process_pending_operations(api, connection_metadata, std::move(options));
}

}  // namespace

asio::awaitable<void> run_all_tasks() {
  auto& c = config::cfg();
  if (c.WORKSPACE_ID.empty()) {
    report::line("ERROR: QUENLO_WORKSPACE_ID not set. Run 'quenlo-agent setup' first.");
    throw CommandExit{1};
  }
  load_api_key_from_store();
  config::ensure_dirs();
  integrations::register_all_operations();
  const nlohmann::json connection_metadata = config::get_connection_metadata();

  auto ex = co_await asio::this_coro::executor;
  actions::QuenloPlatformClient api(ex, c.API_URL, c.API_KEY, c.WORKSPACE_ID, c.API_TIMEOUT_SECONDS);

  // Whatever ends the pass (its end, its error, a second interrupt), the
  // client is still closed; an interrupted command then ends as such.
  asio::signal_set signals(ex, SIGINT, SIGTERM);
  async::Event stop_requested(ex);
  bool interrupted = false;
  std::exception_ptr pass_error;
  try {
    co_await async::race(one_pass(api, connection_metadata, stop_requested),
                         watch_interrupts(signals, stop_requested, interrupted));
  } catch (...) {
    pass_error = std::current_exception();
  }
  std::error_code ignored;
  signals.cancel(ignored);
  co_await api.aclose();
  if (pass_error) std::rethrow_exception(pass_error);
  if (interrupted) throw KeyboardInterrupt();
}

}  // namespace quenlo::agent
