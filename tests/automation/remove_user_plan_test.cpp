/*
 * Runs the plan that removes a user against a fixture page in a browser, then checks the returned
 * result, the page's own counters and the log. The query string sets what the page shows;
 * base_plan() gives a plan that fits it, a case changes that plan through a callback, run()
 * executes it and page_state() reads back what the page recorded. The browser and the captured log
 * are shared by the cases of a test, so the loops clear the log and build the plan anew for each
 * case.
 */
#include <gtest/gtest.h>

#include <functional>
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

json member(const std::string& email) { return json{{"email", email}}; }

class RemoveUserPlanTest : public testing::BrowserTest {
 protected:
  // Starts with confirmation, success check and pagination all in use, so a case only has to take
  // away or alter the part it is about. has_confirmation_modal is left at its default, which
  // expects the modal.
  static RemoveUserPlan base_plan(const std::string& query) {
    RemoveUserPlan p;
    p.start_url_template = "{connection[default_url]}/automation/remove_user.html?" + query;
    p.row_selector = "tr.member";
    p.email_selector = "td.email";
    p.delete_button_selector = "button.delete";
    p.confirm_button_selector = "#confirm";
    p.success_indicator_selector = ".toast-removed";
    p.pagination = PaginationConfig{.has_pagination = true,
                                    .next_button_selector = "#next-page",
                                    .disabled_attribute = "disabled",
                                    .page_count_selector = std::nullopt};
    return p;
  }
  // pages is a list of pages, each a list of rows. The encoding is needed because quotes and
  // brackets do not belong in a query, and because braces mark placeholders in the URL template
  // that this text becomes part of.
  static std::string data(const json& pages) { return "data=" + testing::url_encode(pages.dump()); }
  PlanActionResult run(const RemoveUserPlan& p, const std::string& email) {
    // A new clock for each run makes pauses() start empty. It is kept in a member so that the test
    // can read it after the run.
    clock_ = std::make_unique<HookClock>();
    return execute_remove_user_plan(driver(), p, email, server().base_url(), *clock_);
  }
  // Reads a global variable of the page that is loaded now, so call it after run() and before the
  // next one.
  json page_state(const char* name) { return driver().execute_script(std::string("return window.") + name); }

  std::unique_ptr<HookClock> clock_;
  LogCapture logs_;
};

TEST_F(RemoveUserPlanTest, FindsTheUserAcrossPagesAndConfirms) {
  // Both the second and the third row of page 2 match the address once outer blanks and letter
  // case are ignored, which lets the test see which of them is taken.
  json pages = {{member("first@example.com"), member("second@example.com")},
                {member("someone@example.com"), member("  TARGET@Example.COM  "), member("target@example.com")}};
  PlanActionResult r = run(base_plan(data(pages)), "target@example.com");
  EXPECT_EQ(r, plan_success()) << r.dump();
  // The first matching row in page order is the one removed.
  EXPECT_EQ(page_state("removed"), json::array({"  TARGET@Example.COM  "}));
  std::vector<std::string> expected = {
      "Navigating to " + server().base_url() + "/automation/remove_user.html?" + data(pages),
      "Searching for user target@example.com on page 1",
      "Searching for user target@example.com on page 2",
      "Found user target@example.com, clicking delete button",
      "Confirming deletion in modal",
      "User removed successfully: target@example.com",
  };
  EXPECT_EQ(logs_.texts(), expected);
  // Pins the number, order and length of the pauses, 7 seconds in all. A wait added to or moved
  // within the run has to be reflected here.
  EXPECT_EQ(clock_->pauses(), (std::vector<double>{2, 2, 1, 2}));
}

TEST_F(RemoveUserPlanTest, MatchingAndSearchLimits) {
  struct Case {
    const char* label;
    std::string query;
    std::string email;
    std::function<void(RemoveUserPlan&)> change;
    bool found;
    int pages_searched;
    int next_clicks;
  };
  auto keep = [](RemoveUserPlan&) {};
  // One page with three rows: one without an email cell, one whose cell holds more than the
  // address, and the plain match. The first two must be passed over without ending the search.
  json with_gaps = {{json{{"email", "x@example.com"}, {"cell", false}}, member("Name <y@example.com>"),
                     member("y@example.com")}};
  // Generated addresses hold page and row, so member2_1 is on page 2 and out of reach when paging
  // is off or has no usable next button. In the two-page cases the search ends after one click,
  // also when the attribute name is null or empty. At most ten pages are searched: member10_2 is
  // found after 10 searches and 9 clicks, while member11_1 is given up after 10 searches and 10
  // clicks.
  std::vector<Case> cases = {
      {"row_without_cell_is_skipped", data(with_gaps), "y@example.com", keep, true, 1, 0},
      {"cell_with_more_text_does_not_match", data(json{{member("Name <y@example.com>")}}), "y@example.com", keep,
       false, 1, 0},
      {"email_is_not_trimmed", "pages=1&per=3", "member1_1@example.com ", keep, false, 1, 0},
      {"no_pagination", "pages=3&per=2", "member2_1@example.com",
       [](RemoveUserPlan& p) { p.pagination = std::nullopt; }, false, 1, 0},
      {"pagination_off", "pages=3&per=2", "member2_1@example.com",
       [](RemoveUserPlan& p) { p.pagination->has_pagination = false; }, false, 1, 0},
      {"no_next_selector", "pages=3&per=2", "member2_1@example.com",
       [](RemoveUserPlan& p) { p.pagination->next_button_selector = std::nullopt; }, false, 1, 0},
      {"next_button_missing", "pages=3&per=2", "member2_1@example.com",
       [](RemoveUserPlan& p) { p.pagination->next_button_selector = "#no-pager"; }, false, 1, 0},
      {"disabled_value_false_ends", "pages=2&per=2&last=false", "nobody@example.com", keep, false, 2, 1},
      {"custom_attribute", "pages=2&per=2&attr=aria-disabled&last=true", "nobody@example.com",
       [](RemoveUserPlan& p) { p.pagination->disabled_attribute = "aria-disabled"; }, false, 2, 1},
      {"null_attribute_means_disabled", "pages=2&per=2", "nobody@example.com",
       [](RemoveUserPlan& p) { p.pagination->disabled_attribute = std::nullopt; }, false, 2, 1},
      {"empty_attribute_means_disabled", "pages=2&per=2", "nobody@example.com",
       [](RemoveUserPlan& p) { p.pagination->disabled_attribute = ""; }, false, 2, 1},
      {"ten_pages_at_most", "pages=12&per=2", "member11_1@example.com", keep, false, 10, 10},
      {"found_on_tenth_page", "pages=12&per=2", "member10_2@example.com", keep, true, 10, 9},
  };
  for (const auto& c : cases) {
    // The capture spans the whole test, and the search lines counted below must come from this run
    // alone.
    logs_.clear();
    RemoveUserPlan p = base_plan(c.query);
    c.change(p);
    PlanActionResult r = run(p, c.email);
    if (c.found) {
      EXPECT_EQ(r, plan_success()) << c.label << ": " << r.dump();
      EXPECT_EQ(page_state("removed").size(), 1u) << c.label;
    } else {
      EXPECT_EQ(r, plan_failure("User with email " + c.email + " not found in list")) << c.label;
      // The result alone would not show a wrong row being deleted, so the page's own list must be
      // empty as well.
      EXPECT_EQ(page_state("removed"), json::array()) << c.label;
    }
    EXPECT_EQ(logs_.count_prefix("Searching for user "), static_cast<size_t>(c.pages_searched)) << c.label;
    EXPECT_EQ(page_state("clicks")["next"], c.next_clicks) << c.label;
  }
}

TEST_F(RemoveUserPlanTest, DeletionStepOutcomes) {
  struct Case {
    const char* label;
    std::string query;
    std::function<void(RemoveUserPlan&)> change;
    std::string prefix;  // of the error; empty: success
    // False where the message continues with details of the element, so only its start is
    // compared.
    bool exact;
    int delete_clicks;
    // Kept apart from delete_clicks, because a click without a confirmation leaves the row in
    // place.
    bool removed;
  };
  auto keep = [](RemoveUserPlan&) {};
  json no_delete = {{json{{"email", "member1_1@example.com"}, {"delete", false}}}};
  // The counts show how far a run got. A missing confirm selector is refused with 0 clicks, before
  // anything is changed. A confirm button that never becomes clickable fails after 1 click with
  // the row still there. An absent success indicator is reported as a failure although the row is
  // already gone.
  std::vector<Case> cases = {
      {"without_modal_verified", "pages=1&modal=0", [](RemoveUserPlan& p) { p.has_confirmation_modal = false; }, "",
       true, 1, true},
      {"without_modal_indicator_absent", "pages=1&modal=0",
       [](RemoveUserPlan& p) {
         p.has_confirmation_modal = false;
         p.success_indicator_selector = ".toast-other";
       },
       "Success indicator not found after deletion", true, 1, true},
      {"unverified", "pages=1", [](RemoveUserPlan& p) { p.success_indicator_selector = std::nullopt; }, "", true, 1,
       true},
      {"modal_without_confirm_selector_refuses_before_deleting", "pages=1",
       [](RemoveUserPlan& p) { p.confirm_button_selector = std::nullopt; },
       "Confirmation modal enabled but no confirm button selector", true, 0, false},
      {"confirm_never_clickable", "pages=1&confirm=never", keep, "Timeout waiting for element: ", false, 1, false},
      {"row_without_delete_button", data(no_delete), keep, "Element not found: ", false, 0, false},
  };
  for (const auto& c : cases) {
    logs_.clear();
    RemoveUserPlan p = base_plan(c.query);
    c.change(p);
    PlanActionResult r = run(p, "member1_1@example.com");
    if (c.prefix.empty()) {
      EXPECT_EQ(r, plan_success()) << c.label << ": " << r.dump();
    } else if (c.exact) {
      EXPECT_EQ(r, plan_failure(c.prefix)) << c.label << ": " << r.dump();
    } else {
      // Stops here on an unexpected success, since the next line needs an error text to read.
      ASSERT_EQ(r["success"], false) << c.label;
      std::string error = r["error"];
      EXPECT_EQ(error.rfind(c.prefix, 0), 0u) << c.label << ": " << error;
    }
    EXPECT_EQ(page_state("clicks")["deleteButtons"], c.delete_clicks) << c.label;
    EXPECT_EQ(page_state("removed").size(), c.removed ? 1u : 0u) << c.label;
    // These failures are foreseen outcomes: they are returned but not logged at error level,
    // unlike those in the next test.
    EXPECT_TRUE(logs_.at(spdlog::level::err).empty()) << c.label;
  }
}

TEST_F(RemoveUserPlanTest, UnexpectedFailuresAreLoggedAndReturned) {
  struct Case {
    const char* label;
    std::function<void(RemoveUserPlan&)> change;
    std::string error;  // exact; empty: any non-empty text
  };
  // The bad template reaches for the key with a dot where base_plan() uses brackets, and only the
  // bracket form works on the connection. The negative wait is refused by the code under test, as
  // HookClock accepts any length. For the invalid selector the text is left open and only has to
  // be non-empty.
  std::vector<Case> cases = {
      {"bad_template", [](RemoveUserPlan& p) { p.start_url_template = "{connection.default_url}"; },
       "'dict' object has no attribute 'default_url'"},
      {"invalid_row_selector", [](RemoveUserPlan& p) { p.row_selector = "tr[["; }, ""},
      {"negative_wait", [](RemoveUserPlan& p) { p.wait_after_delete_seconds = -1; },
       "sleep length must be non-negative"},
  };
  for (const auto& c : cases) {
    logs_.clear();
    RemoveUserPlan p = base_plan("pages=1");
    c.change(p);
    PlanActionResult r = run(p, "member1_1@example.com");
    ASSERT_EQ(r["success"], false) << c.label;
    std::string error = r["error"];
    if (c.error.empty())
      EXPECT_FALSE(error.empty()) << c.label;
    else
      EXPECT_EQ(error, c.error) << c.label;
    // Expects exactly one error line, carrying the same text that the caller receives, so log and
    // result cannot drift apart.
    EXPECT_EQ(logs_.at(spdlog::level::err), (std::vector<std::string>{"Failed to remove user: " + error})) << c.label;
  }
}

}  // namespace
}  // namespace quenlo::automation
