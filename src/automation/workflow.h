#pragma once
// What a workflow gets and returns, and the form of a workflow.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "common/clock.h"

namespace quenlo::browser {
class WebDriver;
class BrowserManager;
}  // namespace quenlo::browser

namespace quenlo::automation {

struct ConnectionInfo {
  std::string default_url;      // the run's start URL, possibly empty
  std::string integration_key;  // integration name taken from the operation key
};

struct WorkflowContext {
  ConnectionInfo connection_info;
  browser::WebDriver* driver = nullptr;       // the session's WebDriver
  browser::BrowserManager* browser = nullptr;  // may be null outside the dispatcher
  std::optional<std::filesystem::path> artifact_dir;
  const Clock* clock = &system_clock();       // pauses and polls
};

struct WorkflowResult {
  bool success = false;
  nlohmann::json output = nlohmann::json::object();  // sent to the platform on success
  std::optional<std::string> error;
};

// Awaited with the context and the validated parameters (nullopt when the run
// brought none or the operation has no input model). Workflows that block on
// the browser run that part on a worker thread (async::run_blocking), so the
// event loop keeps sending heartbeats.
using IWorkflow = std::function<asio::awaitable<WorkflowResult>(
    const WorkflowContext&, std::optional<nlohmann::ordered_json> params)>;

}  // namespace quenlo::automation
