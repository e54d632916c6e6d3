#pragma once
// The process-wide configuration module. Its attributes are read at every use
// by the other modules; init_config() (re)computes them from the environment,
// $HOME and ~/.quenlo/agent.env. Besides the operation registry this is the
// only global mutable state of the program.
//
// Every URL or host the system contacts comes from a setting here, so tests
// point everything at loopback.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quenlo::config {

namespace fs = std::filesystem;

struct Config {
  // Paths: final from first use (derived from $HOME); init_config recomputes them.
  fs::path QUENLO_HOME_DIR;      // ~/.quenlo  (QUENLO_HOME overrides)
  fs::path LOGS_DIR;             // ~/.quenlo/logs
  fs::path CONNECTIONS_FILE;     // ~/.quenlo/connections.json
  fs::path ARTIFACTS_DIR;        // ~/.quenlo/artifacts
  fs::path BROWSER_PROFILE_DIR;  // ~/.quenlo/browser-profile
  fs::path DATA_SYNC_DIR;        // ~/.quenlo/data-sync
  fs::path AGENT_ENV_FILE;       // ~/.quenlo/agent.env

  // Texts.
  std::string API_URL;       // QUENLO_API_URL
  std::string API_KEY;       // QUENLO_API_KEY, else agent.env (the agent command fills it from the credential store when empty)
  std::string WORKSPACE_ID;  // QUENLO_WORKSPACE_ID; empty when unset
  std::string MACHINE_ID;    // QUENLO_MACHINE_ID, else derived from the host name
  std::string CHATGPT_ACCOUNT_ID;
  std::string SYNC_APP_URL;  // QUENLO_SYNC_APP_URL: the data sync's target web app
  std::string NETWORK_PROBE_HOST;  // QUENLO_NETWORK_PROBE_HOST
  int NETWORK_PROBE_PORT = 443;    // QUENLO_NETWORK_PROBE_PORT

  // Integration name -> sign-in page (QUENLO_LOGIN_URL_<NAME> overrides one).
  std::map<std::string, std::string> INTEGRATION_LOGIN_URLS;

  // Seconds.
  double SYNC_INTERVAL_SECONDS = 0;
  double SYNC_RETRY_INTERVAL_SECONDS = 0;
  double POLL_INTERVAL_SECONDS = 0;
  double POLL_MAX_IDLE_SECONDS = 0;
  double POLL_MAX_ERROR_SECONDS = 0;
  double HEARTBEAT_INTERVAL_SECONDS = 0;
  double API_TIMEOUT_SECONDS = 30;  // QUENLO_API_TIMEOUT_SECONDS

  // Browser.
  std::string CHROME_BINARY;        // QUENLO_CHROME_BINARY, else chromium/google-chrome on PATH
  std::string CHROMEDRIVER_BINARY;  // QUENLO_CHROMEDRIVER, else chromedriver on PATH
  bool BROWSER_HEADLESS = false;    // QUENLO_BROWSER_HEADLESS=1: headless unless a caller says otherwise

  // Credential store handle: true when a store is usable. Set by
  // credential_store_available(), which only commands that need the key call.
  bool keyring = false;
};

// The process-wide settings. First use computes the paths from $HOME.
Config& cfg();

// Called once at start by each command (tests call it again after changing
// HOME or the environment): recomputes every attribute.
void init_config();

// The standard directories (home, logs) exist, owner-only.
void ensure_dirs();

// The directory exists with missing parents; the directory itself is 0700.
void ensure_private_dir(const fs::path& path);
// The file holds exactly `text`, mode 0600; replaced atomically (temporary
// file in the same folder, fsync, rename, fsync of the folder).
void write_private_text(const fs::path& path, const std::string& text);
// Creates `path` holding exactly `text`, mode 0600, only when nothing exists
// there: false when the name is taken. The content is complete the moment the
// name appears (temporary file, fsync, link(2)), so of several processes
// creating the same file at once exactly one succeeds.
bool create_private_text(const fs::path& path, const std::string& text);
// An existing file becomes 0600; a missing one is left missing.
void ensure_private_file(const fs::path& path);

// Argument vector that starts `command` (found next to this executable, else
// on PATH).
std::vector<std::string> resolve_entrypoint_command(const std::string& command,
                                                    const std::string& module);

// Canonical integration name ("Calendly", " calendly ", "CALENDLY" -> "calendly").
std::string normalize_integration_key(const std::string& raw);

// Connection store (CONNECTIONS_FILE): records exactly as the platform sent them.
nlohmann::json load_connections();  // always a JSON array; missing/broken file: []
void save_connections(const nlohmann::json& connections);
// connection id -> {"integration_key", "default_url", "name"}.
nlohmann::json get_connection_metadata();

// Interactive set-up of the agent's API settings (stdin/stdout); stores them
// and returns {API_URL, API_KEY, WORKSPACE_ID}. Empty optional on end of input.
struct AgentSettings {
  std::string api_url, api_key, workspace_id;
};
std::optional<AgentSettings> configure_agent_env_interactive();

// Credential store (libsecret on Linux, loaded on first use). All fail soft
// and bounded in time: no store, or one that does not answer -> false/empty.
bool credential_store_available();
std::optional<std::string> get_api_key_from_keyring(const std::string& workspace_id);
bool store_api_key_in_keyring(const std::string& workspace_id, const std::string& key);

}  // namespace quenlo::config
