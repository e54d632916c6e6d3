#pragma once
// The per-app exporters: each app's users page is read by a get-users plan
// (plans/<key>.json beside the library) and written as a private CSV in the
// app's download folder, with one export-log record per attempt.
#include <filesystem>
#include <string>
#include <string_view>

namespace quenlo::browser {
class WebDriver;
}

namespace quenlo::sync_tool::exporters {

namespace fs = std::filesystem;

// Values of one app's exporter (throws std::out_of_range for an unknown key).
fs::path download_dir(std::string_view key);     // e.g. CALENDLY_DOWNLOAD_DIR
fs::path export_log_path(std::string_view key);  // e.g. CALENDLY_EXPORT_LOG_PATH (JSON Lines)
std::string page_url(std::string_view key);      // admin or login page; a setting with a built-in default
// File-name stem of the app's CSVs: "<key>_users_" ("figma_members_" for figma),
// followed by the UTC time and ".csv".
std::string csv_prefix(std::string_view key);

// The setting (environment variable) that overrides page_url(key).
std::string page_url_env_key(std::string_view key);
// The page the export reads: page_url(key), except Figma's admin members page
// of the team in FIGMA_TEAM_ID_ENV_KEY and Imagn's users page
// (QUENLO_IMAGN_USERS_URL). Throws std::runtime_error when Figma's team id is
// missing or not all digits.
std::string export_page_url(std::string_view key);
// The get-users plan file of `key` (plans/<key>.json beside the library).
fs::path plan_path(std::string_view key);
// How many of an app's newest CSVs the clean-up keeps.
inline constexpr size_t CSV_KEEP_COUNT = 5;

// Exports `key`'s users with `driver`: the CSV's absolute path, or "" on failure.
std::string export_users(std::string_view key, browser::WebDriver& driver);
// Removes all but the newest few CSVs of `key`'s own pattern.
void cleanup_old_csvs(std::string_view key);

// Name of the environment variable that carries the numeric Figma team id.
extern const std::string_view FIGMA_TEAM_ID_ENV_KEY;
// The admin members page of Figma team `team_id`.
std::string _figma_admin_members_page(const std::string& team_id);

}  // namespace quenlo::sync_tool::exporters
