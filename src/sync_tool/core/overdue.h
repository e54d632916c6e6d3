#pragma once
// Each app's latest successful upload, from the end of the sync audit log,
// and the overdue rule of the scheduled run.
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quenlo::sync_tool {

using TimePoint = std::chrono::system_clock::time_point;
// Target key -> latest success, in target order (duplicates once).
using LastSuccessMap = std::vector<std::pair<std::string, std::optional<TimePoint>>>;

// Empty or absent `app_keys`: every registry key.
LastSuccessMap _per_app_last_success(const std::optional<std::vector<std::string>>& app_keys = std::nullopt);
std::optional<TimePoint> _last_successful_sync_time(const std::optional<std::vector<std::string>>& app_keys = std::nullopt);
bool _is_sync_overdue(const std::optional<std::vector<std::string>>& app_keys = std::nullopt);
// The rule at a given current time (UTC).
bool _is_sync_overdue_at(const std::optional<std::vector<std::string>>& app_keys, TimePoint now);

}  // namespace quenlo::sync_tool
