#pragma once
// The data-sync command's fixed values: file paths, setting keys, limits, the
// LaunchAgent template and the table of the seven sync apps.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenlo::browser {
class WebDriver;
}

namespace quenlo::sync_tool {

namespace fs = std::filesystem;

// Paths, from the configuration module's directories at each call (they hold
// their final values from the start of the process).
fs::path SYNC_LOG_PATH();         // LOGS_DIR / "data-sync.log"
fs::path AUDIT_LOG_PATH();        // LOGS_DIR / "data-sync-audit.jsonl"
fs::path DAEMON_LOG_PATH();       // LOGS_DIR / "data-sync-daemon.log"
fs::path PID_FILE_PATH();         // QUENLO_HOME_DIR / "data-sync-daemon.pid"
fs::path SYNC_LOCK_PATH();        // QUENLO_HOME_DIR / "data-sync.lock"
fs::path SYNC_CONFIG_DIR();       // QUENLO_HOME_DIR / "sync"
fs::path SYNC_ENV_FILE();         // SYNC_CONFIG_DIR / "sync.json"
fs::path LEGACY_SYNC_ENV_FILE();  // SYNC_CONFIG_DIR / "sync.env"

inline constexpr std::string_view LAUNCHD_LABEL = "com.quenlo.data-sync";
inline constexpr long long LAUNCHD_MAX_CHECK_INTERVAL_SECONDS = 14400;
inline constexpr std::string_view SYNC_APPS_ENV_KEY = "QUENLO_SYNC_APPS";
inline constexpr std::string_view SYNC_INTERVAL_ENV_KEY = "QUENLO_SYNC_INTERVAL_SECONDS";
inline constexpr long long MIN_SYNC_INTERVAL_SECONDS = 300;

// The 22-line property list with the placeholders {label}, {launch_command},
// {check_interval_seconds}, {stdout_log}, {stderr_log}.
extern const std::string_view LAUNCHD_PLIST_TEMPLATE;
// The template filled by name in one pass (a value holding "{label}" stays as
// it is). `launch_command` must already be XML-escaped.
std::string fill_launchd_plist(const std::string& label, const std::string& launch_command,
                               long long check_interval_seconds, const std::string& stdout_log,
                               const std::string& stderr_log);

// One app of the registry: its key, display name and the exporter's operations.
struct SyncApp {
  std::string key;           // "calendly", ...
  std::string display_name;  // "Calendly", ...; the connection's name in the web app
  // Writes the app's CSV with the signed-in driver; its absolute path, or ""
  // when the export failed.
  std::function<std::string(browser::WebDriver&)> export_users;
  std::function<void()> cleanup_old_csvs;
};

// The seven apps in registry order: calendly, chatgpt, chatgpt_enterprise,
// figma, imagn, linear, parsely.
const std::vector<SyncApp>& SYNC_APP_REGISTRY();
// The registry keys in registry order.
std::vector<std::string> registry_keys();
// The entry of `key` (exact match), or nullptr.
const SyncApp* find_sync_app(std::string_view key);
// The display name of `key`; the key itself when it is not a registry key.
std::string display_name(std::string_view key);
// The key whose display name is `name`, or nullopt.
std::optional<std::string> key_for_display_name(std::string_view name);

// "14400s (4h)", "300s (5m)", "-5s (-1m)".
std::string _format_interval(long long seconds);

}  // namespace quenlo::sync_tool
