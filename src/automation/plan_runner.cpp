/*
 * Carries out user-management plans in a live browser session. Listing users opens the start page,
 * then runs the plan's Python scripts page by page: extraction yields rows, parse_user turns a row
 * into a record, and pagination decides whether to go on. Adding and removing users run no plan
 * scripts; they click and type through selectors inside guarded, which turns exceptions into
 * failure results. All three begin with expand_start_url, so each needs the Python interpreter.
 * Stop requests from Python pass through failure_text and guarded as PlanInterrupted instead of
 * becoming results.
 */
#include "automation/plan_runner.h"

#include <cctype>

#include "automation/python_bridge.h"
#include "browser/webdriver.h"
#include "common/errors.h"
#include "common/log.h"
#include "common/text.h"

namespace quenlo::automation {
namespace {

namespace py = pybind11;
using browser::Condition;
using browser::WebDriver;
using browser::WebElement;
namespace By = browser::By;

constexpr double kStartSettleSeconds = 10;
// Counts every run of the extraction script on a page, the first included: three empty runs mean
// two pauses of 3 seconds, 6 in all, before the page is accepted as empty.
constexpr int kMaxRetries = 3;
constexpr double kRetryPauseSeconds = 3;
constexpr int kMaxDuplicatePages = 2;
constexpr int kRemoveMaxPages = 10;

std::shared_ptr<spdlog::logger> logger() { return get_logger(PLAN_RUNNER_LOGGER); }

// An empty selector counts as absent, so a plan that writes empty text skips the optional step
// just as one that leaves the field out.
bool is_set(const std::optional<std::string>& v) { return v && !v->empty(); }

// Pauses like the scripting language's sleep: a negative length is an error.
void pause(const Clock& clock, double seconds) {
  if (seconds < 0) throw ValueError("sleep length must be non-negative");
  clock.sleep(Seconds(seconds));
}

// Releases the GIL around a blocking wait.
void pause_unlocked(const Clock& clock, double seconds) {
  // The calling thread must hold the GIL here. The destructor takes it back even when pause
  // throws, so the caller can go on using Python objects.
  py::gil_scoped_release release;
  pause(clock, seconds);
}

// A failure of a script step with its own message (not a Python error).
struct StepFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The text of the failure at hand, for "…: {error}" messages. Stop requests
// are re-raised as PlanInterrupted.
std::string failure_text() {
  // Call this only from inside a catch block: the bare throw re-raises the current exception to
  // sort it by type, and with none active the program terminates.
  try {
    throw;
  } catch (py::error_already_set& e) {
    // The stop check comes before the text is taken, so a KeyboardInterrupt leaves as an exception
    // and the caller's message around it is never built.
    if (detail::is_stop_request(e)) detail::rethrow_python_error(e);
    return detail::error_text(e);
  } catch (const PlanInterrupted&) {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  }
}

// Option of the role drop-down: trimmed text equal to the role first, so
// "Admin" never picks "Super Admin" while an exact "Admin" exists; then the
// first option that contains it.
WebElement find_role_option(WebDriver& driver, const std::string& role) {
  std::string literal = browser::xpath_literal(role);
  auto exact = driver.find_elements(By::XPATH, "//option[normalize-space(text())=normalize-space(" + literal + ")]");
  if (!exact.empty()) return exact.front();
  return driver.find_element(By::XPATH, "//option[contains(text(), " + literal + ")]");
}

// The failure mapping both user-changing executors share: expected browser
// failures become failure results, a stop request goes on to the caller.
template <class Body>
PlanActionResult guarded(const char* action, Body body) {
  try {
    return body();
  } catch (const browser::TimeoutError& e) {
    return plan_failure(std::string("Timeout waiting for element: ") + e.what());
  } catch (const browser::NoSuchElementError& e) {
    return plan_failure(std::string("Element not found: ") + e.what());
  } catch (const PlanInterrupted&) {
    // PlanInterrupted derives from std::exception, so this handler must stay above the general
    // one, or a stop request would come back as an ordinary failure result.
    throw;
  } catch (const std::exception& e) {
    logger()->error("Failed to {} user: {}", action, e.what());
    return plan_failure(e.what());
  }
}

}  // namespace

PythonError::PythonError(std::string type_name, const std::string& message)
    : std::runtime_error(message), type_name_(std::move(type_name)) {}

PlanActionResult plan_success() { return PlanActionResult{{"success", true}}; }

PlanActionResult plan_failure(const std::string& error) {
  PlanActionResult r = PlanActionResult::object();
  r["success"] = false;
  r["error"] = error;
  return r;
}

std::string expand_start_url(const std::string& start_url_template, const std::string& connection_default_url) {
  detail::ensure_python();
  py::gil_scoped_acquire gil;
  try {
    py::dict connection;
    // The connection is a dict, so templates reach the value by index: with a default URL of X,
    // "{connection[default_url]}/users" gives "X/users".
    connection["default_url"] = py::str(connection_default_url);
    py::object url = py::str(start_url_template).attr("format")(py::arg("connection") = connection);
    return url.cast<std::string>();
  } catch (py::error_already_set& e) {
    detail::rethrow_python_error(e);
  }
}

// Users come back in the order they were first seen. The start page is opened and left to settle
// before this function takes the GIL, so its long first wait doesn't hold up other Python threads.
std::vector<nlohmann::ordered_json> execute_get_users_plan(WebDriver& driver, const GetUsersPlan& plan,
                                                           const std::string& connection_default_url,
                                                           const Clock& clock) {
  auto log = logger();

  // 1. Start page (expansion and navigation failures reach the caller as they are).
  std::string start_url = expand_start_url(plan.start_url_template, connection_default_url);
  log->info("Navigating to {}", start_url);
  driver.get(start_url);
  pause(clock, kStartSettleSeconds);

  detail::ensure_python();
  // Declared outside the block below, so the lease and every Python object in it are destroyed
  // while the GIL is still held.
  py::gil_scoped_acquire gil;
  std::vector<nlohmann::ordered_json> all_users;
  {
    detail::DriverLease lease(driver);
    py::object by = detail::by_class();
    py::object time_module = py::module_::import("time");

    // 2. Parser.
    py::dict parsing_globals;
    py::object parse_user;
    try {
      // Run once and kept for all pages: globals that parse_user changes persist from page to
      // page, whereas the extraction and pagination scripts start from a new dict on each run.
      detail::run_script(plan.parsing_code, parsing_globals, "<parsing_code>");
      parse_user = detail::get_name(parsing_globals, "parse_user");
      if (parse_user.is_none() || !detail::truthy(parse_user))
        throw StepFailure("parsing_code must define a 'parse_user' function");
    } catch (...) {
      throw PlanExecutionError("Failed to compile parsing_code: " + failure_text());
    }

    py::set seen_emails;
    int current_page = 1;
    int duplicate_page_count = 0;

    // 3. Page loop: ends only by the stop rules below or a failure.
    for (;;) {
      log->info("Scraping page {}", current_page);
      int retry_count = 0;
      py::list extracted_rows;

      for (;;) {
        try {
          py::dict extraction_globals;
          extraction_globals["driver"] = lease.driver();
          extraction_globals["By"] = by;
          detail::run_script(plan.extraction_code, extraction_globals, "<extraction_code>");
          py::object rows = detail::get_name(extraction_globals, "rows");
          if (rows.is_none()) throw StepFailure("extraction_code must assign results to 'rows' variable");
          // Exactly a list is required: a tuple, a generator or a list subclass is refused. The
          // unchecked list macros in the row loop below rely on having a real list.
          if (!PyList_CheckExact(rows.ptr()))
            throw StepFailure("rows must be of type list, got " + detail::to_text(rows.get_type().attr("__name__")));
          // Taking a reference keeps the list alive after extraction_globals is destroyed at the
          // end of this try block.
          extracted_rows = py::reinterpret_borrow<py::list>(rows);
        } catch (...) {
          throw PlanExecutionError("Failed to execute extraction_code: " + failure_text());
        }
        if (py::len(extracted_rows) > 0) break;
        ++retry_count;
        if (retry_count < kMaxRetries) {
          log->warn("No rows found on page {}, retry {}/{}", current_page, retry_count, kMaxRetries);
          pause_unlocked(clock, kRetryPauseSeconds);
          continue;
        }
        log->warn("No rows found after {} retries on page {}", kMaxRetries, current_page);
        break;
      }

      size_t row_count = py::len(extracted_rows);
      log->info("Found {} user rows on page {}", row_count, current_page);

      int new_users_on_page = 0;
      // By index, like the language's own list iteration: parse_user may change the list.
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(extracted_rows.ptr()); ++i) {
        // PyList_GET_ITEM gives a borrowed reference. Holding a real one keeps the row alive for
        // the warning below even if parse_user removes it from the list.
        py::object cell_texts = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(extracted_rows.ptr(), i));
        try {
          py::object user_data = parse_user(cell_texts);
          py::object email = user_data.attr("get")("email", "");
          if (detail::truthy(email)) {
            int seen = PySet_Contains(seen_emails.ptr(), email.ptr());
            // An unhashable email, such as a list, makes the lookup return -1 with a Python error
            // pending. Throwing picks that error up, so the row is skipped and the next Python
            // call starts without it.
            if (seen < 0) throw py::error_already_set();
            if (!seen) {
              // Conversion comes before the email is marked as seen. If it throws, a later row
              // with the same email can still be added.
              nlohmann::ordered_json user = detail::to_json(user_data);
              if (PySet_Add(seen_emails.ptr(), email.ptr()) < 0) throw py::error_already_set();
              all_users.push_back(std::move(user));
              ++new_users_on_page;
            } else {
              log->debug("Skipping duplicate user: {}", detail::to_text(email));
            }
          }
        } catch (...) {
          std::string error = failure_text();
          std::string row_text;
          try {
            row_text = detail::to_text(cell_texts);
          } catch (...) {
            row_text = "<row>";
          }
          log->warn("Failed to parse user data from {}: {}", row_text, error);
        }
      }

      // Counts pages that had rows but gave nothing new, including pages where every row failed to
      // parse. With a limit of 2, one such page is tolerated and a second in a row stops the loop,
      // even if the pagination script keeps claiming more. A page with no rows resets the count.
      if (new_users_on_page == 0 && row_count > 0) {
        ++duplicate_page_count;
        log->warn("Page {} had no new users (duplicate page {}/{})", current_page, duplicate_page_count,
                  kMaxDuplicatePages);
        if (duplicate_page_count >= kMaxDuplicatePages) {
          log->info("Stopping: {} consecutive pages with all duplicates", kMaxDuplicatePages);
          break;
        }
      } else {
        duplicate_page_count = 0;
        log->info("Added {} new users from page {}", new_users_on_page, current_page);
      }

      if (!is_set(plan.pagination_code)) {
        log->info("No pagination code provided, done scraping");
        break;
      }
      // Stays false unless the script gives a true answer, so a missing answer, a false one or an
      // ordinary exception ends the loop while keeping the users gathered so far.
      bool more = false;
      try {
        py::dict pagination_globals;
        pagination_globals["driver"] = lease.driver();
        pagination_globals["By"] = by;
        pagination_globals["time"] = time_module;
        detail::run_script(*plan.pagination_code, pagination_globals, "<pagination_code>");
        py::object answer = detail::get_name(pagination_globals, "has_next");
        // result is read only when has_next is missing or None. A has_next of False is an answer
        // in itself, even if result is True.
        if (answer.is_none()) answer = detail::get_name(pagination_globals, "result");
        if (answer.is_none()) {
          log->warn("pagination_code did not return has_next/result variable");
        } else if (!detail::truthy(answer)) {
          log->info("No more pages after page {}", current_page);
        } else {
          more = true;
        }
      } catch (...) {
        log->warn("Pagination failed: {}", failure_text());
      }
      if (!more) break;
      ++current_page;
    }

    // 4. End.
    log->info("Scraped {} total users across {} pages", all_users.size(), current_page);
  }
  return all_users;
}

PlanActionResult execute_add_user_plan(WebDriver& driver, const AddUserPlan& plan, const std::string& email,
                                       const std::optional<std::string>& role,
                                       const std::string& connection_default_url, const Clock& clock) {
  auto log = logger();
  return guarded("add", [&]() -> PlanActionResult {
    std::string start_url = expand_start_url(plan.start_url_template, connection_default_url);
    log->info("Navigating to {}", start_url);
    driver.get(start_url);
    pause(clock, 2);

    if (is_set(plan.add_button_selector)) {
      log->info("Clicking add button to open form");
      driver.wait_for(By::CSS_SELECTOR, *plan.add_button_selector, Condition::Clickable, 10).click();
      pause(clock, 1);
    }

    log->info("Filling email: {}", email);
    WebElement input = driver.wait_for(By::CSS_SELECTOR, plan.email_input_selector, Condition::Present, 10);
    input.clear();
    input.send_keys(email);

    if (is_set(role) && is_set(plan.role_selector)) {
      log->info("Selecting role: {}", *role);
      driver.find_element(By::CSS_SELECTOR, *plan.role_selector).click();
      pause(clock, 0.5);
      find_role_option(driver, *role).click();
    }

    log->info("Clicking submit button");
    driver.wait_for(By::CSS_SELECTOR, plan.submit_button_selector, Condition::Clickable, 10).click();

    pause(clock, static_cast<double>(plan.wait_after_submit_seconds));

    // With no success selector, getting this far counts as success. The error selector is looked
    // at only when a success selector is set and matches nothing.
    if (!is_set(plan.success_indicator_selector)) {
      log->info("User added (no verification configured): {}", email);
      return plan_success();
    }
    std::optional<WebElement> success;
    // A missing element is an expected answer here, so it is caught locally, before guarded would
    // end the call; the error indicator can then supply a better message.
    try {
      success = driver.find_element(By::CSS_SELECTOR, *plan.success_indicator_selector);
    } catch (const browser::NoSuchElementError&) {
    }
    if (success) {
      std::string text = trim(success->text());
      if (is_set(plan.success_text_contains) && fold_lower(text).find(fold_lower(*plan.success_text_contains)) == std::string::npos)
        return plan_failure("Success indicator found but text doesn't match: " + text);
      log->info("User added successfully: {}", email);
      return plan_success();
    }
    if (is_set(plan.error_indicator_selector)) {
      std::optional<WebElement> error_element;
      try {
        error_element = driver.find_element(By::CSS_SELECTOR, *plan.error_indicator_selector);
      } catch (const browser::NoSuchElementError&) {
      }
      if (error_element) return plan_failure(trim(error_element->text()));
    }
    return plan_failure("Success indicator not found after submit");
  });
}

// Works in three stages: find the row, page by page; check that the plan can confirm; then delete
// and verify. Nothing is clicked for deletion before a row matches, and only the first matching
// row is used.
PlanActionResult execute_remove_user_plan(WebDriver& driver, const RemoveUserPlan& plan, const std::string& email,
                                          const std::string& connection_default_url, const Clock& clock) {
  auto log = logger();
  return guarded("remove", [&]() -> PlanActionResult {
    std::string start_url = expand_start_url(plan.start_url_template, connection_default_url);
    log->info("Navigating to {}", start_url);
    driver.get(start_url);
    pause(clock, 2);

    const std::string wanted = fold_lower(email);
    std::optional<WebElement> user_row;
    int page = 0;
    while (page < kRemoveMaxPages) {
      ++page;
      log->info("Searching for user {} on page {}", email, page);
      std::vector<WebElement> rows;
      try {
        rows = driver.find_elements(By::CSS_SELECTOR, plan.row_selector);
      } catch (const browser::NoSuchElementError&) {
        return plan_failure("User rows not found with selector: " + plan.row_selector);
      }
      for (const auto& row : rows) {
        std::string cell_text;
        try {
          cell_text = row.find_element(By::CSS_SELECTOR, plan.email_selector).text();
        } catch (const browser::NoSuchElementError&) {
          continue;
        }
        if (fold_lower(trim_space(cell_text)) == wanted) {
          user_row = row;
          break;
        }
      }
      if (user_row) break;

      const auto& pager = plan.pagination;
      if (!pager || !pager->has_pagination || !is_set(pager->next_button_selector)) break;
      try {
        WebElement next = driver.find_element(By::CSS_SELECTOR, *pager->next_button_selector);
        // An explicit null or empty attribute name falls back to "disabled", the same value the
        // model gives an absent field.
        std::string attribute = is_set(pager->disabled_attribute) ? *pager->disabled_attribute : "disabled";
        // Presence alone marks the last page: the attribute's value isn't looked at, so an empty
        // value counts too.
        if (next.get_attribute(attribute).has_value()) break;
        next.click();
        pause(clock, 2);
      } catch (const browser::NoSuchElementError&) {
        break;
      }
    }
    if (!user_row) return plan_failure("User with email " + email + " not found in list");

    // Refuse before the destructive click: a plan that cannot confirm would
    // leave the dialog open with the user's deletion half done.
    if (plan.has_confirmation_modal && !is_set(plan.confirm_button_selector))
      return plan_failure("Confirmation modal enabled but no confirm button selector");

    log->info("Found user {}, clicking delete button", email);
    user_row->find_element(By::CSS_SELECTOR, plan.delete_button_selector).click();
    pause(clock, 1);

    if (plan.has_confirmation_modal) {
      log->info("Confirming deletion in modal");
      // The dereference relies on the check made before the delete click, which returned early
      // when this selector was unset.
      driver.wait_for(By::CSS_SELECTOR, *plan.confirm_button_selector, Condition::Clickable, 5).click();
    }

    pause(clock, static_cast<double>(plan.wait_after_delete_seconds));

    if (is_set(plan.success_indicator_selector)) {
      try {
        driver.find_element(By::CSS_SELECTOR, *plan.success_indicator_selector);
      } catch (const browser::NoSuchElementError&) {
        return plan_failure("Success indicator not found after deletion");
      }
      log->info("User removed successfully: {}", email);
      return plan_success();
    }
    log->info("User removed (no verification configured): {}", email);
    return plan_success();
  });
}

}  // namespace quenlo::automation
