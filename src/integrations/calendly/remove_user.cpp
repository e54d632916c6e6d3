// Removes one user, named by e-mail address, from the console's users table.
#include "common/async.h"
#include "integrations/calendly/steps.h"
#include "integrations/calendly/workflows.h"
#include "integrations/calendly/workflows_internal.h"

namespace quenlo::calendly {

using automation::WorkflowContext;
using automation::WorkflowResult;
using browser::By::CSS_SELECTOR;
using browser::WebElement;

namespace {

// Case-sensitive: "remove" does not count as "Remove".
bool contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

// Lets a plan flag be written loosely: null, 0, "", [] and {} count as false. A non-empty string
// counts as true, even "false".
bool truthy(const nlohmann::json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_null()) return false;
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string() || v.is_array() || v.is_object()) return !v.empty();
  return true;
}

}  // namespace

// Blocks its thread from start to end. Expected outcomes such as an unknown user come back as
// soft_failure, and the catch turns exceptions from validation, waits or clicks into
// generic_failure. context_driver runs before the try, so a context without a driver throws to the
// caller.
WorkflowResult run_remove_user(const WorkflowContext& ctx, const std::optional<models::Json>& params,
                               const std::filesystem::path& plan_path) {
  browser::WebDriver& driver = steps::context_driver(ctx);
  const Clock& clock = *ctx.clock;
  const models::Model& result_model = *CalendlyRemoveUserResult();
  auto log = logger();
  try {
    WorkflowResult missing;
    // Empty means the plan file does not exist, and missing then holds the result to return.
    // loaded owns the JSON that plan refers to, so it must stay in scope.
    const std::optional<nlohmann::json> loaded = steps::load_plan_and_open(ctx, driver, plan_path, missing);
    if (!loaded) return missing;
    const nlohmann::json& plan = *loaded;

    const std::string email =
        validate_calendly_params(*CalendlyRemoveUserFields(), params).at("email").get<std::string>();
    log->info("Searching for user: {}", email);
    steps::search_for(ctx, driver, email, "Calendly search input was not interactable");
    clock.sleep(Seconds(2));

    log->info("Looking for matching user row");
    // Kept in a variable because the check at the end reads the rows with the same selector.
    const std::string row_selector = plan_required_text(plan, "row_selector");
    auto user_row = _wait_for_user_row(driver, row_selector, email, 30, clock);
    if (!user_row) return steps::soft_failure(result_model, "User with email " + email + " not found");

    log->info("Found user {}, clicking kebab menu", email);
    WebElement menu_btn = steps::find_menu_button(ctx, *user_row, plan, "delete_button_selector");
    steps::click_with_script_fallback(driver, menu_btn);
    clock.sleep(Seconds(1));

    log->info("Clicking 'Remove' menu item");
    // The selector is broad, and li can match elements outside the menu, so the text test below
    // does the choosing. An item reading "Remove" is taken, one reading "Change or Remove" is
    // passed over, and the first match wins.
    const char* item_selector = "[role='menuitem'], [role='option'], li";
    driver.wait_for(CSS_SELECTOR, item_selector, browser::Condition::Present, 5);
    std::optional<WebElement> remove_item;
    for (const auto& item : driver.find_elements(CSS_SELECTOR, item_selector)) {
      const std::string text = item.text();
      if (contains(text, "Remove") && !contains(text, "Change")) {
        remove_item = item;
        break;
      }
    }
    if (!remove_item) return steps::soft_failure(result_model, "'Remove' menu item not found in dropdown");
    remove_item->click();
    clock.sleep(Seconds(1));

    // An absent key counts as false. The dialog stage and its configurable wait are then skipped,
    // and the check follows one second after the menu click.
    if (truthy(plan_optional(plan, "has_confirmation_modal", false))) {
      log->info("Waiting for confirmation dialog");
      WebElement modal = driver.wait_for(CSS_SELECTOR, plan_required_text(plan, "confirmation_modal_selector"),
                                         browser::Condition::Present, 5);
      std::optional<WebElement> confirm_btn;
      // The search is limited to the dialog, so a Remove button elsewhere on the page cannot be
      // clicked.
      for (const auto& button : modal.find_elements(CSS_SELECTOR, "button")) {
        if (contains(button.text(), "Remove")) {
          confirm_btn = button;
          break;
        }
      }
      if (!confirm_btn) return steps::soft_failure(result_model, "Confirm 'Remove' button not found in dialog");
      log->info("Clicking confirm 'Remove' button");
      confirm_btn->click();
      clock.sleep(Seconds(plan_seconds(plan_optional(plan, "wait_after_delete_seconds", 3), "wait_after_delete_seconds")));
    }

    log->info("Verifying user was removed");
    // Searching again makes the check read fresh rows. A row that still matches the address turns
    // the run into a soft failure even though the clicks went through.
    steps::search_for(ctx, driver, email, "Calendly search input was not interactable during verification");
    clock.sleep(Seconds(2));
    auto rows = driver.find_elements(CSS_SELECTOR, row_selector);
    if (_find_user_row(driver, rows, email)) {
      return steps::soft_failure(result_model, "User " + email + " still appears after removal");
    }

    WorkflowResult done = steps::success_result(result_model);
    log->info("User {} removed successfully", email);
    return done;
  } catch (const std::exception& e) {
    log->error("Failed to remove user: {}", e.what());
    return steps::generic_failure(result_model, "Failed to remove user: ", e.what());
  }
}

// The lambda captures by reference, which holds because params lives in this coroutine's frame
// until the awaited call ends. workflow_context is itself a reference, so the caller must keep it
// alive that long.
asio::awaitable<WorkflowResult> calendly_remove_user_workflow(const WorkflowContext& workflow_context,
                                                              std::optional<nlohmann::ordered_json> params) {
  // The browser part blocks; a worker thread runs it so heartbeats go on.
  co_return co_await async::run_blocking(
      [&workflow_context, &params] { return run_remove_user(workflow_context, params, REMOVE_USER_PLAN_PATH()); });
}

}  // namespace quenlo::calendly
