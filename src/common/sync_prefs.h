#pragma once
// The data-sync settings store: sync.json (one JSON object of text values,
// sorted keys, pure ASCII) with a one-time migration from the older
// shell-style sync.env, which is read as data only.
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace quenlo::sync_prefs {

// Setting name -> value. std::map's byte order on UTF-8 keys is code-point order.
using SyncPrefs = std::map<std::string, std::string>;

// Drops null values and turns every other value into text (an integer
// becomes its decimal digits; other kinds their compact JSON text). A value
// that is not an object is a TypeError.
SyncPrefs to_sync_prefs(const nlohmann::json& settings);

// The exact sync.json text of `prefs`, final line feed included.
std::string sync_json_text(const SyncPrefs& prefs);

// Loads sync.json; when it holds no JSON object, migrates `legacy_env_path`
// once (saved to sync.json, then deleted). Damaged or unreadable files give an
// empty map; failing existence tests and a failing migration save throw.
SyncPrefs load_sync_prefs(const std::filesystem::path& settings_path,
                          const std::optional<std::filesystem::path>& legacy_env_path = std::nullopt);

// Replaces sync.json (folder and file owner-only, atomic replace).
void save_sync_prefs(const std::filesystem::path& settings_path, const SyncPrefs& settings);
void save_sync_prefs(const std::filesystem::path& settings_path, const nlohmann::json& settings);

namespace detail {
// The sync.env reader; empty map when the file is missing, unreadable or not UTF-8.
SyncPrefs parse_legacy_sync_env(const std::filesystem::path& path);
}  // namespace detail

}  // namespace quenlo::sync_prefs
