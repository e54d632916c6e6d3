// "run": one pass over the pending operation runs.
#include "agent_tool/agent_tool.h"  // first: it brings Asio in before any standard header

#include <csignal>
#include <exception>

#include <asio/experimental/awaitable_operators.hpp>

#include "actions/dispatcher.h"
#include "actions/platform_client.h"
#include "agent_tool/prompt.h"
#include "common/config.h"
#include "common/report.h"
#include "integrations/register_all.h"

namespace quenlo::agent {

using namespace asio::experimental::awaitable_operators;

namespace {

// Completes when SIGINT or SIGTERM arrives.
asio::awaitable<void> wait_for_interrupt(asio::signal_set& signals) {
  co_await signals.async_wait(asio::use_awaitable);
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

  // An interrupt cancels the pass (the dispatcher's own clean-ups run), the
  // client is still closed, and the command then ends as interrupted.
  asio::signal_set signals(ex, SIGINT, SIGTERM);
  std::exception_ptr pass_error;
  bool interrupted = false;
  try {
    auto outcome = co_await (actions::process_pending_operations(api, connection_metadata) ||
                             wait_for_interrupt(signals));
    interrupted = outcome.index() == 1;
  } catch (...) {
    pass_error = std::current_exception();
  }
  signals.cancel();
  co_await api.aclose();
  if (pass_error) std::rethrow_exception(pass_error);
  if (interrupted) throw KeyboardInterrupt();
}

}  // namespace quenlo::agent
