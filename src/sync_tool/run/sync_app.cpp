// One app's sync inside the cycle's browser: export, upload, records, notice.
#include "sync_tool/run/run.h"  // first: it brings Asio in before any standard header

#include <exception>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/config.h"
#include "common/files.h"
#include "common/report.h"
#include "common/text.h"
#include "common/timefmt.h"
#include "sync/quenlo_upload.h"
#include "sync_tool/core/registry.h"

namespace quenlo::sync_tool {

namespace {

using Record = nlohmann::ordered_json;

bool upload_connected(const nlohmann::json& result) {
  if (!result.is_object()) return false;
  const auto it = result.find("status");
  return it != result.end() && it->is_string() && it->get<std::string>() == "connected";
}

std::string upload_error(const nlohmann::json& result) {
  if (!result.is_object()) return "Unknown upload failure";
  const auto it = result.find("error");
  if (it == result.end()) return "Unknown upload failure";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// The sync-log and audit lines of a failed step; `csv_path` only once there
// is a file.
void record_failure(const std::string& app_key, const std::string& app_lower, const std::string& step,
                    const std::optional<std::string>& csv_path, const std::string& error,
                    const std::string& started_at, const std::string& ended_at) {
  Record sync_line;
  sync_line["started_at"] = started_at;
  sync_line["ended_at"] = ended_at;
  sync_line["status"] = "failed";
  sync_line["step"] = step;
  if (csv_path) sync_line["csv_path"] = *csv_path;
  sync_line["app"] = app_lower;
  sync_line["error"] = error;
  append_jsonl(SYNC_LOG_PATH(), sync_line);
  Record audit_line;
  audit_line["timestamp"] = ended_at;
  audit_line["app"] = app_key;
  audit_line["status"] = "failed";
  audit_line["error"] = error;
  append_jsonl(AUDIT_LOG_PATH(), audit_line);
}

void record_success(const std::string& app_key, const std::string& app_lower, const std::string& csv_path,
                    const std::string& started_at, const std::string& ended_at) {
  Record s3;
  s3["started_at"] = started_at;
  s3["ended_at"] = ended_at;
  s3["status"] = "success";
  s3["csv_path"] = csv_path;
  s3["app"] = app_lower;
  append_jsonl(SYNC_LOG_PATH(), s3);
  Record a1;
  a1["timestamp"] = ended_at;
  a1["app"] = app_key;
  a1["status"] = "success";
  a1["csv_uploaded"] = csv_path;
  append_jsonl(AUDIT_LOG_PATH(), a1);
}

// The upload is confirmed at this point: a clean-up that fails only leaves
// older files behind, so it is a warning and the app still counts as synced
// (else the next overdue run would upload the same data again).
void remove_old_csvs(const std::string& app_name, const CleanupFn& cleanup_fn) {
  try {
    cleanup_fn();
  } catch (const std::exception& e) {
    report::warn("Could not remove old " + app_name + " CSV files: " + e.what());
  }
}

}  // namespace

bool _sync_app(const std::string& app_name, const ExportFn& export_fn, const CleanupFn& cleanup_fn,
               const std::string& started_at, browser::WebDriver& driver, bool notify_failure,
               const CycleInterrupt* interrupt) {
  const std::string app_lower = ascii_lower(app_name);
  const std::string app_key = key_for_display_name(app_name).value_or(app_name);
  // A failure after a stop request is the stopped browser's, not the app's.
  const auto check_interrupt = [interrupt] {
    if (interrupt && interrupt->requested()) throw CycleInterrupted();
  };

  const std::string csv_path = export_fn(driver);
  if (csv_path.empty()) {
    check_interrupt();
    record_failure(app_key, app_lower, app_lower + "_export", std::nullopt, "Failed to export CSV from " + app_name,
                   started_at, iso_utc_now());
    if (notify_failure) _notify_sync_failure(app_name, "export failed");
    return false;
  }

  config::ensure_private_file(csv_path);
  const nlohmann::json result = upload::upload_csv_to_quenlo(driver, csv_path, app_name);
  const std::string ended_at = iso_utc_now();

  if (upload_connected(result)) {
    remove_old_csvs(app_name, cleanup_fn);
    record_success(app_key, app_lower, csv_path, started_at, ended_at);
    report::line("\n" + app_name + " sync completed successfully");
    _notify_sync_success(app_name);
    return true;
  }

  check_interrupt();
  const std::string error = upload_error(result);
  record_failure(app_key, app_lower, "quenlo_upload", csv_path, error, started_at, ended_at);
  if (notify_failure) _notify_sync_failure(app_name, error);
  report::line("\n" + app_name + " sync failed: " + error);
  return false;
}

}  // namespace quenlo::sync_tool
