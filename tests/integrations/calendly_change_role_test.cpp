// The change-role workflow and its role stage against the fixture console.
#include <fstream>

#include <gtest/gtest.h>

#include "integrations/calendly/workflows.h"
#include "integrations/calendly/workflows_internal.h"
#include "integrations/calendly_support.h"

namespace {

using namespace quenlo;
namespace qt = quenlo::testing;
using namespace quenlo::calendly;
using models::Json;

// Each test runs the workflow and then reads the role back with stored_role(), so the result's
// claim and the console's own state are checked separately.
class CalendlyChangeRole : public qt::CalendlyBrowserTest {
 protected:
  automation::WorkflowResult change(const std::string& url, std::optional<Json> params, bool with_manager = true) {
    auto ctx = context(url, with_manager);
    return qt::run_workflow(calendly_change_role_workflow, ctx, std::move(params));
  }
};

TEST_F(CalendlyChangeRole, SetsEachRoleOfTheConsole) {
  struct Case {
    const char* email;
    const char* role;
    const char* query;
    const char* stored;  // the role the console holds afterwards
    const char* via;     // how the option was found
  };
  // The requested role is matched without regard to letter case: "group admin" selects the option
  // "Group Admin", so stored can differ from role. The log line checked below still repeats the
  // role as requested.
  const Case cases[] = {
      {"ann@example.com", "User", "", "User", "selected:id"},
      {"joann@example.com", "Admin", "", "Admin", "selected:id"},
      {"dana@example.com", "group admin", "", "Group Admin", "selected:id"},
      // The list is not named "<x>-options": found by its text in that list,
      // not in the hidden role filter that comes first in the page.
      {"ann@example.com", "Group Admin", "scenario=plainlistbox", "Group Admin", "selected:text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.email) + " -> " + c.role);
    // Made anew for each case, so a line logged by an earlier case can't satisfy the checks below.
    qt::LogCapture logs;
    auto r = change(console_url(c.query), Json{{"email", c.email}, {"role", c.role}});
    EXPECT_TRUE(r.success) << r.error.value_or("");
    EXPECT_EQ(r.output, (nlohmann::json{{"success", true}, {"error", nullptr}}));
    EXPECT_EQ(stored_role(c.email), c.stored);
    // Nobody else changed.
    if (std::string(c.email) != "joann@example.com") {
      EXPECT_EQ(stored_role("joann@example.com"), "User");
    }
    EXPECT_TRUE(logs.contains(std::string("Role option selected via: ") + c.via));
    EXPECT_TRUE(logs.contains(std::string("Role for ") + c.email + " changed to " + c.role + " successfully"));
  }
}

TEST_F(CalendlyChangeRole, WorksWithTheDriverAlone) {
  auto r = change(console_url(), Json{{"email", "ann@example.com"}, {"role", "User"}}, false);
  EXPECT_TRUE(r.success) << r.error.value_or("");
  EXPECT_EQ(stored_role("ann@example.com"), "User");
}

TEST_F(CalendlyChangeRole, SoftFailuresLeaveTheRoleAlone) {
  struct Case {
    const char* query;
    const char* email;
    const char* role;
    const char* error;
  };
  const Case cases[] = {
      {"", "ann@example.com", "Superuser", "Role 'Superuser' not found in dropdown options"},
      // Equality after trimming the option only: these are not offered.
      {"", "ann@example.com", "Admins", "Role 'Admins' not found in dropdown options"},
      {"scenario=plainlistbox", "ann@example.com", " User", "Role ' User' not found in dropdown options"},
      {"scenario=noapply", "ann@example.com", "User", "'Apply' button not found in dialog"},
      {"scenario=nocombobox", "ann@example.com", "User", "Role combobox did not render in dialog"},
      {"", "ann@example.co", "User", "User with email ann@example.co not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto r = change(console_url(c.query), Json{{"email", c.email}, {"role", c.role}});
    EXPECT_FALSE(r.success);
    // The error is an optional, and comparing an empty one with a text gives false, so no
    // has_value() check is needed first.
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.output, (nlohmann::json{{"success", false}, {"error", c.error}}));
    // Admin is ann's starting role and no case asks for it, so a change that slipped through would
    // show here.
    EXPECT_EQ(stored_role("ann@example.com"), "Admin");
  }
}

TEST_F(CalendlyChangeRole, PlanTextsAndGenericFailures) {
  qt::TempDir dir;
  // The temporary stream is closed at the end of its statement, so the plan is complete on disk
  // before its path is returned.
  auto write = [&](const std::string& name, const nlohmann::json& plan) {
    auto p = dir.path() / name;
    std::ofstream(p) << plan.dump();
    return p;
  };
  // Each variant copies the workflow's own plan and alters one key, so a failure can be traced to
  // that key alone.
  nlohmann::json base = _load_plan(CHANGE_ROLE_PLAN_PATH());
  nlohmann::json other_apply = base;
  other_apply["apply_button_text"] = "Confirm";
  nlohmann::json other_item = base;
  other_item["change_role_menu_item_text"] = "Edit permissions";
  nlohmann::json no_rows = base;
  no_rows.erase("row_selector");

  struct Case {
    std::filesystem::path plan;
    std::string error;
  };
  // A missing button is named by the plan's text ('Confirm'), but a missing menu item is reported
  // as 'Change Role' even though this plan asks for "Edit permissions".
  const Case cases[] = {
      {write("apply.json", other_apply), "'Confirm' button not found in dialog"},
      {write("item.json", other_item), "'Change Role' menu item not found in dropdown"},
      {write("rows.json", no_rows), "Failed to change role: Operation plan lacks the key 'row_selector'"},
      {write("null.json", nullptr), "Failed to change role: Operation plan holds no object (null), cannot read 'operation_type'"},
      {write("array.json", nlohmann::json::array()), "Failed to change role: Operation plan must be a dict (JSON object), got array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plan.filename().string());
    auto r = run_change_role(context(console_url()), Json{{"email", "ann@example.com"}, {"role", "User"}}, c.plan);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(stored_role("ann@example.com"), "Admin");
  }
  // An absent plan is told apart from a bad one: its error has no "Failed to change role: "
  // prefix, and the output is an empty object instead of the success and error pair.
  auto missing = run_change_role(context(console_url()), Json{{"email", "ann@example.com"}, {"role", "User"}},
                                 dir.path() / "absent.json");
  EXPECT_EQ(missing.error, "Operation plan not found: " + (dir.path() / "absent.json").string() + ".");
  EXPECT_EQ(missing.output, nlohmann::json::object());
}

}  // namespace
