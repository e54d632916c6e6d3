#pragma once
// The data-sync command words besides run and daemon: settings (target,
// apps, interval), the OS scheduler entry, setup and status. Each may throw
// CommandExit to end the process with a status.
#include <string>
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

}  // namespace quenlo::sync_tool
