/*
 * Turns an app's users page into a CSV file, driven by a table that holds what differs between the
 * apps. The main path settles the page address, loads the app's JSON plan, runs it in the caller's
 * browser, formats the rows, writes them under a time-stamped name and logs the attempt. Errors
 * from these steps end as an empty result, while an unknown key and a stop request are thrown to
 * the caller. The clean-up relies on the same folder, prefix and time stamp to find and order what
 * earlier exports wrote.
 */
#include "sync_tool/exporters/exporters.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "automation/plan_runner.h"
#include "automation/plan_schema.h"
#include "browser/webdriver.h"
#include "common/config.h"
#include "common/files.h"
#include "common/report.h"
#include "common/text.h"
#include "common/timefmt.h"
#include "sync_tool/exporters/csv.h"

namespace quenlo::sync_tool::exporters {

const std::string_view FIGMA_TEAM_ID_ENV_KEY = "QUENLO_FIGMA_TEAM_ID";

namespace {

// One app's fixed values. The page address is read from its setting at each
// call, so a test or a staging set-up can point it elsewhere.
struct AppValues {
  std::string_view key;
  std::string_view label;       // for messages
  std::string_view csv_prefix;  // "<key>_users_"
  std::string_view page_env;    // setting of the page address
  std::string_view page_default;
};

// The key also names the download folder, the log and the plan file, so changing it moves all
// three. The CSV prefix must match the files already on disk, or cleanup_old_csvs no longer finds
// them.
constexpr AppValues kApps[] = {
    {"calendly", "Calendly", "calendly_users_", "QUENLO_CALENDLY_ADMIN_USERS_URL",
     "https://calendly.com/app/admin/users"},
    {"chatgpt", "ChatGPT", "chatgpt_users_", "QUENLO_CHATGPT_ADMIN_URL", "https://chatgpt.com/admin/members"},
    {"chatgpt_enterprise", "ChatGPT Enterprise", "chatgpt_enterprise_users_", "QUENLO_CHATGPT_ENTERPRISE_ADMIN_URL",
     "https://chatgpt.com/admin/members"},
    {"figma", "Figma", "figma_members_", "QUENLO_FIGMA_LOGIN_URL", "https://www.figma.com/login"},
    {"imagn", "Imagn", "imagn_users_", "QUENLO_IMAGN_LOGIN_URL", "https://www.imagn.com/login"},
    {"linear", "Linear", "linear_users_", "QUENLO_LINEAR_MEMBERS_URL", "https://linear.app/settings/members"},
    {"parsely", "Parse.ly", "parsely_users_", "QUENLO_PARSELY_ADMIN_URL", "https://dash.parsely.com/settings/users"},
};

constexpr std::string_view kFigmaMembersEnv = "QUENLO_FIGMA_ADMIN_MEMBERS_URL";
constexpr std::string_view kFigmaMembersDefault = "https://www.figma.com/files/team/{team_id}/admin?tab=members";
constexpr std::string_view kImagnUsersEnv = "QUENLO_IMAGN_USERS_URL";
constexpr std::string_view kImagnUsersDefault = "https://www.imagn.com/account/users";

// The path helpers take the table's own key from here, never the caller's string, so an unknown
// key throws before it can become part of a path. The reference points into a static table and
// stays valid.
const AppValues& values(std::string_view key) {
  for (const auto& a : kApps)
    if (a.key == key) return a;
  throw std::out_of_range("not a sync app: " + std::string(key));
}

// A non-blank setting, else the built-in default.
std::string setting(std::string_view env, std::string_view fallback) {
  const char* v = std::getenv(std::string(env).c_str());
  // A value of blanks only counts as unset, and blanks around an address are trimmed off.
  if (v && !trim(v).empty()) return trim(v);
  return std::string(fallback);
}

// The plans folder beside this library (any address in it will do).
fs::path plans_dir() { return plans_dir_beside(reinterpret_cast<const void*>(&plans_dir)); }

// Read, parse and validation errors are left to the caller; in export_users they become a failed
// record.
automation::GetUsersPlan load_plan(std::string_view key) {
  const fs::path path = plan_path(key);
  const std::string text = read_text_file(path);
  return automation::GetUsersPlan::model_validate(nlohmann::json::parse(text));
}

// "20261219T025650.123456Z": sorts like the time it names.
std::string file_stamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto us = time_point_cast<microseconds>(t);
  auto secs = time_point_cast<seconds>(us);
  // The cast rounds toward zero, so a time before 1970 would give a later second and a negative
  // fraction. Stepping back keeps the fraction in 0..999999: -0.25 s becomes second -1 with 750000
  // microseconds.
  if (secs > us) secs -= seconds(1);
  const std::time_t tt = system_clock::to_time_t(time_point_cast<system_clock::duration>(secs));
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[96];
  // Zero-padded, fixed-width fields make text order equal time order, which the sort in
  // cleanup_old_csvs depends on.
  std::snprintf(buf, sizeof buf, "%04d%02d%02dT%02d%02d%02d.%06lldZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>((us - secs).count()));
  return buf;
}

// Writes the CSV owner-only under a fresh name; complete the moment it appears.
fs::path write_csv(std::string_view key, const std::string& text) {
  const fs::path dir = fs::absolute(download_dir(key));
  config::ensure_private_dir(dir);
  // Each attempt reads the clock again, so a name that create_private_text refuses is followed by
  // a fresh stamp; after five refusals the export fails instead of looping on.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const fs::path path = dir / (csv_prefix(key) + file_stamp(std::chrono::system_clock::now()) + ".csv");
    if (config::create_private_text(path, text)) return path;
  }
  throw std::runtime_error("Could not create a new CSV file in " + dir.string());
}

// Keeps its errors to itself: export_users calls it inside its try block once the CSV exists, so a
// throw here would turn a finished export into a failed one.
void log_export(std::string_view key, const nlohmann::ordered_json& record) {
  try {
    const fs::path log = export_log_path(key);
    config::ensure_private_dir(log.parent_path());
    append_jsonl(log, record);
  } catch (const std::exception& e) {
    report::warn(std::string(values(key).label) + " export log not written: " + e.what());
  }
}

// Every field is present from the start, in this order, with null for what is not known, so
// success and failure records have the same shape.
nlohmann::ordered_json log_record(const std::string& status) {
  nlohmann::ordered_json r;
  r["timestamp"] = iso_utc_now();
  r["status"] = status;
  r["csv_path"] = nullptr;
  r["csv_size_bytes"] = nullptr;
  r["user_count"] = nullptr;
  r["error"] = nullptr;
  return r;
}

bool is_digits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

fs::path download_dir(std::string_view key) { return config::cfg().DATA_SYNC_DIR / std::string(values(key).key); }

fs::path export_log_path(std::string_view key) {
  return config::cfg().LOGS_DIR / (std::string(values(key).key) + "_export.jsonl");
}

std::string page_url_env_key(std::string_view key) { return std::string(values(key).page_env); }

std::string page_url(std::string_view key) {
  const AppValues& a = values(key);
  return setting(a.page_env, a.page_default);
}

std::string csv_prefix(std::string_view key) { return std::string(values(key).csv_prefix); }

fs::path plan_path(std::string_view key) {
  return plans_dir() / (std::string(values(key).key) + ".json");
}

std::string _figma_admin_members_page(const std::string& team_id) {
  const std::string page = setting(kFigmaMembersEnv, kFigmaMembersDefault);
  const std::string marker = "{team_id}";
  // Only the first marker is replaced, and an address set without one is used as it stands. With
  // team 42 the default path becomes /files/team/42/admin?tab=members.
  const size_t at = page.find(marker);
  if (at == std::string::npos) return page;
  return page.substr(0, at) + team_id + page.substr(at + marker.size());
}

std::string export_page_url(std::string_view key) {
  const AppValues& a = values(key);
  // For figma and imagn page_url gives the login page, so the users page comes from a setting of
  // its own.
  if (a.key == "figma") {
    const char* raw = std::getenv(std::string(FIGMA_TEAM_ID_ENV_KEY).c_str());
    const std::string team_id = raw ? trim(raw) : "";
    if (team_id.empty()) throw std::runtime_error(std::string(FIGMA_TEAM_ID_ENV_KEY) + " not set");
    // Digits only: the id becomes part of an address.
    if (!is_digits(team_id)) throw std::runtime_error(std::string(FIGMA_TEAM_ID_ENV_KEY) + " must be a numeric team id");
    return _figma_admin_members_page(team_id);
  }
  if (a.key == "imagn") return setting(kImagnUsersEnv, kImagnUsersDefault);
  return page_url(key);
}

std::string export_users(std::string_view key, browser::WebDriver& driver) {
  // Looked up before the try block, so an unknown key reaches the caller as out_of_range instead
  // of being handled as a failed export.
  const AppValues& a = values(key);
  try {
    const std::string page = export_page_url(key);
    const automation::GetUsersPlan plan = load_plan(key);
    const auto users = automation::execute_get_users_plan(driver, plan, page, driver.clock());
    // An empty list is what a signed-out or changed page gives; uploading it
    // would empty the connection's users.
    if (users.empty()) throw std::runtime_error("No users found on " + page);
    const std::string text = users_csv(users);
    const fs::path path = write_csv(key, text);

    auto record = log_record("success");
    record["csv_path"] = path.string();
    record["csv_size_bytes"] = text.size();
    record["user_count"] = users.size();
    log_export(key, record);
    report::ok("Exported " + std::to_string(users.size()) + " " + std::string(a.label) + " users to " +
               path.string());
    return path.string();
  } catch (const automation::PlanInterrupted&) {
    throw;  // a stop request, not a failed export
  } catch (const std::exception& e) {
    auto record = log_record("failed");
    record["error"] = e.what();
    log_export(key, record);
    report::failed(std::string(a.label) + " export failed: " + e.what());
    return "";
  }
}

void cleanup_old_csvs(std::string_view key) {
  const std::string prefix = csv_prefix(key);
  std::vector<fs::path> csvs;
  std::error_code ec;
  // A missing folder sets ec, which skips the loop and leaves nothing to remove.
  for (fs::directory_iterator it(download_dir(key), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // At least one character must stand between the prefix and ".csv"; files of another name or
    // type are left alone.
    if (name.size() > prefix.size() + 4 && name.compare(0, prefix.size(), prefix) == 0 &&
        name.compare(name.size() - 4, 4, ".csv") == 0 && it->is_regular_file(ec))
      csvs.push_back(it->path());
  }
  if (csvs.size() <= CSV_KEEP_COUNT) return;
  // The names carry the UTC time of the export: newest first by name.
  std::sort(csvs.begin(), csvs.end(), [](const fs::path& x, const fs::path& y) { return x.filename() > y.filename(); });
  // With 7 files, indexes 5 and 6, the two oldest, are removed. An error on one lands in ec and
  // does not stop the rest.
  for (size_t i = CSV_KEEP_COUNT; i < csvs.size(); ++i) fs::remove(csvs[i], ec);
}

}  // namespace quenlo::sync_tool::exporters
