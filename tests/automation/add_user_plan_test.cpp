/*
 * Runs the plan that adds one user against a fixture page in a browser, then checks the returned
 * result, what the page recorded as submitted, the log lines and the requested pauses. Each test
 * starts from a working base plan and changes only the part it is about, and the query string
 * steers how the page answers. One log capture serves the whole test, so loops clear it before
 * each case, while every run gets a new clock.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "automation/plan_runner.h"
#include "automation/plan_test_support.h"
#include "browser/webdriver.h"
#include "support/fixture_server.h"

namespace quenlo::automation {
namespace {

using nlohmann::json;
using testing::HookClock;
using testing::LogCapture;

class AddUserPlanTest : public testing::BrowserTest {
 protected:
  // The query joins the template before it is expanded as a format string, so a literal brace in
  // it would be taken for a placeholder.
  static AddUserPlan base_plan(const std::string& query = "") {
    AddUserPlan p;
    p.start_url_template = "{connection[default_url]}/automation/add_user.html" + query;
    p.add_button_selector = "#open-invite";
    p.email_input_selector = "#email";
    p.role_selector = "#role";
    p.submit_button_selector = "#submit";
    p.success_indicator_selector = ".toast-success";
    p.error_indicator_selector = ".toast-error";
    return p;
  }
  // A fresh clock makes pauses() cover this run alone; the logs are not cleared here.
  PlanActionResult run(const AddUserPlan& p, const std::string& email, std::optional<std::string> role) {
    clock_ = std::make_unique<HookClock>();
    return execute_add_user_plan(driver(), p, email, role, server().base_url(), *clock_);
  }
  json submitted() { return driver().execute_script("return window.submitted"); }

  // Null until the first run().
  std::unique_ptr<HookClock> clock_;
  LogCapture logs_;
};

// An exact option wins over an earlier one that merely contains the text, so "Admin" must not pick
// "Super Admin". Only without an exact match does a part suffice: "Memb" gives "Member". The two
// quoted names check that one or both kinds of quote survive the option lookup.
TEST_F(AddUserPlanTest, PicksTheExactRoleBeforeAPartialMatch) {
  struct Case {
    std::optional<std::string> role;
    std::string selected;
  };
  std::vector<Case> cases = {
      {"Admin", "Admin"},  // "Super Admin" comes first in the list
      {"Memb", "Member"},
      {"Owner's Deputy", "Owner's Deputy"},
      {"The \"Owner's\" Friend", "The \"Owner's\" Friend"},
      {"Super", "Super Admin"},
  };
  for (const auto& c : cases) {
    logs_.clear();
    PlanActionResult r = run(base_plan(), "New.Person@Example.com ", c.role);
    EXPECT_EQ(r, plan_success()) << *c.role << ": " << r.dump();
    EXPECT_EQ(submitted()["role"], c.selected) << *c.role;
    EXPECT_EQ(submitted()["email"], "New.Person@Example.com ");  // typed as given, field cleared first
    EXPECT_TRUE(logs_.has("Selecting role: " + *c.role));
    EXPECT_TRUE(logs_.has("User added successfully: New.Person@Example.com "));
    // The half-second pause belongs to the role step; runs without that step give {2, 1, 2}.
    EXPECT_EQ(clock_->pauses(), (std::vector<double>{2, 1, 0.5, 2}));
  }
  // The log now holds just the last case, hence the role "Super". Comparing the whole list pins
  // the order of the steps and rules out extra lines.
  const auto& texts = logs_.texts();
  std::vector<std::string> expected = {
      "Navigating to " + server().base_url() + "/automation/add_user.html",
      "Clicking add button to open form",
      "Filling email: New.Person@Example.com ",
      "Selecting role: Super",
      "Clicking submit button",
      "User added successfully: New.Person@Example.com ",
  };
  EXPECT_EQ(texts, expected);
}

TEST_F(AddUserPlanTest, RoleStepRunsOnlyWithRoleAndSelector) {
  struct Case {
    const char* label;
    std::optional<std::string> role;
    bool with_selector;
  };
  for (const Case& c : {Case{"no_role", std::nullopt, true}, Case{"empty_role", std::string(""), true},
                        Case{"no_selector", std::string("Admin"), false}}) {
    logs_.clear();
    AddUserPlan p = base_plan();
    if (!c.with_selector) p.role_selector = std::nullopt;
    EXPECT_EQ(run(p, "a@example.com", c.role), plan_success()) << c.label;
    // The page preselects "Super Admin", so finding it here shows that the plan left the dropdown
    // alone, even in the case that asked for "Admin".
    EXPECT_EQ(submitted()["role"], "Super Admin") << c.label;  // untouched default
    EXPECT_EQ(logs_.count_prefix("Selecting role: "), 0u) << c.label;
    EXPECT_EQ(clock_->pauses(), (std::vector<double>{2, 1, 2})) << c.label;
  }
}

TEST_F(AddUserPlanTest, VerificationOutcomes) {
  struct Case {
    const char* label;
    std::string query;
    std::optional<std::string> success_selector;
    std::optional<std::string> contains;
    std::optional<std::string> error_selector;
    PlanActionResult expected;
  };
  // Without a success selector the submit counts as success, even though that page shows an error.
  // An error element that exists but is empty yields its own empty message, not the general "not
  // found" one.
  std::vector<Case> cases = {
      {"contains_ignoring_case", "", ".toast-success", "invited", ".toast-error", plan_success()},
      {"text_mismatch", "", ".toast-success", "removed", ".toast-error",
       plan_failure("Success indicator found but text doesn't match: User INVITED")},
      {"no_expected_text", "?message=whatever", ".toast-success", std::nullopt, ".toast-error", plan_success()},
      {"empty_expected_text", "?message=whatever", ".toast-success", std::string(""), ".toast-error", plan_success()},
      {"no_verification_configured", "?outcome=error&message=Seat%20limit", std::nullopt, "x", ".toast-error",
       plan_success()},
      {"error_message_trimmed", "?outcome=error&message=%20%20Seat%20limit%20reached%20", ".toast-success", "invited",
       ".toast-error", plan_failure("Seat limit reached")},
      {"error_element_empty", "?outcome=error&message=", ".toast-success", std::nullopt, ".toast-error",
       plan_failure("")},
      {"nothing_shown", "?outcome=none", ".toast-success", std::nullopt, ".toast-error",
       plan_failure("Success indicator not found after submit")},
      {"nothing_shown_no_error_selector", "?outcome=error&message=x", ".toast-success", std::nullopt, std::nullopt,
       plan_failure("Success indicator not found after submit")},
  };
  for (const auto& c : cases) {
    logs_.clear();
    AddUserPlan p = base_plan(c.query);
    p.success_indicator_selector = c.success_selector;
    p.success_text_contains = c.contains;
    p.error_indicator_selector = c.error_selector;
    PlanActionResult r = run(p, "a@example.com", std::nullopt);
    EXPECT_EQ(r, c.expected) << c.label << ": " << r.dump();
    // "error" sorts before "success", so this fails if the result type stops keeping insertion
    // order.
    EXPECT_EQ(r.begin().key(), "success") << c.label;
    if (!c.success_selector) {
      EXPECT_TRUE(logs_.has("User added (no verification configured): a@example.com"));
    }
    // Failed verification is an ordinary outcome, reported in the result without an error line.
    EXPECT_TRUE(logs_.at(spdlog::level::err).empty()) << c.label;
  }
}

TEST_F(AddUserPlanTest, BrowserFailuresBecomeFailureResults) {
  struct Case {
    const char* label;
    std::string query;
    std::function<void(AddUserPlan&)> change;
    std::optional<std::string> role;
    std::string prefix;
    bool error_logged;
  };
  // Timeouts and missing elements are only returned, while the malformed selector "##" is also
  // logged as an error. The role cases must pass a role, since otherwise the role selector is
  // never used.
  std::vector<Case> cases = {
      {"submit_never_clickable", "?submit=disabled", [](AddUserPlan&) {}, std::nullopt,
       "Timeout waiting for element: ", false},
      {"email_field_missing", "", [](AddUserPlan& p) { p.email_input_selector = "#no-email"; }, std::nullopt,
       "Timeout waiting for element: ", false},
      {"role_option_missing", "", [](AddUserPlan&) {}, std::string("Auditor"), "Element not found: ", false},
      {"role_dropdown_missing", "", [](AddUserPlan& p) { p.role_selector = "#no-role"; }, std::string("Admin"),
       "Element not found: ", false},
      {"bad_selector", "", [](AddUserPlan& p) { p.role_selector = "##"; }, std::string("Admin"), "", true},
  };
  for (const auto& c : cases) {
    logs_.clear();
    AddUserPlan p = base_plan(c.query);
    c.change(p);
    PlanActionResult r = run(p, "a@example.com", c.role);
    ASSERT_EQ(r["success"], false) << c.label;
    std::string error = r["error"];
    EXPECT_EQ(error.rfind(c.prefix, 0), 0u) << c.label << ": " << error;
    // The rest of the message is not fixed here, but some detail must follow the prefix.
    EXPECT_GT(error.size(), c.prefix.size()) << c.label;
    EXPECT_EQ(logs_.at(spdlog::level::err).size(), c.error_logged ? 1u : 0u) << c.label;
    if (c.error_logged) {
      EXPECT_EQ(logs_.at(spdlog::level::err)[0], "Failed to add user: " + error);
    }
  }
}

// An unknown placeholder raises a Python KeyError, whose text is the key in quotes, hence 'tenant'
// as the whole message. Unlike the user-listing plan, this one turns the error into a failure
// result.
TEST_F(AddUserPlanTest, UnusableStartUrlIsAFailureWithoutNavigation) {
  std::string before = driver().current_url();
  AddUserPlan p = base_plan();
  p.start_url_template = "{connection[default_url]}/{tenant}/users";
  PlanActionResult r = run(p, "a@example.com", std::nullopt);
  EXPECT_EQ(r, plan_failure("'tenant'"));
  EXPECT_EQ(logs_.at(spdlog::level::err), (std::vector<std::string>{"Failed to add user: 'tenant'"}));
  EXPECT_EQ(driver().current_url(), before);
}

}  // namespace
}  // namespace quenlo::automation
