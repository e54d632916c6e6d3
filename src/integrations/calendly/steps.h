#pragma once
// Steps both Calendly workflows take the same way: start page, search, row
// menu button, and the shape of their results.
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "automation/model.h"
#include "automation/workflow.h"
#include "browser/webdriver.h"

namespace quenlo::calendly::steps {

// The session's driver (the context's, else its browser manager's); throws
// when the context carries neither.
browser::WebDriver& context_driver(const automation::WorkflowContext& ctx);

// Loads the start page: through the browser manager (ready once the search
// field is present), else directly followed by a 3-second pause.
void open_start_page(const automation::WorkflowContext& ctx, browser::WebDriver& driver, const std::string& url);

// Reads the plan (logging "Loaded ... plan") and opens the connection's start
// page. nullopt when the plan file is missing; `missing` then holds the result.
std::optional<nlohmann::json> load_plan_and_open(const automation::WorkflowContext& ctx, browser::WebDriver& driver,
                                                 const std::filesystem::path& plan_path,
                                                 automation::WorkflowResult& missing);

// Puts `email` into the users-table search field, replacing its content.
// Throws `not_interactable_error` when the browser manager finds no usable field.
void search_for(const automation::WorkflowContext& ctx, browser::WebDriver& driver, const std::string& email,
                const std::string& not_interactable_error);

// The row's menu (kebab) button: the plan's selector (`selector_key`), the
// fallback selectors, then the fallback scan. Throws when none renders.
browser::WebElement find_menu_button(const automation::WorkflowContext& ctx, const browser::WebElement& row,
                                     const nlohmann::json& plan, const std::string& selector_key);

// A click that falls back to a script click when something covers the element.
void click_with_script_fallback(browser::WebDriver& driver, const browser::WebElement& element);

automation::WorkflowResult success_result(const models::Model& result_model);
automation::WorkflowResult soft_failure(const models::Model& result_model, const std::string& message);
// `prefix` + the error's text as the result's error, the text alone in output.
automation::WorkflowResult generic_failure(const models::Model& result_model, const std::string& prefix,
                                           const std::string& what);

// A plan value as it goes into a log line.
std::string log_text(const nlohmann::json& value);

}  // namespace quenlo::calendly::steps
