/*
 * Holds the fixed facts the sync command is built on: where its files live, the LaunchAgent
 * template and the table of apps. The table is built once, on first use, and the look-ups below it
 * scan it in order, so its order is what callers get from registry_keys. Each entry carries
 * closures that pass its key on to the exporters, which lets callers run an export without knowing
 * the app.
 */
#include "sync_tool/core/registry.h"

#include <stdexcept>

#include "common/config.h"
#include "sync_tool/exporters/exporters.h"

namespace quenlo::sync_tool {

fs::path SYNC_LOG_PATH() { return config::cfg().LOGS_DIR / "data-sync.log"; }
// One JSON record per line; overdue.cpp reads it from the end, so new records have to be appended.
fs::path AUDIT_LOG_PATH() { return config::cfg().LOGS_DIR / "data-sync-audit.jsonl"; }
fs::path DAEMON_LOG_PATH() { return config::cfg().LOGS_DIR / "data-sync-daemon.log"; }
fs::path PID_FILE_PATH() { return config::cfg().QUENLO_HOME_DIR / "data-sync-daemon.pid"; }
fs::path SYNC_LOCK_PATH() { return config::cfg().QUENLO_HOME_DIR / "data-sync.lock"; }
fs::path SYNC_CONFIG_DIR() { return config::cfg().QUENLO_HOME_DIR / "sync"; }
fs::path SYNC_ENV_FILE() { return SYNC_CONFIG_DIR() / "sync.json"; }
// _persist_sync_env deletes this file after saving sync.json, so the settings then live in one
// place.
fs::path LEGACY_SYNC_ENV_FILE() { return SYNC_CONFIG_DIR() / "sync.env"; }

// Each brace pair is read as a placeholder by fill_launchd_plist, so literal braces cannot be
// added here, and a new name also needs an entry in its values table.
const std::string_view LAUNCHD_PLIST_TEMPLATE =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n"
    "<dict>\n"
    "  <key>Label</key>\n"
    "  <string>{label}</string>\n"
    "  <key>ProgramArguments</key>\n"
    "  <array>\n"
    "    <string>/bin/zsh</string>\n"
    "    <string>-lc</string>\n"
    "    <string>{launch_command}</string>\n"
    "  </array>\n"
    "  <key>StartInterval</key>\n"
    "  <integer>{check_interval_seconds}</integer>\n"
    "  <key>RunAtLoad</key>\n"
    "  <true/>\n"
    "  <key>StandardOutPath</key>\n"
    "  <string>{stdout_log}</string>\n"
    "  <key>StandardErrorPath</key>\n"
    "  <string>{stderr_log}</string>\n"
    "</dict>\n"
    "</plist>\n";

std::string fill_launchd_plist(const std::string& label, const std::string& launch_command,
                               long long check_interval_seconds, const std::string& stdout_log,
                               const std::string& stderr_log) {
  const std::pair<std::string_view, std::string> values[] = {
      {"label", label},
      {"launch_command", launch_command},
      {"check_interval_seconds", std::to_string(check_interval_seconds)},
      {"stdout_log", stdout_log},
      {"stderr_log", stderr_log},
  };
  // One left-to-right pass over the template: inserted values are never
  // scanned again, so a path holding "{label}" stays as it is.
  const std::string_view t = LAUNCHD_PLIST_TEMPLATE;
  std::string out;
  out.reserve(t.size() + 512);
  size_t pos = 0;
  while (pos < t.size()) {
    size_t open = t.find('{', pos);
    if (open == std::string_view::npos) {
      out.append(t.substr(pos));
      break;
    }
    size_t close = t.find('}', open);
    if (close == std::string_view::npos) throw std::logic_error("unclosed placeholder in the LaunchAgent template");
    out.append(t.substr(pos, open - pos));
    const std::string_view name = t.substr(open + 1, close - open - 1);
    bool found = false;
    for (const auto& [n, v] : values) {
      if (n == name) {
        out.append(v);
        found = true;
        break;
      }
    }
    // A misspelt placeholder stops with an exception instead of leaving its braces in the property
    // list.
    if (!found) throw std::logic_error("unknown placeholder in the LaunchAgent template: " + std::string(name));
    pos = close + 1;
  }
  return out;
}

namespace {

SyncApp app(const char* key, const char* display) {
  // The closures capture this copy by value, so they stay valid after app returns and when a
  // SyncApp is copied.
  const std::string k = key;
  return SyncApp{
      .key = k,
      .display_name = display,
      .export_users = [k](browser::WebDriver& driver) { return exporters::export_users(k, driver); },
      .cleanup_old_csvs = [k] { exporters::cleanup_old_csvs(k); },
  };
}

}  // namespace

const std::vector<SyncApp>& SYNC_APP_REGISTRY() {
  static const std::vector<SyncApp> apps = {
      app("calendly", "Calendly"),
      app("chatgpt", "ChatGPT"),
      app("chatgpt_enterprise", "ChatGPT Enterprise"),
      app("figma", "Figma Professional"),
      app("imagn", "Imagn"),
      app("linear", "Linear"),
      app("parsely", "Parse.ly"),
  };
  return apps;
}

std::vector<std::string> registry_keys() {
  std::vector<std::string> keys;
  for (const auto& a : SYNC_APP_REGISTRY()) keys.push_back(a.key);
  return keys;
}

// The pointer refers into the static table, which is const and never grows, so it stays valid
// while the program runs.
const SyncApp* find_sync_app(std::string_view key) {
  for (const auto& a : SYNC_APP_REGISTRY())
    if (a.key == key) return &a;
  return nullptr;
}

std::string display_name(std::string_view key) {
  const SyncApp* a = find_sync_app(key);
  return a ? a->display_name : std::string(key);
}

std::optional<std::string> key_for_display_name(std::string_view name) {
  for (const auto& a : SYNC_APP_REGISTRY())
    if (a.display_name == name) return a.key;
  return std::nullopt;
}

namespace {

// C++ division cuts toward zero, so a negative inexact quotient is lowered by one: -5 / 60 gives 0
// with remainder -5 and becomes -1. b must not be zero.
long long floor_div(long long a, long long b) {
  long long q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

std::string _format_interval(long long seconds) {
  // Units are whole and rounded down: 5400 gives "5400s (1h)" and 3599 gives "3599s (59m)".
  if (seconds >= 3600) return std::to_string(seconds) + "s (" + std::to_string(floor_div(seconds, 3600)) + "h)";
  return std::to_string(seconds) + "s (" + std::to_string(floor_div(seconds, 60)) + "m)";
}

}  // namespace quenlo::sync_tool
