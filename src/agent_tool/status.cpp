// "status": what the agent is configured with. Contacts neither the platform
// nor the browser, and never shows the API key itself.
#include "agent_tool/agent_tool.h"  // first: it brings Asio in before any standard header

#include <system_error>

#include "common/config.h"
#include "common/report.h"
#include "common/text.h"

namespace quenlo::agent {

namespace {

const char* truth(bool b) { return b ? "True" : "False"; }

// Needs a record that is a map; status checks this before calling. Values that are not text appear
// in their JSON form, so an id of 12 shows as "12".
std::string field(const nlohmann::json& record, const char* key, const char* fallback) {
  auto it = record.find(key);
  if (it == record.end()) return fallback;
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

}  // namespace

void status() {
  config::ensure_dirs();
  const nlohmann::json connections = config::load_connections();
  auto& c = config::cfg();
  // The keyring is asked only when the configuration holds no key. Just the presence of a key is
  // kept, not its text.
  const bool key_present = !c.API_KEY.empty() || config::get_api_key_from_keyring(c.WORKSPACE_ID).has_value();
  std::error_code ec;
  // With the error_code overload, a path that cannot be examined counts as absent instead of
  // ending the command with an exception.
  const bool profile_exists = std::filesystem::exists(c.BROWSER_PROFILE_DIR, ec);

  report::line("API URL:        " + c.API_URL);
  report::line("Workspace ID:   " + (c.WORKSPACE_ID.empty() ? std::string("(not set)") : c.WORKSPACE_ID));
  report::line(std::string("API key set:    ") + truth(key_present));
  report::line(std::string("Keyring ready:  ") + truth(config::credential_store_available()));
  report::line("Machine ID:     " + c.MACHINE_ID);
  report::line("Browser profile: " + c.BROWSER_PROFILE_DIR.string() + " (exists=" + truth(profile_exists) + ")");
  report::line("Connections:    " + std::to_string(connections.size()));
  for (const auto& rec : connections) {
    // Thrown while listing, so the summary lines and any earlier connections have already been
    // printed.
    if (!rec.is_object()) throw std::runtime_error("a saved connection is not a map: " + rec.dump());
    report::line("  - " + escape_control(field(rec, "name", "unnamed")) + " (" +
                 escape_control(field(rec, "integration_key", "?")) + ") id=" +
                 escape_control(field(rec, "connection_id", "?")));
  }
}

}  // namespace quenlo::agent
