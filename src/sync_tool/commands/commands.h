#pragma once
// The data-sync command words besides run and daemon: settings (target,
// apps, interval), the OS scheduler entry, setup and status. Each may throw
// CommandExit to end the process with a status.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quenlo::sync_tool {

// "setup": interactive sign-in to the selected apps and the platform's web app.
void setup();
// "target": asks for the web-app URL and workspace id and stores them.
void configure_target();
// "apps add" / "apps remove": the new configured list; ValueError with the
// message to print.
std::vector<std::string> _add_sync_app(const std::string& app_key);
std::vector<std::string> _remove_sync_app(const std::string& app_key);
// "interval": ValueError("Interval must be >= 300 seconds.") below the minimum.
void _set_sync_interval_seconds(long long seconds);
// Installs or refreshes the OS scheduler entry (LaunchAgent, Windows task;
// elsewhere a notice).
void _auto_enable_scheduler();
// At every start: on macOS rewrites a LaunchAgent of an older form.
void _refresh_scheduler_launchagent_if_legacy();
// "status".
void status();

class Os;

// The sync target asked on the terminal: (workspace id, normalised web-app URL).
std::pair<std::string, std::string> _prompt_sync_target();

// Setup's app selection: the checkbox list on a terminal, else the typed
// selection. Never empty; CommandExit{1} when the checkbox is cancelled.
std::vector<std::string> _prompt_setup_apps();
// A typed selection: registry keys in registry order; empty when it names no
// app; nullopt when any item is not an app.
std::optional<std::vector<std::string>> _parse_setup_app_selection(const std::string& raw_value);
// A Figma team id: one or more ASCII digits.
bool is_figma_team_id(const std::string& text);

// The scheduler operations on a given OS; true when the entry is in place
// (refresh: when one was written). `windows_script` defaults to
// windows_task_script_path().
bool auto_enable_scheduler(const Os& os, const std::optional<std::filesystem::path>& windows_script = std::nullopt);
bool refresh_scheduler_launchagent_if_legacy(const Os& os);
void _print_scheduler_status(const Os& os);

// ~/Library/LaunchAgents/com.quenlo.data-sync.plist of $HOME.
std::filesystem::path launchd_plist_path();
// The property list auto_enable_scheduler writes, for the current settings.
std::string launchd_plist_text();
// windows/register-task-data-sync.ps1 in the folder above the program's own.
std::filesystem::path windows_task_script_path();
// A word quoted for a POSIX shell (safe words stay as they are).
std::string shell_quote(const std::string& word);
// "&", "<" and ">" as entities.
std::string xml_escape(const std::string& text);

// One app's export-log summary for the status report.
void _print_export_log(const std::filesystem::path& log_path, const std::string& label);

}  // namespace quenlo::sync_tool
