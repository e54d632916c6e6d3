/*
 * Keeps the dispatcher's records on disk: a log with one JSON object per line, and a private
 * folder of artifacts per operation run. Folder names join a UTC time stamp to a cleaned run id,
 * so they sort by time. Cleanup works from each folder's modification time, not from its name, and
 * passes over links and folders it cannot remove.
 */
#include "actions/audit.h"

#include <ctime>
#include <system_error>

#include "actions/dispatcher.h"
#include "common/config.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/log.h"

namespace quenlo::actions {

namespace fs = std::filesystem;

fs::path audit_log_path() { return config::cfg().LOGS_DIR / "audit.log"; }
fs::path artifacts_dir() { return config::cfg().ARTIFACTS_DIR; }

// Run "a/b" at 03:04:05 UTC on 2 January 2026 gives 20260102_030405_a_b.
std::string artifact_folder_name(const std::string& run_id, std::chrono::system_clock::time_point now) {
  constexpr std::size_t kMaxName = 200;
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &tm);

  std::string id = run_id;
  for (char& c : id)
    if (c == '/' || c == '\\' || c == '\0') c = '_';
  // An id made only of dots, such as "..", becomes underscores of equal length.
  if (!id.empty() && id.find_first_not_of('.') == std::string::npos) id.assign(id.size(), '_');

  std::string name = std::string(stamp) + "_" + id;
  // The limit is in bytes: the stamp and underscore take 16, leaving 184 for the id. If a
  // three-byte character starts at 198, the cut moves from 200 to 198.
  if (name.size() > kMaxName) {
    std::size_t cut = kMaxName;
    // Do not split a UTF-8 sequence: back off continuation bytes.
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name.resize(cut);
  }
  return name;
}

// Two calls for one run within the same second yield the same folder.
fs::path artifact_dir_for_operation(const nlohmann::json& op_run_id) {
  if (!op_run_id.is_string())
    throw TypeError(std::string("op_run_id: expected a string, received ") + op_run_id.type_name());
  fs::path dir = artifacts_dir() / artifact_folder_name(op_run_id.get<std::string>(), std::chrono::system_clock::now());
  // The screenshots in it show the console's user lists.
  config::ensure_private_dir(dir);
  return dir;
}

void write_audit_entry(const nlohmann::ordered_json& entry) {
  if (!entry.is_object())
    throw TypeError(std::string("entry: expected an object (map), received ") + entry.type_name());
  const fs::path path = audit_log_path();
  fs::create_directories(path.parent_path());
  append_jsonl(path, entry);
}

void cleanup_old_artifacts() {
  const fs::path root = artifacts_dir();
  if (!fs::exists(root)) return;
  const auto cutoff =
      fs::file_time_type::clock::now() - std::chrono::seconds(static_cast<long long>(ARTIFACT_RETENTION_DAYS) * 86400);
  auto logger = get_logger(DISPATCHER_LOGGER);
  for (const auto& entry : fs::directory_iterator(root)) {
    const fs::path path = entry.path();
    if (!fs::is_directory(path)) continue;         // follows a link; failures propagate
    if (!(fs::last_write_time(path) < cutoff)) continue;
    // Never delete through a link, and leave what it points to alone.
    if (fs::is_symlink(fs::symlink_status(path))) continue;
    try {
      // Failures land in ec, so the success line is logged only after a complete removal.
      std::error_code ec;
      fs::remove_all(path, ec);
      if (ec) continue;
      logger->info("Cleaned up old artifact: " + path.filename().string());
    } catch (const std::exception&) {
      // A folder that cannot go now is tried again by a later cycle.
    }
  }
}

}  // namespace quenlo::actions
