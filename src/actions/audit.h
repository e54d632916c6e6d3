#pragma once
// The dispatcher's durable traces: the audit log (one JSON line per claimed
// run) and the per-run artifact folders with their retention clean-up.
#include "common/async.h"  // first: see http_client.h
#include <chrono>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace quenlo::actions {

inline constexpr const char* DISPATCHER_LOGGER = "quenlo_local_agent.actions.dispatcher";

// LOGS_DIR/"audit.log" and ARTIFACTS_DIR of the configuration module.
std::filesystem::path audit_log_path();
std::filesystem::path artifacts_dir();

// "%Y%m%d_%H%M%S" (UTC) + "_" + the run id made safe as one folder name:
// "/", "\" and NUL become "_", an id made only of dots becomes underscores,
// and the whole name is cut to 200 bytes (at a UTF-8 boundary).
std::string artifact_folder_name(const std::string& run_id, std::chrono::system_clock::time_point now);

// Creates ARTIFACTS_DIR/<name> (and missing parents) and returns it.
// TypeError when the id is not text; file-system failures are raised.
std::filesystem::path artifact_dir_for_operation(const nlohmann::json& op_run_id);

// Appends `entry` (an object) to the audit log as one line in one write(),
// creating the logs folder when missing. TypeError when not an object.
void write_audit_entry(const nlohmann::ordered_json& entry);

// Removes folders directly in ARTIFACTS_DIR whose modification time is older
// than ARTIFACT_RETENTION_DAYS. Files and symbolic links are left alone; a
// folder that cannot be removed is skipped silently.
void cleanup_old_artifacts();

}  // namespace quenlo::actions
