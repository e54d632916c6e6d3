/*
 * Changes a user's role by working through the admin page: open the user's menu, the role dialog
 * and the dropdown, pick the role, apply it, then reload and check the row. Each stage takes a
 * fresh snapshot, finds a control in its text and clicks it; the dropdown and role stages fall
 * back to a script run in the page. A stage returns null to continue or the final result to stop,
 * and the order is fixed because each click reveals the next control. `FlowRun` is shared by the
 * stages and collects their events.
 */
#include "integrations/calendly/legacy_change_role.h"

#include <iostream>

#include "common/text.h"

namespace quenlo::calendly::legacy {

// The returned word is the contract with open_dropdown, which looks for "clicked" in the output;
// the two failure words must not contain it.
const char* const JS_OPEN_DROPDOWN =
    "(() => {  const dialog = document.querySelector('[role=\"dialog\"]');  if (!dialog) return 'no_dialog';  "
    "const trigger = dialog.querySelector('[role=\"combobox\"], select, [data-state]');  if (!trigger) return "
    "'no_trigger';  trigger.click();  return 'clicked';})()";

std::string js_select(const std::string& role) {
  // Dumping as JSON yields a quoted, escaped literal, so a quote in the role cannot end the string
  // inside the script. Non-ASCII characters are escaped too, and invalid UTF-8 is replaced instead
  // of throwing. Lower case matches the toLowerCase() on the page's side.
  const std::string role_json = ordered_json(ascii_lower(role)).dump(-1, ' ', true, ordered_json::error_handler_t::replace);
  return "(() => {  const target = " + role_json +
         ";  const options = document.querySelectorAll('[role=\"option\"], [role=\"menuitem\"], li');  for (const opt "
         "of options) {    if ((opt.textContent || '').trim().toLowerCase() === target) {      opt.click();      "
         "return 'selected';    }  }  return 'not_found';})()";
}

namespace {

// References are looked up in the page as it is now, since each click may have changed it.
async::awaitable<std::string> snapshot_now(CalendlyAdminPage& page) {
  const browser::Snapshot snap = co_await page.agent().take_snapshot();
  co_return browser::snapshot_text(snap);
}

// Each stage below gives null to go on, or the result the run ends with.

// The row's "Change Role" menu item opens the role dialog.
async::awaitable<ordered_json> open_role_dialog(CalendlyAdminPage& page, FlowRun& run) {
  const std::string text = co_await snapshot_now(page);
  auto item = browser::find_ref_by_text(text, "Change Role");
  // Both spellings of the label are tried before the stage gives up.
  if (!item) item = browser::find_ref_by_text(text, "Change role");
  if (!item)
    co_return co_await fail_with(page, run, "change_role_option_not_found", "Could not find Change Role option in menu");
  const ordered_json stop =
      co_await click_or_fail(page, run, *item, "change_role_click_failed", "Failed to click Change Role");
  if (!stop.is_null()) co_return stop;
  run.add_event("change_role_dialog_opened");
  co_return ordered_json(nullptr);
}

// The dropdown shows the current role; only controls of the open dialog (or
// its lists) count, never the page's own "Admin" or "User" texts.
async::awaitable<ordered_json> open_dropdown(CalendlyAdminPage& page, FlowRun& run) {
  const std::string text = co_await snapshot_now(page);
  // The control is found by the role it displays now, which is not known here, so two labels are
  // tried in turn. If neither is present, the script looks for a control by its kind instead.
  auto dropdown = find_overlay_ref(text, "Admin");
  if (!dropdown) dropdown = find_overlay_ref(text, "User");
  if (dropdown) {
    const ordered_json stop =
        co_await click_or_fail(page, run, *dropdown, "dropdown_click_failed", "Failed to open dropdown");
    if (!stop.is_null()) co_return stop;
  } else {
    const ordered_json r = co_await browser_command(page, "eval", JS_OPEN_DROPDOWN);
    if (lowered_output(r).find("clicked") == std::string::npos)
      co_return co_await fail_with(page, run, "dropdown_not_found", "Could not find role dropdown in dialog");
  }
  run.add_event("dropdown_opened");
  co_return ordered_json(nullptr);
}

// `role` is taken by value, so the coroutine's own copy stays valid across the awaits.
async::awaitable<ordered_json> select_role(CalendlyAdminPage& page, FlowRun& run, std::string role) {
  const std::string text = co_await snapshot_now(page);
  const auto option = find_overlay_ref(text, role);
  if (option) {
    const ordered_json stop = co_await click_or_fail(page, run, *option, "role_select_failed", "Failed to select role");
    if (!stop.is_null()) co_return stop;
  } else {
    const ordered_json r = co_await browser_command(page, "eval", js_select(role));
    // js_select answers "selected" or "not_found", and the first word does not occur in the
    // second.
    if (lowered_output(r).find("selected") == std::string::npos) {
      ordered_json extra = ordered_json::object();
      // The wanted role goes along with the failure as separate data, besides its place in the
      // message.
      extra["target_role"] = role;
      std::string error = "Could not select role '" + role + "' in dropdown";
      co_return co_await fail_with(page, run, "role_option_not_found", std::move(error), std::move(extra));
    }
  }
  ordered_json selected = ordered_json::object();
  selected["role"] = role;
  run.add_event("role_selected", selected);
  co_return ordered_json(nullptr);
}

async::awaitable<ordered_json> apply_role(CalendlyAdminPage& page, FlowRun& run) {
  const std::string text = co_await snapshot_now(page);
  const auto apply = find_overlay_ref(text, "Apply");
  // There is no script fallback in this stage: without an Apply control the run stops and the role
  // stays unapplied.
  if (!apply) co_return co_await fail_with(page, run, "apply_button_not_found", "Could not find Apply button");
  const ordered_json stop = co_await click_or_fail(page, run, *apply, "apply_click_failed", "Failed to click Apply");
  if (!stop.is_null()) co_return stop;
  run.add_event("apply_clicked");
  co_return ordered_json(nullptr);
}

// After a reload, the user's own row must show the role as its role cell.
async::awaitable<bool> verify_role(CalendlyAdminPage& page, FlowRun& run, std::string email, std::string role) {
  const bool refreshed = co_await page.refresh_users_page();
  ordered_json reload = ordered_json::object();
  reload["success"] = refreshed;
  run.add_event("page_refreshed", reload);
  // Without a reload the row could still show what the page held before, so it proves nothing and
  // the check counts as failed.
  if (!refreshed) co_return false;
  // The reloaded page is searched again to bring up the user's row. A search error also gives
  // false, and in that case no verification event is added.
  const ordered_json again = co_await page.search_for_user(email);
  if (truthy_entry(again, "error")) co_return false;
  const bool role_matches = row_shows_role(browser::snapshot_text(nlohmann::json(again)), email, role);
  ordered_json check = ordered_json::object();
  check["role_matches"] = role_matches;
  run.add_event("post_change_verification", check);
  co_await page.clear_search();
  co_return role_matches;
}

// Steps from the first search to the changed map; every way out of here is
// followed by the closing records.
async::awaitable<ordered_json> change_role_steps(CalendlyAdminPage& page, FlowRun& run, std::string email,
                                                 std::string role) {
  ordered_json stop = co_await open_user_menu(page, run, email);
  if (!stop.is_null()) co_return stop;

  stop = co_await open_role_dialog(page, run);
  if (!stop.is_null()) co_return stop;
  // The pauses between stages give the page time to react before the next snapshot is taken.
  co_await page.pause(2);
  stop = co_await open_dropdown(page, run);
  if (!stop.is_null()) co_return stop;
  co_await page.pause(1);
  stop = co_await select_role(page, run, role);
  if (!stop.is_null()) co_return stop;
  co_await page.pause(1);
  stop = co_await apply_role(page, run);
  if (!stop.is_null()) co_return stop;
  co_await page.pause(3);

  // A false result does not stop the run: the status is still "changed", and `verified` tells the
  // caller whether the row confirmed it.
  const bool verified = co_await verify_role(page, run, email, role);

  // Taken after verify_role, so the picture shows the page after the reload rather than the
  // dialog.
  co_await page.agent().capture_screenshot(run.after_screenshot.string());
  run.add_event("after_screenshot_captured");

  // Set after the last step, so a run that stopped early does not get this status here.
  run.final_status = "changed";
  ordered_json done = ordered_json::object();
  done["status"] = "changed";
  done["email"] = email;
  done["role"] = role;
  done["timestamp"] = run.now();
  done["verified"] = verified;
  done["artifacts"] = run.artifacts();
  co_return done;
}

}  // namespace

async::awaitable<ordered_json> change_calendly_role(CalendlyAdminPage& page, std::string email, std::string role,
                                                    std::string task_id, bool page_ready) {
  std::cout << "\n  Changing role for " << email << " to " << role << " in Calendly...\n" << std::flush;
  FlowRun run(page.clock(), "change_role", email, task_id, role);
  // The steps are handed to run_flow as an awaitable instead of being awaited here. They refer to
  // `run` and `page`, so `run` must live until run_flow ends, which the co_await below ensures.
  auto steps = change_role_steps(page, run, email, role);
  co_return co_await run_flow(page, run, page_ready, std::move(steps));
}

}  // namespace quenlo::calendly::legacy
