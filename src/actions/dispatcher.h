#pragma once
// One pass over the workspace's pending operation runs.
#include <nlohmann/json.hpp>

#include "actions/platform_client.h"
#include "common/async.h"

namespace quenlo::actions {

inline constexpr const char* DESTRUCTIVE_OPERATIONS[] = {"openai_delete_user", "calendly_remove_user"};
inline constexpr int ARTIFACT_RETENTION_DAYS = 30;

// Returns the CycleSummary {"total", "completed", "failed"} (ordered).
async::awaitable<nlohmann::ordered_json> process_pending_operations(QuenloPlatformClient& api,
                                                                    const nlohmann::json& connection_metadata);

}  // namespace quenlo::actions
