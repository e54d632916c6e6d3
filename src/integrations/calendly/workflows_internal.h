#pragma once
// Pieces shared by the two Calendly workflows, exposed for their tests: plan
// loading, element finders, the role stage and the models.
#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "automation/model.h"
#include "automation/workflow.h"
#include "browser/webdriver.h"
#include "common/clock.h"
#include "common/text.h"

namespace quenlo::calendly {

inline constexpr const char* LOGGER_NAME = "quenlo_local_agent.integrations.calendly.workflows";
std::shared_ptr<spdlog::logger> logger();

inline const std::vector<std::string> SEARCH_INPUT_SELECTORS = {
    "input[placeholder*='Search']",
    "input[type='search']",
};
inline const std::vector<std::string> KEBAB_FALLBACK_SELECTORS = {
    "button[aria-haspopup='menu']",
    "button[id^='radix-'][aria-haspopup='menu']",
    "button[aria-expanded='false']",
};

// ---- models -------------------------------------------------------------
const models::ModelPtr& CalendlyRemoveUserFields();
const models::ModelPtr& CalendlyRemoveUserResult();
const models::ModelPtr& CalendlyChangeRoleFields();
const models::ModelPtr& CalendlyChangeRoleResult();

// Validates run parameters with `model` and refuses an empty or blank
// "email" (models::ValidationError). Absent parameters raise as well.
models::Json validate_calendly_params(const models::Model& model, const std::optional<models::Json>& params);

// ---- plans --------------------------------------------------------------
// The plan as one JSON value: an object, or null when the file holds null.
// Throws on a missing file, invalid JSON (nlohmann parse_error) and any other
// top-level value (TypeError).
nlohmann::json _load_plan(const std::filesystem::path& plan_path);

// Required key: throws when the plan is not an object or lacks `key`.
const nlohmann::json& plan_required(const nlohmann::json& plan, const std::string& key);
std::string plan_required_text(const nlohmann::json& plan, const std::string& key);
// Optional key: the default when absent.
nlohmann::json plan_optional(const nlohmann::json& plan, const std::string& key, nlohmann::json fallback);
// A pause length in seconds from a plan value; throws unless a number >= 0.
double plan_seconds(const nlohmann::json& value, const std::string& key);

// ---- finders ------------------------------------------------------------
// True when `email` stands in `text` as a whole address, ignoring case: no
// address character right before it and no domain character right after it.
// An empty or blank address matches nothing.
bool _email_in_text(std::string_view text, std::string_view email);

std::optional<browser::WebElement> _find_user_row(browser::WebDriver& driver,
                                                  const std::vector<browser::WebElement>& rows,
                                                  const std::string& email);
std::optional<browser::WebElement> _wait_for_user_row(browser::WebDriver& driver, const std::string& row_selector,
                                                      const std::string& email, double timeout,
                                                      const Clock& clock);
std::optional<browser::WebElement> _find_menu_button_fallback(const browser::WebElement& user_row);
std::optional<browser::WebElement> _find_clickable_text_element(const std::vector<browser::WebElement>& elements,
                                                                const std::string& text);

// ---- role stage ---------------------------------------------------------
// Script that clicks the option of `role_lower`: by `derived_option_id` when
// the document holds it, else by its text anywhere in the document.
std::string _compose_js_select(const std::string& role_lower, const std::string& derived_option_id);
// Script that clicks the option of `role_lower` by its text inside the list
// with id `listbox_id` (the whole document when that list is not there).
std::string _compose_js_select_in_listbox(const std::string& role_lower, const std::string& listbox_id);
// The script for a combobox whose "aria-controls" reads `controls_id`.
std::string js_select_for(const std::string& role, const std::string& controls_id);

// Opens the role list, selects `role`, clicks Apply and pauses. nullopt on
// success, else the soft failure's message.
std::optional<std::string> _select_role_and_apply(browser::WebDriver& driver, const browser::WebElement& dialog,
                                                  const nlohmann::json& plan, const std::string& role,
                                                  const Clock& clock);

// ---- workflow bodies ----------------------------------------------------
// The blocking runs behind the two workflows, with the plan file given.
automation::WorkflowResult run_remove_user(const automation::WorkflowContext& ctx,
                                           const std::optional<models::Json>& params,
                                           const std::filesystem::path& plan_path);
automation::WorkflowResult run_change_role(const automation::WorkflowContext& ctx,
                                           const std::optional<models::Json>& params,
                                           const std::filesystem::path& plan_path);

}  // namespace quenlo::calendly
