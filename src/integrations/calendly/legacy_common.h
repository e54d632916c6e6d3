#pragma once
// Calendly common actions of the snapshot flows: the admin users page driven
// through page snapshots and element refs, the per-task artifact folder, and
// the records both flows leave (audit.json, the audit line).
#include "common/async.h"  // first: Asio before the standard headers

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "browser/snapshot.h"
#include "browser/webdriver.h"
#include "common/clock.h"

namespace quenlo::calendly::legacy {

using nlohmann::ordered_json;

// The admin users page of one signed-in browser. Every action works through
// the snapshot commands ("click" on a ref, "eval" of a script); only the
// sign-in check and the reload navigate with the driver itself.
class CalendlyAdminPage {
 public:
  // `users_url`: the admin users page. `clock` times the waits and pauses.
  CalendlyAdminPage(browser::WebDriver& driver, std::string users_url, const Clock& clock = system_clock());

  browser::AgentBrowser& agent() { return agent_; }
  const Clock& clock() const { return clock_; }
  const std::string& users_url() const { return users_url_; }

  // Opens the users page. Null when it shows the console; a failure map
  // {"status": "error", "error": text} when it shows a sign-in page.
  async::awaitable<ordered_json> ensure_calendly_authenticated();
  // {} once the users table shows, {"error": text} when it does not within 30 s.
  async::awaitable<ordered_json> wait_for_users_table();
  // Types the address into the users search and waits for the results:
  // {"snapshot": {...}} with the page snapshot, or {"error": text}.
  async::awaitable<ordered_json> search_for_user(std::string email);
  // The user's row in a search map: {"ref", "text", "menu_ref"} when exactly
  // one row holds the whole address (ignoring case); null when no row does;
  // false when several do (acting on one of them could hit the wrong user).
  async::awaitable<ordered_json> find_user_row(std::string email, ordered_json search);
  // Clicks the actions button of the user's only row and waits for the menu.
  async::awaitable<bool> open_kebab_menu(std::string email);
  // Empties the users search.
  async::awaitable<void> clear_search();
  // Reloads the users page; true once its table shows again.
  async::awaitable<bool> refresh_users_page();
  // A fixed pause on the page's clock; the event loop runs meanwhile.
  async::awaitable<void> pause(double seconds);

 private:
  async::awaitable<bool> set_search_text(std::string text);
  async::awaitable<void> navigate(std::string url);

  browser::WebDriver& driver_;
  browser::AgentBrowser agent_;
  std::string users_url_;
  const Clock& clock_;
};

// ---- snapshot reading -------------------------------------------------------

// The user rows of a snapshot text whose cells hold `email` as a whole
// address, ignoring case: each as {"ref", "text", "menu_ref"} ("menu_ref"
// null when the row has no actions button).
std::vector<ordered_json> rows_with_email(const std::string& snapshot_text, const std::string& email);

// The ref of an element inside an open dialog, menu or list box whose name or
// shown text equals `label` (surrounding blanks ignored, case-sensitive).
// Refs inside a dialog come first, then enabled before disabled, then page
// order. Elements outside every overlay (navigation, table headers and
// cells) never match.
std::optional<std::string> find_overlay_ref(const std::string& snapshot_text, const std::string& label);

// True when the user's only row (see rows_with_email) has a cell whose text,
// surrounding blanks ignored, is `role` exactly: "Admin" is not found in a
// "Group Admin" cell, another user's row or the address.
bool row_shows_role(const std::string& snapshot_text, const std::string& email, const std::string& role);

// ---- artifacts and records --------------------------------------------------

// One path component made from outside text: "/", "\", NUL and other control
// characters become "_", a name of dots only becomes underscores, the empty
// text becomes "no-task", and the result is at most 100 bytes (never cutting a
// UTF-8 sequence). A name that had to change ends in "-" and a hash of the
// original, so distinct ids keep distinct folders.
std::string artifact_component(std::string_view raw);

// ARTIFACTS_DIR / component(task_id) / component(email), each folder created
// owner-only. A folder that is a link or another user's is refused
// (std::system_error).
std::filesystem::path artifact_dir_for_task(const std::string& task_id, const std::string& email);

// The flows' JSON Lines audit log, in the configuration's log folder (read at
// each call, so a changed HOME takes effect).
std::filesystem::path AUDIT_LOG_PATH();

// The audit document: two-space indentation, ASCII only (lower-case \u
// escapes), one newline at the end.
std::string audit_document_text(const ordered_json& audit);
// Writes `text` at `path` owner-only, replacing whatever name is there
// (a link is replaced, never followed).
void write_private_file(const std::filesystem::path& path, const std::string& text);

// A command error in its text form: text unchanged, other values as JSON.
std::string error_text(const ordered_json& value);
// Present and not false, zero, empty or null.
bool truthy(const ordered_json& value);
bool truthy_entry(const ordered_json& map, const char* key);

// The state and records of one flow run: the audit map with its events, the
// final status and the artifact paths. close() writes audit.json and then the
// audit line; a failed audit.json write leaves the line unwritten.
class FlowRun {
 public:
  // `target_role` is recorded only when given (the change-role flow).
  FlowRun(const Clock& clock, std::string action, std::string email, std::string task_id,
          std::optional<std::string> target_role);

  void add_event(const std::string& message, const ordered_json& extra = ordered_json::object());
  std::string now() const;  // UTC time text on the run's clock

  // Expected-failure and not-found result maps.
  ordered_json failure(const ordered_json& error) const;
  ordered_json not_found() const;
  ordered_json artifacts() const;  // {"audit_file", "before_screenshot", "after_screenshot"}

  void close();

  const std::string& email() const { return email_; }
  const ordered_json& audit() const { return audit_; }

  std::string final_status = "unknown";
  std::filesystem::path artifact_dir, audit_file, before_screenshot, after_screenshot;

 private:
  const Clock& clock_;
  std::string action_, email_, task_id_;
  std::optional<std::string> target_role_;
  ordered_json audit_;
};

// Ends a run on an expected failure: resets the users search, adds `event`
// (with `extra`), sets the final status "error" and gives the failure map.
async::awaitable<ordered_json> fail_with(CalendlyAdminPage& page, FlowRun& run, std::string event,
                                         std::string error, ordered_json extra = ordered_json::object());

// One "click" or "eval" with the flows' 15 s time-out.
async::awaitable<ordered_json> browser_command(CalendlyAdminPage& page, std::string verb, std::string operand);

// The extra of an event about a failed step: {"error": result["error"]}.
ordered_json error_extra(const ordered_json& result);

// Clicks `ref`: null when the click went through, else the run ends through
// fail_with on `event` with the error "<what>: <command error>".
async::awaitable<ordered_json> click_or_fail(CalendlyAdminPage& page, FlowRun& run, std::string ref,
                                             std::string event, std::string what);

// The opening steps both flows share: the search, the user's row, the before
// screenshot and the row's actions menu (then a 1 s pause). Null once the
// menu is open, else the result the run ends with.
async::awaitable<ordered_json> open_user_menu(CalendlyAdminPage& page, FlowRun& run, std::string email);

// One flow run: the users page first unless `page_ready`, then `steps`;
// run.close() writes the records however `steps` ends, and what it threw is
// thrown on afterwards.
async::awaitable<ordered_json> run_flow(CalendlyAdminPage& page, FlowRun& run, bool page_ready,
                                        async::awaitable<ordered_json> steps);

// The sign-in check and the users-table wait that open both flows when the
// page is not ready: null to go on, else the result to complete with.
async::awaitable<ordered_json> open_users_page(CalendlyAdminPage& page, FlowRun& run);

// The text form of a command result's "output" (empty when absent), lower-cased.
std::string lowered_output(const ordered_json& result);

// The sign-in failure map handed back with "email" set (in place when the map
// has it, else last).
ordered_json with_email(ordered_json map, const std::string& email);

}  // namespace quenlo::calendly::legacy
