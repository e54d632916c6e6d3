// One app's sync inside the cycle's browser: export, upload, records, notice.
#include "sync_tool/run/run.h"  // first: it brings Asio in before any standard header

#include <exception>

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

void record_export_failure(const std::string& app_name, const std::string& app_key, const std::string& app_lower,
                           const std::string& started_at, const std::string& ended_at) {
  const std::string error = "Failed to export CSV from " + app_name;
  Record s1;
  s1["started_at"] = started_at;
  s1["ended_at"] = ended_at;
  s1["status"] = "failed";
  s1["step"] = app_lower + "_export";
  s1["app"] = app_lower;
  s1["error"] = error;
  append_jsonl(SYNC_LOG_PATH(), s1);
  Record a2;
  a2["timestamp"] = ended_at;
  a2["app"] = app_key;
  a2["status"] = "failed";
  a2["error"] = error;
  append_jsonl(AUDIT_LOG_PATH(), a2);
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

void record_upload_failure(const std::string& app_key, const std::string& app_lower, const std::string& csv_path,
                           const std::string& error, const std::string& started_at, const std::string& ended_at) {
  Record s2;
  s2["started_at"] = started_at;
  s2["ended_at"] = ended_at;
  s2["status"] = "failed";
  s2["step"] = "quenlo_upload";
  s2["csv_path"] = csv_path;
  s2["app"] = app_lower;
  s2["error"] = error;
  append_jsonl(SYNC_LOG_PATH(), s2);
  Record a3;
  a3["timestamp"] = ended_at;
  a3["app"] = app_key;
  a3["status"] = "failed";
  a3["error"] = error;
  append_jsonl(AUDIT_LOG_PATH(), a3);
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
    record_export_failure(app_name, app_key, app_lower, started_at, iso_utc_now());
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
  record_upload_failure(app_key, app_lower, csv_path, error, started_at, ended_at);
  if (notify_failure) _notify_sync_failure(app_name, error);
  report::line("\n" + app_name + " sync failed: " + error);
  return false;
}

}  // namespace quenlo::sync_tool
