// "login": one visible browser on the persistent profile, walked through the
// sign-in page of every distinct integration of the managed connections.
#include "agent_tool/agent_tool.h"  // first: it brings Asio in before any standard header

#include <set>
#include <utility>

#include "browser/browser_manager.h"
#include "common/config.h"
#include "common/errors.h"
#include "common/line_input.h"
#include "common/report.h"
#include "common/text.h"

namespace quenlo::agent {

void _setup_login(const nlohmann::json& connections) {
  if (!connections.is_array()) throw TypeError("connections must be a list");
  auto& c = config::cfg();
  browser::BrowserManager browser_mgr;
  std::set<std::string> integrations_seen;
  std::vector<std::pair<std::string, std::string>> login_urls;

  for (const auto& rec : connections) {
    std::string raw_key;
    if (rec.is_object()) {
      auto it = rec.find("integration_key");
      if (it != rec.end() && it->is_string()) raw_key = it->get<std::string>();
    }
    if (raw_key.empty()) continue;
    const std::string integration = config::normalize_integration_key(raw_key);
    if (!integrations_seen.insert(integration).second) continue;
    auto url_it = c.INTEGRATION_LOGIN_URLS.find(integration);
    const std::string url = url_it == c.INTEGRATION_LOGIN_URLS.end() ? std::string() : url_it->second;
    if (url.empty()) {
      report::line("\n  Skipping " + escape_control(raw_key) + " — no browser login required.");
      continue;
    }
    login_urls.emplace_back(integration, url);
  }

  if (login_urls.empty()) {
    report::line("  No integrations require browser login.");
    return;
  }

  // Ctrl-C from here on becomes an error, so the browser is shut down
  // instead of being left running without its owner.
  InterruptGuard interrupt_guard;
  browser::InitOptions visible;
  visible.headless = false;
  auto& driver = browser_mgr.initialize("shared", c.BROWSER_PROFILE_DIR, visible);
  struct ShutdownAtEnd {
    browser::BrowserManager& mgr;
    ~ShutdownAtEnd() { mgr.shutdown(); }
  } shutdown_at_end{browser_mgr};

  for (const auto& [integration, url] : login_urls) {
    report::line("\nOpening " + integration + " login page: " + url);
    report::line("  Please log in to your account in the browser window.");
    driver.get(url);
    read_line("  Press Enter after you have logged in to " + integration + "...");
  }
}

void login() {
  config::ensure_dirs();
  const nlohmann::json connections = config::load_connections();
  if (!connections.is_array() || connections.empty()) {
    report::line("No connections configured. Run 'quenlo-agent setup' first.");
    throw CommandExit{1};
  }
  _setup_login(connections);
}

}  // namespace quenlo::agent
