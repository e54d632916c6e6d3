#pragma once
// The data-sync settings layer: the process environment is the live copy of
// the settings (written from the main thread only); sync.json is rewritten
// whole from it by every save.
#include <optional>
#include <string>
#include <vector>

namespace quenlo::sync_tool {

// Copies sync.json (migrating sync.env once) into the environment for every
// name not set yet; a failure is printed as
// "WARNING: Could not load sync settings file: ..." and never thrown.
void _load_sync_env_into_environ();

// normalize_sync_app_base_url of `url_value`, or of get_sync_app_base_url()
// when it is empty; throws ValueError for an invalid address.
std::string _normalize_app_url(const std::string& url_value);

// Registry keys named in `raw_value`, in registry order, never empty.
std::vector<std::string> _parse_sync_apps_env(const std::optional<std::string>& raw_value);
std::vector<std::string> get_configured_sync_apps();

// The interval from the environment when it is a positive integer, else the
// configured SYNC_INTERVAL_SECONDS.
long long _current_interval_seconds();

void _persist_sync_env(const std::string& workspace_id, const std::string& app_url,
                       const std::optional<std::vector<std::string>>& sync_apps = std::nullopt,
                       std::optional<long long> sync_interval_seconds = std::nullopt);
void _persist_current_sync_state(const std::optional<std::vector<std::string>>& sync_apps = std::nullopt,
                                 std::optional<long long> sync_interval_seconds = std::nullopt);
// Throws ValueError("At least one sync app must be configured.") when no
// registry key remains.
void _set_configured_sync_apps(const std::vector<std::string>& sync_apps);

}  // namespace quenlo::sync_tool
