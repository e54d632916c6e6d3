#pragma once
// One pass over the workspace's pending operation runs.
#include "common/async.h"  // first: see http_client.h
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "actions/platform_client.h"

namespace quenlo::browser {
class WebDriver;
class BrowserManager;
}  // namespace quenlo::browser

namespace quenlo::actions {

inline constexpr const char* DESTRUCTIVE_OPERATIONS[] = {"openai_delete_user", "calendly_remove_user"};
inline constexpr int ARTIFACT_RETENTION_DAYS = 30;

bool is_destructive_operation(const std::string& operation_key);

// The operation key up to its first "_" (the whole key without one).
// TypeError when the key is not text.
std::string integration_from_operation_key(const nlohmann::json& operation_key);

// The browser steps of a cycle. Every call blocks; the cycle makes them on a
// worker thread. The default is a BrowserManager; the benchmark swaps in one
// without a browser to measure the cycle's own cost.
class RunBrowser {
 public:
  virtual ~RunBrowser() = default;
  virtual browser::WebDriver* initialize(const std::string& integration, const std::filesystem::path& profile_dir) = 0;
  virtual void cleanup_stale_overlay() = 0;
  virtual void navigate_and_wait(const std::string& url) = 0;
  virtual std::optional<std::string> check_auth(browser::WebDriver* driver, const std::string& integration) = 0;
  virtual void set_interaction_lock(bool on) = 0;
  virtual void capture_screenshot(const std::string& path) = 0;
  virtual void shutdown() = 0;
  virtual browser::BrowserManager* manager() = 0;
};

std::unique_ptr<RunBrowser> make_browser_manager_session();

struct DispatchOptions {
  std::function<std::unique_ptr<RunBrowser>()> make_browser;  // unset: make_browser_manager_session
  double after_screenshot_pause_seconds = 2.0;                // before after.png
  // Once set, no further run is started; the running one finishes.
  const async::Event* stop_requested = nullptr;
};

// Returns the CycleSummary {"total", "completed", "failed"} (ordered).
async::awaitable<nlohmann::ordered_json> process_pending_operations(QuenloPlatformClient& api,
                                                                    const nlohmann::json& connection_metadata);
async::awaitable<nlohmann::ordered_json> process_pending_operations(QuenloPlatformClient& api,
                                                                    const nlohmann::json& connection_metadata,
                                                                    DispatchOptions options);

}  // namespace quenlo::actions
