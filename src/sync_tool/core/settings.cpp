/*
 * Moves the sync settings between the settings file, the process environment and the callers.
 * _load_sync_env_into_environ copies saved values into the environment, and the getters read them
 * there, so it has to run before them for saved values to count. Changes go the other way:
 * _set_configured_sync_apps updates the environment, then _persist_current_sync_state gathers the
 * remaining values and _persist_sync_env writes them out.
 */
#include "sync_tool/core/settings.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "common/config.h"
#include "common/errors.h"
#include "common/report.h"
#include "common/sync_prefs.h"
#include "common/text.h"
#include "sync/quenlo_upload.h"
#include "sync_tool/core/registry.h"
#include "sync_tool/exporters/exporters.h"

namespace quenlo::sync_tool {

namespace {

std::optional<std::string> env(const std::string& name) {
  if (const char* v = std::getenv(name.c_str())) return std::string(v);
  return std::nullopt;
}

void set_env(const std::string& name, const std::string& value) {
  if (::setenv(name.c_str(), value.c_str(), 1) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot set " + name);
}

std::string join(const std::vector<std::string>& keys) {
  std::string out;
  for (const auto& k : keys) {
    if (!out.empty()) out += ',';
    out += k;
  }
  return out;
}

// The registry keys, in registry order, that `wanted` names.
std::vector<std::string> in_registry_order(const std::vector<std::string>& wanted) {
  // Unknown names drop out and repeats count once: {linear, foo, figma, linear} gives {figma,
  // linear}.
  std::vector<std::string> out;
  for (const auto& key : registry_keys())
    for (const auto& w : wanted)
      if (w == key) {
        out.push_back(key);
        break;
      }
  return out;
}

long long configured_interval() {
  const double v = config::cfg().SYNC_INTERVAL_SECONDS;
  return static_cast<long long>(std::floor(v));
}

// A decimal integer, surrounding white space and a leading sign allowed.
std::optional<long long> parse_integer(const std::string& raw) {
  std::string s = trim(raw);
  // from_chars accepts a minus sign but not a plus.
  if (!s.empty() && s[0] == '+') s.erase(0, 1);
  if (s.empty()) return std::nullopt;
  long long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be a number that fits: " +300 " gives 300, while "300s" or an overflowing
  // value gives nullopt.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

// A failure only causes a warning, and variables set before it stay set.
void _load_sync_env_into_environ() {
  try {
    const sync_prefs::SyncPrefs prefs = sync_prefs::load_sync_prefs(SYNC_ENV_FILE(), LEGACY_SYNC_ENV_FILE());
    for (const auto& [key, value] : prefs) {
      if (key.empty()) continue;
      if (std::getenv(key.c_str())) continue;  // the caller's environment wins, even when empty
      set_env(key, value);
    }
  } catch (const std::exception& e) {
    report::warning(std::string("Could not load sync settings file: ") + e.what());
  }
}

std::string _normalize_app_url(const std::string& url_value) {
  if (url_value.empty()) return upload::normalize_sync_app_base_url(upload::get_sync_app_base_url());
  return upload::normalize_sync_app_base_url(url_value);
}

std::vector<std::string> _parse_sync_apps_env(const std::optional<std::string>& raw_value) {
  if (!raw_value || raw_value->empty()) return registry_keys();
  std::vector<std::string> pieces;
  size_t pos = 0;
  const std::string& raw = *raw_value;
  // The <= also visits the empty piece after a trailing comma, which is then skipped. " Figma,
  // ,linear" gives figma and linear.
  while (pos <= raw.size()) {
    size_t comma = raw.find(',', pos);
    if (comma == std::string::npos) comma = raw.size();
    std::string piece = ascii_lower(trim(std::string_view(raw).substr(pos, comma - pos)));
    if (!piece.empty()) pieces.push_back(std::move(piece));
    pos = comma + 1;
  }
  std::vector<std::string> apps = in_registry_order(pieces);
  // A value that names no known app selects the full registry, just like an unset one, so the
  // result is never empty.
  return apps.empty() ? registry_keys() : apps;
}

std::vector<std::string> get_configured_sync_apps() { return _parse_sync_apps_env(env(std::string(SYNC_APPS_ENV_KEY))); }

long long _current_interval_seconds() {
  const long long fallback = configured_interval();
  auto raw = env(std::string(SYNC_INTERVAL_ENV_KEY));
  if (!raw || raw->empty()) return fallback;
  auto v = parse_integer(*raw);
  // Unset, unreadable, zero and negative values all fall back to the configuration; a positive
  // number is returned unchanged, however small.
  if (!v || *v <= 0) return fallback;
  return *v;
}

void _persist_sync_env(const std::string& workspace_id, const std::string& app_url,
                       const std::optional<std::vector<std::string>>& sync_apps,
                       std::optional<long long> sync_interval_seconds) {
  config::ensure_private_dir(SYNC_CONFIG_DIR());
  const std::vector<std::string> apps = (sync_apps && !sync_apps->empty()) ? *sync_apps : get_configured_sync_apps();
  const long long interval = sync_interval_seconds ? *sync_interval_seconds : _current_interval_seconds();
  const std::string figma_key(exporters::FIGMA_TEAM_ID_ENV_KEY);
  // Taken from the environment because no parameter carries it; without this the map saved below
  // would lack the id.
  const std::string figma_id = trim(env(figma_key).value_or(""));

  // Starts empty, so a setting not added here is not handed to save_sync_prefs.
  sync_prefs::SyncPrefs prefs;
  prefs["QUENLO_WORKSPACE_ID"] = workspace_id;
  prefs["QUENLO_SYNC_APP_URL"] = app_url;
  prefs[std::string(SYNC_INTERVAL_ENV_KEY)] = std::to_string(interval);
  prefs[std::string(SYNC_APPS_ENV_KEY)] = join(apps);
  if (!figma_id.empty()) prefs[figma_key] = figma_id;
  sync_prefs::save_sync_prefs(SYNC_ENV_FILE(), prefs);

  std::error_code ec;
  // Runs after the save, so if saving throws the old file is still there. With ec given, a missing
  // file or a failed delete does not throw.
  std::filesystem::remove(LEGACY_SYNC_ENV_FILE(), ec);
}

void _persist_current_sync_state(const std::optional<std::vector<std::string>>& sync_apps,
                                 std::optional<long long> sync_interval_seconds) {
  std::string workspace_id = env("QUENLO_WORKSPACE_ID").value_or("");
  if (workspace_id.empty()) workspace_id = config::cfg().WORKSPACE_ID;
  workspace_id = trim(workspace_id);
  const std::string stored_url = env("QUENLO_SYNC_APP_URL").value_or("");
  const std::string app_url =
      _normalize_app_url(!stored_url.empty() ? stored_url : upload::get_sync_app_base_url());
  _persist_sync_env(workspace_id, app_url, sync_apps, sync_interval_seconds);
}

void _set_configured_sync_apps(const std::vector<std::string>& sync_apps) {
  const std::vector<std::string> selected = in_registry_order(sync_apps);
  // Checked before anything changes, so a selection with no known key leaves both the environment
  // and the file as they were.
  if (selected.empty()) throw ValueError("At least one sync app must be configured.");
  // Set first, so get_configured_sync_apps gives the new choice at once; if the save below throws,
  // the environment keeps it.
  set_env(std::string(SYNC_APPS_ENV_KEY), join(selected));
  _persist_current_sync_state(selected);
}

}  // namespace quenlo::sync_tool
