// Changes the role of one user, named by e-mail address, in the console.
#include "common/async.h"
#include "common/errors.h"
#include "integrations/calendly/steps.h"
#include "integrations/calendly/workflows.h"
#include "integrations/calendly/workflows_internal.h"

namespace quenlo::calendly {

using automation::WorkflowContext;
using automation::WorkflowResult;
using browser::By::CSS_SELECTOR;
using browser::WebElement;

namespace {

// Tried in this order, from menu-specific selectors to any button on the page, so the broad last
// entry counts when the others gave no match.
const std::vector<std::string> MENU_ITEM_SELECTORS = {
    "[role='menuitem']",
    "[role='menu'] button",
    "[role='menu'] li",
    "[role='menu'] [role='option']",
    "[data-radix-popper-content-wrapper] button",
    "[data-radix-popper-content-wrapper] [role='menuitem']",
    "button",
};

std::chrono::steady_clock::time_point deadline_in(const Clock& clock, double seconds) {
  return clock.now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(Seconds(seconds));
}

}  // namespace

// Runs the change as a chain of stages, each of which needs the page state left by the one before.
// A stage that finds nothing returns a soft failure with its own message; an exception inside the
// try becomes a generic failure. The driver and clock are taken before the try, so an error there
// reaches the caller.
WorkflowResult run_change_role(const WorkflowContext& ctx, const std::optional<models::Json>& params,
                               const std::filesystem::path& plan_path) {
  browser::WebDriver& driver = steps::context_driver(ctx);
  const Clock& clock = *ctx.clock;
  const models::Model& result_model = *CalendlyChangeRoleResult();
  auto log = logger();
  try {
    WorkflowResult missing;
    const std::optional<nlohmann::json> loaded = steps::load_plan_and_open(ctx, driver, plan_path, missing);
    // Without a plan the run ends with the result held in `missing`.
    if (!loaded) return missing;
    const nlohmann::json& plan = *loaded;

    // Runs after the plan is loaded, so a missing plan is reported before bad parameters are.
    const models::Json fields = validate_calendly_params(*CalendlyChangeRoleFields(), params);
    const std::string email = fields.at("email").get<std::string>();
    const std::string role = fields.at("role").get<std::string>();
    log->info("Searching for user: {}", email);
    steps::search_for(ctx, driver, email, "Calendly search input was not interactable");
    clock.sleep(Seconds(2));

    log->info("Looking for matching user row");
    auto user_row = _wait_for_user_row(driver, plan_required_text(plan, "row_selector"), email, 30, clock);
    if (!user_row) return steps::soft_failure(result_model, "User with email " + email + " not found");

    log->info("Found user {}, clicking kebab menu", email);
    WebElement menu_btn = steps::find_menu_button(ctx, *user_row, plan, "menu_button_selector");
    steps::click_with_script_fallback(driver, menu_btn);
    clock.sleep(Seconds(1));

    log->info("Clicking 'Change Role' menu item");
    const nlohmann::json item_text = plan_optional(plan, "change_role_menu_item_text", "Change Role");
    // The plan may replace the menu text. The throw is caught below and ends as a generic failure.
    if (!item_text.is_string()) throw TypeError("Operation plan key 'change_role_menu_item_text' must be text");
    const std::string change_role_text = item_text.get<std::string>();
    std::optional<WebElement> change_role_item;
    auto deadline = deadline_in(clock, 30);
    while (clock.now() < deadline && !change_role_item) {
      for (const auto& sel : MENU_ITEM_SELECTORS) {
        // Elements are fetched again in each round, so an item that appears late is still found.
        // Exact text wins over partial text within one selector, but a partial match from an
        // earlier selector wins over an exact one from a later selector.
        change_role_item = _find_clickable_text_element(driver.find_elements(CSS_SELECTOR, sel), change_role_text);
        if (change_role_item) break;
      }
      // No pause follows a match, and a round begun before the deadline is completed.
      if (!change_role_item) clock.sleep(Seconds(0.25));
    }
    if (!change_role_item) return steps::soft_failure(result_model, "'Change Role' menu item not found in dropdown");
    change_role_item->click();
    clock.sleep(Seconds(1));

    log->info("Waiting for role dialog");
    std::optional<WebElement> dialog;
    deadline = deadline_in(clock, 20);
    while (clock.now() < deadline && !dialog) {
      for (const auto& d : driver.find_elements(CSS_SELECTOR, "[role='dialog']")) {
        try {
          // The page may hold other dialogs, so the text decides. It is compared with a fixed
          // phrase, not with the menu text from the plan. A dialog that fails while being read is
          // skipped and looked up again in the next round.
          if (d.is_displayed() && fold_lower(d.text()).find("change role") != std::string::npos) {
            dialog = d;
            break;
          }
        } catch (const std::exception&) {
        }
      }
      if (!dialog) clock.sleep(Seconds(0.25));
    }
    if (!dialog) return steps::soft_failure(result_model, "Change Role dialog did not appear");

    // A returned message means failure; an empty optional lets the run go on to success.
    if (auto message = _select_role_and_apply(driver, *dialog, plan, role, clock)) {
      return steps::soft_failure(result_model, *message);
    }

    WorkflowResult done = steps::success_result(result_model);
    log->info("Role for {} changed to {} successfully", email, role);
    return done;
  } catch (const std::exception& e) {
    log->error("Failed to change role: {}", e.what());
    return steps::generic_failure(result_model, "Failed to change role: ", e.what());
  }
}

asio::awaitable<WorkflowResult> calendly_change_role_workflow(const WorkflowContext& workflow_context,
                                                              std::optional<nlohmann::ordered_json> params) {
  // The browser calls and sleeps block, hence run_blocking. The lambda holds references: `params`
  // lives in this coroutine's frame until the await ends, while the caller must keep
  // `workflow_context` alive that long.
  co_return co_await async::run_blocking(
      [&workflow_context, &params] { return run_change_role(workflow_context, params, CHANGE_ROLE_PLAN_PATH()); });
}

}  // namespace quenlo::calendly
