// "status": settings and paths, the scheduler, the newest sync record, the
// export logs, the upload audit, the newest CSVs and the daemon's PID file.
#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <climits>
#include <fnmatch.h>

#include <nlohmann/json.hpp>

#include "common/config.h"
#include "common/daemon.h"
#include "common/files.h"
#include "common/report.h"
#include "common/text.h"
#include "sync/quenlo_upload.h"
#include "sync_tool/commands/commands.h"
#include "sync_tool/core/guard.h"
#include "sync_tool/core/os.h"
#include "sync_tool/core/registry.h"
#include "sync_tool/core/settings.h"
#include "sync_tool/exporters/exporters.h"

namespace quenlo::sync_tool {

namespace {

using json = nlohmann::json;

// Used with a different width for each block; "Profile path:" has 13 characters, so the settings
// block's width of 21 adds eight spaces.
std::string padded(const std::string& label, std::size_t width) {
  return label.size() >= width ? label : label + std::string(width - label.size(), ' ');
}

std::string true_false(bool b) { return b ? "True" : "False"; }

// A record value as the reports print it: texts unchanged, True/False, None.
std::string plain(const json& v) {
  // dump() would put quotes around a text and escape it, so texts are returned before it is
  // reached. Numbers, arrays and objects do go through dump() and appear as compact JSON.
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return true_false(v.get<bool>());
  if (v.is_null()) return "None";
  return v.dump();
}

// Present and not empty: an empty text, zero, false, null, [] and {} count as empty.
bool has_value(const json& record, const char* key) {
  // find() gives end() for a missing key, so absent and null are settled together before the type
  // checks read the value.
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return false;
  if (it->is_string()) return !it->get_ref<const std::string&>().empty();
  if (it->is_array() || it->is_object()) return !it->empty();
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number_float()) return it->get<double>() != 0.0;
  // True for signed and unsigned integers alike, so the two need no separate branches.
  if (it->is_number_integer()) return it->get<long long>() != 0;
  return true;
}

// The fallback stands in for a missing key only. A key that is present with null prints "None",
// and an empty text prints as nothing.
std::string value_or(const json& record, const char* key, const std::string& fallback) {
  auto it = record.find(key);
  return it == record.end() ? fallback : plain(*it);
}

// The file's text without surrounding white space, split at line feeds (a
// CR before one dropped); no lines for a blank file.
std::vector<std::string> trimmed_lines(const fs::path& path) {
  // Trimming the whole text first drops the final line feed, which would otherwise add an empty
  // last line. Blank lines in the middle remain and count as lines. For example "a\r\nb\n" is
  // trimmed to "a\r\nb" and gives "a" and "b".
  const std::string text = trim(read_text_file(path));
  std::vector<std::string> lines;
  if (text.empty()) return lines;
  std::size_t start = 0;
  for (;;) {
    const auto nl = text.find('\n', start);
    // Without a further line feed the rest of the text is the last line; it is stored before the
    // loop ends.
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return lines;
}

// A line that must be one JSON object; throws otherwise.
json parse_object(const std::string& line) {
  // parse() itself throws on an empty or malformed line. The check after it also refuses valid
  // JSON such as 5 or [], because the callers look up keys in the result.
  json v = json::parse(line);
  if (!v.is_object()) throw std::runtime_error("not a JSON object");
  return v;
}

// The last component of a path text ("a/b/c.csv" -> "c.csv", "a/b/" -> "b").
std::string file_name(const json& value) {
  std::string p = value.get<std::string>();  // throws for a non-text value
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const auto slash = p.find_last_of('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// Taking the smaller of 5 and the size keeps the start from falling before begin(): three lines
// give all three, eight give indexes 3 to 7. The order stays that of the file.
std::vector<std::string> last_five(const std::vector<std::string>& lines) {
  return {lines.end() - static_cast<std::ptrdiff_t>(std::min<std::size_t>(5, lines.size())), lines.end()};
}

// The longest label, "ChatGPT Ent CSV dir:", has 20 characters, so the width of 21 leaves one
// space before the value; a longer label needs a larger width.
void print_settings_block() {
  const auto& c = config::cfg();
  const auto row = [](const std::string& label, const std::string& value) { report::line(padded(label, 21) + value); };
  // With an error code, exists() answers false for a path it cannot examine instead of throwing
  // and ending the report.
  std::error_code ec;
  row("Profile path:", c.BROWSER_PROFILE_DIR.string());
  row("Profile exists:", true_false(fs::exists(c.BROWSER_PROFILE_DIR, ec)));
  row("Quenlo URL:", upload::get_sync_app_base_url());
  row("Workspace ID:", c.WORKSPACE_ID.empty() ? "(not set)" : c.WORKSPACE_ID);
  row("Sync settings file:",
      SYNC_ENV_FILE().string() + " (exists=" + true_false(fs::exists(SYNC_ENV_FILE(), ec)) + ")");
  std::string apps;
  for (const auto& k : get_configured_sync_apps()) apps += (apps.empty() ? "" : ", ") + k;
  row("Configured apps:", apps);
  row("ChatGPT account ID:", c.CHATGPT_ACCOUNT_ID.empty() ? "(auto-discovered)" : c.CHATGPT_ACCOUNT_ID);
  // The configured interval is a floating-point number; the cast drops any fraction before it is
  // formatted.
  row("Sync interval:", _format_interval(static_cast<long long>(c.SYNC_INTERVAL_SECONDS)));
  row("Calendly CSV dir:", exporters::download_dir("calendly").string());
  row("ChatGPT CSV dir:", exporters::download_dir("chatgpt").string());
  row("ChatGPT Ent CSV dir:", exporters::download_dir("chatgpt_enterprise").string());
  row("Figma CSV dir:", exporters::download_dir("figma").string());
  row("Imagn CSV dir:", exporters::download_dir("imagn").string());
  row("Parse.ly CSV dir:", exporters::download_dir("parsely").string());
  row("Log file:", SYNC_LOG_PATH().string());
  row("Daemon log:", DAEMON_LOG_PATH().string());
  row("Audit log:", AUDIT_LOG_PATH().string());
  row("PID file:", PID_FILE_PATH().string());
}

// The sync log also receives the scheduled runs' console lines: the newest
// line that is a JSON record is the last sync.
void print_last_sync() {
  // A log that cannot be read only costs this section: the exception ends here and the report goes
  // on with the next one.
  try {
    std::error_code ec;
    if (!fs::exists(SYNC_LOG_PATH(), ec)) return;
    const auto lines = trimmed_lines(SYNC_LOG_PATH());
    std::optional<json> record;
    // Walks backwards and stops at the first line that parses as an object. The inner catch is
    // what lets the walk step over console lines; without it the first such line would end the
    // whole section.
    for (auto it = lines.rbegin(); it != lines.rend() && !record; ++it) {
      try {
        record = parse_object(*it);
      } catch (const std::exception&) {
      }
    }
    if (!record) return;
    report::line("\nLast sync:");
    const auto field = [&](const std::string& label, const char* key) {
      // A key the record lacks prints "unknown". With a width of 13, "  Started:" gets three
      // spaces.
      report::line(padded("  " + label, 13) + value_or(*record, key, "unknown"));
    };
    field("App:", "app");
    field("Status:", "status");
    field("Started:", "started_at");
    field("Ended:", "ended_at");
    // These two lines appear only when there is something to show, so a record with a null or
    // empty error prints no "Error:" line.
    if (has_value(*record, "csv_path")) field("CSV:", "csv_path");
    if (has_value(*record, "error")) field("Error:", "error");
  } catch (const std::exception&) {
  }
}

// The heading counts the lines of the whole file, while at most five are printed. A line that is
// not a JSON object throws, which ends the section but keeps what was already printed.
void print_upload_audit() {
  try {
    std::error_code ec;
    if (!fs::exists(AUDIT_LOG_PATH(), ec)) return;
    const auto lines = trimmed_lines(AUDIT_LOG_PATH());
    if (lines.empty()) return;
    report::line("\nQuenlo upload audit (last 5 of " + std::to_string(lines.size()) + "):");
    for (const auto& line : last_five(lines)) {
      const json r = parse_object(line);
      const std::string head = "  [" + value_or(r, "timestamp", "?") + "] " + value_or(r, "app", "?") + " ";
      const std::string status = value_or(r, "status", "?");
      // contains() must come first: `r` is const, and operator[] on a const object requires the
      // key to exist. A status of another type counts as no success and takes the error branch.
      const bool success = r.contains("status") && r["status"].is_string() && r["status"] == "success";
      // A missing csv_uploaded becomes an empty name, but one that is present and not text makes
      // file_name throw and ends the section.
      if (success)
        report::line(head + status + " - uploaded " + file_name(r.value("csv_uploaded", json(""))));
      else
        report::line(head + status + " - " + value_or(r, "error", "unknown error"));
    }
  } catch (const std::exception&) {
  }
}

// Size and time are read once and kept here, so the sort compares fixed values even if a file
// changes meanwhile.
struct CsvEntry {
  std::string name;
  std::uintmax_t size;
  fs::file_time_type mtime;
};

// Handles the apps in table order and prints nothing for one whose folder is missing or holds no
// matching file.
void print_recent_csvs() {
  struct Row {
    const char* label;
    const char* key;
  };
  static constexpr Row rows[] = {{"Calendly", "calendly"}, {"ChatGPT", "chatgpt"},
                                 {"ChatGPT Enterprise", "chatgpt_enterprise"}, {"Figma", "figma"},
                                 {"Imagn", "imagn"},       {"Linear", "linear"},
                                 {"Parse.ly", "parsely"}};
  for (const Row& row : rows) {
    const fs::path dir = exporters::download_dir(row.key);
    // Restricts the list to names with the app's own prefix and a .csv ending, so other files in
    // the folder are neither counted nor shown.
    const std::string pattern = exporters::csv_prefix(row.key) + "*.csv";
    std::vector<CsvEntry> entries;
    if (fs::is_directory(dir)) {
      for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (::fnmatch(pattern.c_str(), name.c_str(), 0) != 0) continue;
        // The sync cycle removes older CSVs after an upload: one gone by now is skipped.
        std::error_code ec;
        const auto size = fs::file_size(entry.path(), ec);
        if (ec) continue;
        const auto mtime = fs::last_write_time(entry.path(), ec);
        if (ec) continue;
        entries.push_back({name, size, mtime});
      }
    }
    if (entries.empty()) continue;
    // Newest first; files with equal times are ordered by name, so the output does not depend on
    // the order in which the directory is read.
    std::sort(entries.begin(), entries.end(), [](const CsvEntry& a, const CsvEntry& b) {
      return a.mtime != b.mtime ? a.mtime > b.mtime : a.name < b.name;
    });
    // The number is that of all matching files, though the loop below stops after five: with eight
    // files the heading says 8 and five names follow.
    report::line(std::string("\nRecent ") + row.label + " CSVs (" + std::to_string(entries.size()) + "):");
    for (std::size_t i = 0; i < entries.size() && i < 5; ++i)
      report::line("  " + entries[i].name + " (" + std::to_string(entries[i].size) + " bytes)");
  }
}

// Ends in one of four answers: no file, unusable number, live process or stale file. The file
// alone proves nothing, since it can outlast the process that wrote it.
void print_daemon_state() {
  const fs::path pid_path = PID_FILE_PATH();
  std::error_code ec;
  if (!fs::exists(pid_path, ec)) {
    report::line("\nDaemon: not running");
    report::line("  Note: this PID check reflects foreground daemon mode.");
    report::line("  If Scheduler shows loaded, background sync is still active via OS scheduler.");
    return;
  }
  // 0 and negative numbers would address process groups in kill(2); they and
  // numbers beyond pid_t are no process id.
  const long long pid = daemon::read_pid_file(pid_path);
  // Has to stand before the cast to pid_t below, which could turn a larger number into a different
  // process id.
  if (pid <= 0 || pid > INT_MAX) {
    report::line("\nDaemon: invalid PID file");
    return;
  }
  // Signal 0 delivers nothing; kill(2) only makes its checks, so asking does not disturb the
  // daemon.
  if (::kill(static_cast<pid_t>(pid), 0) == 0)
    report::line("\nDaemon: running (pid " + std::to_string(pid) + ")");
  else
    report::line("\nDaemon: stale PID file (pid " + std::to_string(pid) + " not running)");
}

}  // namespace

// Shares its layout and failure rules with the upload audit: a missing or blank log prints
// nothing, and a line that is no JSON object ends the section without ending the report.
void _print_export_log(const fs::path& log_path, const std::string& label) {
  try {
    std::error_code ec;
    if (!fs::exists(log_path, ec)) return;
    const auto lines = trimmed_lines(log_path);
    if (lines.empty()) return;
    report::line("\n" + label + " (last 5 of " + std::to_string(lines.size()) + "):");
    for (const auto& line : last_five(lines)) {
      const json r = parse_object(line);
      const std::string head = "  [" + value_or(r, "timestamp", "?") + "] " + value_or(r, "status", "?") + " - ";
      const bool success = r.contains("status") && r["status"].is_string() && r["status"] == "success";
      if (success) {
        std::string users;
        // Stays empty when the count is absent or zero, so the text closes after the size, as in
        // "a.csv (120 bytes)"; with a count of 8 it reads "a.csv (120 bytes, 8 users)".
        if (has_value(r, "user_count")) users = ", " + plain(r["user_count"]) + " users";
        report::line(head + file_name(r.value("csv_path", json(""))) + " (" + value_or(r, "csv_size_bytes", "?") +
                     " bytes" + users + ")");
      } else {
        report::line(head + value_or(r, "error", "unknown error"));
      }
    }
  } catch (const std::exception&) {
  }
}

// _ensure_dirs comes first, so this command can create folders before it reports on them. The
// sections are independent of one another: each reads its own files and passes nothing on.
void status() {
  _ensure_dirs();
  print_settings_block();
  _print_scheduler_status(host_os());
  print_last_sync();
  static constexpr std::pair<const char*, const char*> logs[] = {
      {"calendly", "Calendly export log"}, {"chatgpt", "ChatGPT export log"},
      {"chatgpt_enterprise", "ChatGPT Enterprise export log"}, {"figma", "Figma export log"},
      {"imagn", "Imagn export log"},       {"linear", "Linear export log"},
      {"parsely", "Parse.ly export log"}};
  for (const auto& [key, label] : logs) _print_export_log(exporters::export_log_path(key), label);
  print_upload_audit();
  print_recent_csvs();
  print_daemon_state();
}

}  // namespace quenlo::sync_tool
