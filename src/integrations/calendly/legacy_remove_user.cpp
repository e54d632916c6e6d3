/*
 * Removes a user by driving the admin page through coroutine steps that hand back a JSON result
 * map. A non-null map from a helper ends the flow early and becomes the result, while null means
 * go on. The steps click Remove in the row menu, confirm through an in-page script, then reload
 * and search again to see whether the address is still listed. They share one FlowRun, which
 * gathers the events, the final status and the artifacts, and run_flow receives the steps as a
 * coroutine to await.
 */
#include "integrations/calendly/legacy_remove_user.h"

#include <iostream>

namespace quenlo::calendly::legacy {

// The three return words are told apart by a search for "clicked", which neither no_dialog nor
// button_not_found contains, so a new failure word must not contain it either. The label has to
// equal "remove" after trimming and lowercasing: " Remove " matches, "Remove user" does not.
const char* const JS_CONFIRM =
    "(() => {  const dialog = document.querySelector('[role=\"dialog\"]') ||    "
    "document.querySelector('[role=\"alertdialog\"]');  if (!dialog) return 'no_dialog';  const buttons = "
    "dialog.querySelectorAll('button');  for (const btn of buttons) {    const text = (btn.textContent || "
    "'').trim().toLowerCase();    if (text === 'remove') {      btn.click();      return 'clicked';    }  }  "
    "return 'button_not_found';})()";

namespace {

// Steps from the first search to the removed (or still-listed) map; every
// way out of here is followed by the closing records.
async::awaitable<ordered_json> remove_user_steps(CalendlyAdminPage& page, FlowRun& run, std::string email) {
  const ordered_json stop = co_await open_user_menu(page, run, email);
  if (!stop.is_null()) co_return stop;

  // Taken after the menu is open, because the ref of the Remove item is looked up in this text.
  const browser::Snapshot snap = co_await page.agent().take_snapshot();
  const auto item = browser::find_ref_by_text(browser::snapshot_text(snap), "Remove");
  if (!item) co_return co_await fail_with(page, run, "remove_option_not_found", "Could not find Remove option in menu");
  const ordered_json click_stop = co_await click_or_fail(page, run, *item, "remove_click_failed", "Failed to click Remove");
  if (!click_stop.is_null()) co_return click_stop;
  run.add_event("remove_option_clicked");
  co_await page.pause(2);

  const ordered_json confirmed = co_await browser_command(page, "eval", JS_CONFIRM);
  const std::string output = lowered_output(confirmed);
  if (output.find("clicked") == std::string::npos) {
    ordered_json extra = ordered_json::object();
    extra["output"] = output;
    co_return co_await fail_with(page, run, "confirm_remove_failed", "Could not click Remove confirm button", extra);
  }
  run.add_event("remove_confirmed");
  co_await page.pause(3);

  const bool refreshed = co_await page.refresh_users_page();
  ordered_json reload = ordered_json::object();
  reload["success"] = refreshed;
  run.add_event("page_refreshed", reload);

  // Both flags start false, so a failed reload or search gives status removed with verified false.
  // A completed search that still finds a row gives the error map instead.
  bool verified = false, still_present = false;
  if (refreshed) {
    const ordered_json again = co_await page.search_for_user(email);
    if (!truthy_entry(again, "error")) {
      // Any answer but "no row" (several rows among them) means still listed.
      const ordered_json left = co_await page.find_user_row(email, again);
      still_present = !left.is_null();
      verified = true;
      ordered_json check = ordered_json::object();
      check["still_present"] = still_present;
      run.add_event("post_removal_verification", check);
      co_await page.clear_search();
    }
  }

  co_await page.agent().capture_screenshot(run.after_screenshot.string());
  run.add_event("after_screenshot_captured");

  ordered_json done = ordered_json::object();
  if (still_present) {
    run.final_status = "error";
    done["status"] = "error";
    done["error"] = "User still present after removal attempt";
    done["email"] = email;
    done["timestamp"] = run.now();
    done["artifacts"] = run.artifacts();
    co_return done;
  }
  run.final_status = "removed";
  done["status"] = "removed";
  done["email"] = email;
  done["timestamp"] = run.now();
  done["verified"] = verified;
  done["artifacts"] = run.artifacts();
  co_return done;
}

}  // namespace

async::awaitable<ordered_json> remove_calendly_user(CalendlyAdminPage& page, std::string email, std::string task_id,
                                                    bool page_ready) {
  std::cout << "\n  Removing " << email << " from Calendly...\n" << std::flush;
  FlowRun run(page.clock(), "remove_user", email, task_id, std::nullopt);
  // The steps hold page and run by reference but keep their own copy of email. run stays alive
  // because this frame awaits run_flow to its end.
  auto steps = remove_user_steps(page, run, email);
  co_return co_await run_flow(page, run, page_ready, std::move(steps));
}

}  // namespace quenlo::calendly::legacy
