#pragma once
// The Calendly workflows: removing a user and changing a user's role in the
// admin console, guided by the selector plans shipped beside this library.
#include <filesystem>
#include <optional>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "automation/workflow.h"

namespace quenlo::calendly {

inline constexpr const char* REMOVE_USER_OPERATION_KEY = "calendly_remove_user";
inline constexpr const char* CHANGE_ROLE_OPERATION_KEY = "calendly_change_user_role";

// Seconds given to the browser layer while a row's menu button renders.
inline constexpr double MENU_RENDER_WAIT_SECONDS = 60;

// <directory of the loaded workflows library>/plans/remove_user.json and
// .../change_role.json, fixed on first use.
const std::filesystem::path& REMOVE_USER_PLAN_PATH();
const std::filesystem::path& CHANGE_ROLE_PLAN_PATH();

// Both are IWorkflow: awaited with the context and the validated parameters
// (nullopt when the run brought none). The browser part runs on a worker
// thread; every pause and poll goes through context.clock.
asio::awaitable<automation::WorkflowResult> calendly_remove_user_workflow(
    const automation::WorkflowContext& workflow_context, std::optional<nlohmann::ordered_json> params);
asio::awaitable<automation::WorkflowResult> calendly_change_role_workflow(
    const automation::WorkflowContext& workflow_context, std::optional<nlohmann::ordered_json> params);

// Enters both workflows in the operation registry with their input models.
// Safe to call more than once.
void register_calendly_operations();

}  // namespace quenlo::calendly
