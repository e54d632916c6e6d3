#pragma once
// Generic executors that carry out a plan (plan_schema.h) in a browser
// session already signed in to the app. They drive the WebDriver they are
// given directly, block the calling thread (run them through
// async::run_blocking from the event loop) and keep no state between calls.
//
// The get-users plan's scripts run in the process's embedded Python
// interpreter (started on first use, without its own signal handlers), each
// in a fresh namespace with the full built-ins. Scripts see the session as
// `driver` and the locator kinds as `By`, in the usual scripting style
// (driver.find_elements(By.CSS_SELECTOR, "tr"), element.text, ...); WebDriver
// errors reach them as exceptions named NoSuchElementException,
// StaleElementReferenceException, TimeoutException, ... importable from the
// module `quenlo_webdriver`.
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "automation/plan_schema.h"
#include "common/clock.h"

namespace quenlo::browser {
class WebDriver;
}

namespace quenlo::automation {

// Raised when plan execution fails.
class PlanExecutionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An error raised by Python code (a plan script or the start URL template):
// what() is Python's str() of the exception, type_name() its class name
// ("KeyError", "AttributeError", ...).
class PythonError : public std::runtime_error {
 public:
  PythonError(std::string type_name, const std::string& message);
  const std::string& type_name() const { return type_name_; }

 private:
  std::string type_name_;
};

// A stop request raised inside a plan script (KeyboardInterrupt, SystemExit):
// never wrapped, logged or skipped by the executors.
class PlanInterrupted : public PythonError {
 public:
  using PythonError::PythonError;
};

// {"success": true} alone, or {"success": false, "error": text}, in that order.
using PlanActionResult = nlohmann::ordered_json;
PlanActionResult plan_success();
PlanActionResult plan_failure(const std::string& error);

// The start URL: `start_url_template`.format(connection={"default_url": url})
// with Python's own format rules. Throws PythonError (AttributeError for
// "{connection.default_url}", KeyError for other keys, IndexError for "{}").
std::string expand_start_url(const std::string& start_url_template, const std::string& connection_default_url);

// Opens the start page, runs the plan's extraction/parsing/pagination
// scripts page by page and returns the user maps (first seen wins per
// e-mail). Throws PlanExecutionError when the parsing or extraction script
// fails; start URL (PythonError) and navigation failures propagate unchanged.
std::vector<nlohmann::ordered_json> execute_get_users_plan(browser::WebDriver& driver, const GetUsersPlan& plan,
                                                           const std::string& connection_default_url,
                                                           const Clock& clock = system_clock());

// Opens the add form, types the address, picks the role (an option whose
// trimmed text equals `role`, else the first that contains it), submits and
// checks the page. Never throws for browser failures: they are failure results.
PlanActionResult execute_add_user_plan(browser::WebDriver& driver, const AddUserPlan& plan, const std::string& email,
                                       const std::optional<std::string>& role = std::nullopt,
                                       const std::string& connection_default_url = "",
                                       const Clock& clock = system_clock());

// Finds the row whose e-mail cell equals `email` (ignoring case; up to 10
// pages), deletes it, confirms and checks. Never throws for browser failures.
PlanActionResult execute_remove_user_plan(browser::WebDriver& driver, const RemoveUserPlan& plan,
                                          const std::string& email, const std::string& connection_default_url = "",
                                          const Clock& clock = system_clock());

// The module's logger name.
inline constexpr const char* PLAN_RUNNER_LOGGER = "quenlo_local_agent.automation.plan_runner";

}  // namespace quenlo::automation
