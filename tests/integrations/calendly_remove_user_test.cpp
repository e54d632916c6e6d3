// The remove-user workflow against the fixture console in real Chromium.
#include <algorithm>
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

// The tests compare the workflow's result with the users the console still holds, so a success
// that removed nobody, or a failure that removed somebody, is noticed.
class CalendlyRemoveUser : public qt::CalendlyBrowserTest {
 protected:
  // When ticks is given, run_workflow() reports through it how often the event loop got a turn
  // during the run. Passing false for with_manager leaves the workflow with the driver alone.
  automation::WorkflowResult remove(const std::string& url, std::optional<Json> params, bool with_manager = true,
                                    int* ticks = nullptr) {
    auto ctx = context(url, with_manager);
    return qt::run_workflow(calendly_remove_user_workflow, ctx, std::move(params), ticks);
  }
  std::vector<std::string> stored_emails() {
    std::vector<std::string> out;
    for (const auto& [e, r] : stored_users()) out.push_back(e);
    return out;
  }
  static bool has(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
  }
};

TEST_F(CalendlyRemoveUser, RemovesExactlyTheNamedUser) {
  struct Case {
    const char* name;
    const char* query;
    bool with_manager;
  };
  // joann@example.com stands before ann@example.com and contains it.
  const Case cases[] = {
      {"browser manager", "", true},
      {"driver alone", "", false},
      {"banner over the menu buttons", "scenario=overlay", true},
  };
  // The banner really covers the menu buttons: a plain click cannot reach them.
  driver_->get(console_url("scenario=overlay"));
  // elementFromPoint() gives the topmost element at the centre of the first menu button. Getting
  // the banner's id proves the overlay case has something to overcome; without this check the case
  // could pass on a page with no obstacle.
  EXPECT_EQ(driver_->execute_script(
                "const r = document.querySelector('.kebab').getBoundingClientRect();"
                "return document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2).id;"),
            "sync-banner");

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qt::LogCapture logs;
    int ticks = 0;
    auto r = remove(console_url(c.query), Json{{"email", "ann@example.com"}}, c.with_manager, &ticks);
    EXPECT_TRUE(r.success) << r.error.value_or("");
    EXPECT_FALSE(r.error.has_value());
    EXPECT_EQ(r.output, (nlohmann::json{{"success", true}, {"error", nullptr}}));
    auto emails = stored_emails();
    EXPECT_FALSE(has(emails, "ann@example.com"));
    EXPECT_TRUE(has(emails, "joann@example.com"));
    // Five users at the start less one. Every case expects four, so each run has to begin with a
    // newly seeded console.
    EXPECT_EQ(emails.size(), 4u);
    EXPECT_TRUE(logs.contains("Loaded calendly_remove_user plan"));
    EXPECT_TRUE(logs.contains("User ann@example.com removed successfully"));
    // The browser work ran off the event loop.
    EXPECT_GT(ticks, 0);
  }
}

TEST_F(CalendlyRemoveUser, SoftFailuresCarryOneMessageTwice) {
  struct Case {
    const char* query;
    const char* email;
    const char* error;
  };
  const Case cases[] = {
      {"", "nobody@example.com", "User with email nobody@example.com not found"},
      // Contained in another address only: nobody is acted on.
      {"", "ann@example.co", "User with email ann@example.co not found"},
      {"scenario=noremove", "dana@example.com", "'Remove' menu item not found in dropdown"},
      {"scenario=noconfirm", "dana@example.com", "Confirm 'Remove' button not found in dialog"},
      {"scenario=stuck", "dana@example.com", "User dana@example.com still appears after removal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto r = remove(console_url(c.query), Json{{"email", c.email}});
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.output, (nlohmann::json{{"success", false}, {"error", c.error}}));
    // Also holds in the stuck case, where the removal is attempted but the user stays.
    EXPECT_EQ(stored_emails().size(), 5u);
  }
}

TEST_F(CalendlyRemoveUser, BadParametersFailBeforeAnyClick) {
  // An empty address, one of blanks only, and no parameters at all.
  const std::optional<Json> cases[] = {Json{{"email", ""}}, Json{{"email", "   "}}, std::nullopt};
  for (const auto& params : cases) {
    SCOPED_TRACE(params ? params->dump() : "none");
    auto r = remove(console_url(), params);
    EXPECT_FALSE(r.success);
    ASSERT_TRUE(r.error.has_value());
    // rfind() with position 0 tests for a prefix without searching the rest of the text.
    EXPECT_EQ(r.error->rfind("Failed to remove user: ", 0), 0u) << *r.error;
    EXPECT_EQ(r.output["success"], false);
    // Here the two messages differ by the prefix: the output holds the bare cause and the result's
    // error puts "Failed to remove user: " before it. In the soft failures above both are the same
    // text.
    EXPECT_EQ("Failed to remove user: " + r.output["error"].get<std::string>(), *r.error);
    EXPECT_EQ(stored_emails().size(), 5u);
  }
}

TEST_F(CalendlyRemoveUser, PlanFileProblems) {
  qt::TempDir dir;
  auto write = [&](const std::string& name, const std::string& text) {
    auto p = dir.path() / name;
    std::ofstream(p) << text;
    return p;
  };
  // A page the workflow never opens by itself. Each case starts on it, so an unchanged URL
  // afterwards shows that the run ended before any navigation.
  const std::string marker = server_->url("/calendly/finders.html");
  struct Case {
    std::filesystem::path plan;
    std::string error;  // prefix of the result's error
  };
  // Only beginnings are compared, which leaves the JSON library's own wording out of the test. The
  // absent plan is the one without the "Failed to remove user: " prefix.
  const Case cases[] = {
      {dir.path() / "absent.json", "Operation plan not found: " + (dir.path() / "absent.json").string() + "."},
      {write("null.json", "null"), "Failed to remove user: "},
      {write("array.json", "[]"), "Failed to remove user: Operation plan must be a dict"},
      {write("no_type.json", R"({"row_selector": "tr"})"), "Failed to remove user: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plan.filename().string());
    driver_->get(marker);
    qt::LogCapture logs;
    auto r = run_remove_user(context(console_url()), Json{{"email", "ann@example.com"}}, c.plan);
    EXPECT_FALSE(r.success);
    ASSERT_TRUE(r.error.has_value());
    EXPECT_EQ(r.error->rfind(c.error, 0), 0u) << *r.error;
    // Every one of them stops before the start page is opened.
    EXPECT_EQ(driver_->current_url(), marker);
  }
  // A missing plan is reported with an empty output and no log line.
  qt::LogCapture logs;
  // Run again outside the loop with a log capture of its own, so that lines from the other bad
  // plans can't be mixed in.
  auto r = run_remove_user(context(console_url()), Json{{"email", "ann@example.com"}}, dir.path() / "absent.json");
  EXPECT_EQ(r.output, nlohmann::json::object());
  EXPECT_TRUE(logs.lines().empty());
}

}  // namespace
