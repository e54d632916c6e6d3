// Role stage of the change-role workflow: open the role list, select the
// role, click Apply.
#include "common/errors.h"
#include "integrations/calendly/workflows_internal.h"

namespace quenlo::calendly {

using browser::By::CSS_SELECTOR;
using browser::WebElement;
using nlohmann::json;

namespace {

// JSON string literal with every non-ASCII character as a \u escape, so a
// value from outside can only ever be a string in the page script.
std::string js_string(const std::string& s) { return json(s).dump(-1, ' ', true); }

// Needs target and derivedId declared in front of it; the leading semicolon ends that declaration.
// The id is tried first, and when no element has it, the options are compared by trimmed lowercase
// text. A return value beginning with "selected" tells the caller that a click was made.
const char* const BY_ID_THEN_TEXT_TAIL =
    ";if (derivedId) {  const byId = document.getElementById(derivedId);  if (byId) { byId.click(); return "
    "'selected:id'; }}const opts = document.querySelectorAll('[role=\"option\"], [role=\"listbox\"] "
    "button');for (const el of opts) {  if ((el.textContent || '').trim().toLowerCase() === target) {    "
    "el.click(); return 'selected:text';  }}return 'not_found';";

// Needs target and listboxId in front. An id that matches nothing widens the search to the whole
// document. Inside a found listbox the button selector still matches, because querySelectorAll
// tests selectors against the full tree, including the listbox itself.
const char* const IN_LISTBOX_TAIL =
    ";const listbox = listboxId ? document.getElementById(listboxId) : null;const opts = (listbox || "
    "document).querySelectorAll('[role=\"option\"], [role=\"listbox\"] button');for (const el of opts) {  if "
    "((el.textContent || '').trim().toLowerCase() === target) {    el.click(); return 'selected:text';  "
    "}}return 'not_found';";

// The size test comes first because the subtraction would wrap around for an s shorter than
// suffix.
bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The search resumes behind the inserted text, so a replacement that contains from is not replaced
// again. from must not be empty, or the loop would not end.
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
  return s;
}

// The explicit cast is needed because a duration counted in floating point does not convert
// implicitly to one counted in whole ticks.
template <class Rep, class Period>
std::chrono::steady_clock::time_point deadline_in(const Clock& clock, std::chrono::duration<Rep, Period> d) {
  return clock.now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
}

// Null becomes empty text, which the select loop counts as nothing selected yet.
std::string as_text(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return v.dump();
}

}  // namespace

std::string _compose_js_select(const std::string& role_lower, const std::string& derived_option_id) {
  return "const target = " + js_string(role_lower) + ";const derivedId = " + js_string(derived_option_id) +
         BY_ID_THEN_TEXT_TAIL;
}

std::string _compose_js_select_in_listbox(const std::string& role_lower, const std::string& listbox_id) {
  return "const target = " + js_string(role_lower) + ";const listboxId = " + js_string(listbox_id) +
         IN_LISTBOX_TAIL;
}

// For role "Admin", "r1-options" gives the option id "r1-option-admin", and "r1-list" has the
// options inside that element compared with "admin". With an empty id, the options of the whole
// document are compared.
std::string js_select_for(const std::string& role, const std::string& controls_id) {
  const std::string role_lower = fold_lower(role);
  if (controls_id.empty()) return _compose_js_select(role_lower, "");
  // Only a list named "<x>-options" has option ids "<x>-option-<role>"; any
  // other name is the list itself, and clicking it selects nothing.
  if (ends_with(controls_id, "-options")) {
    return _compose_js_select(role_lower, replace_all(controls_id, "-options", "-option-" + role_lower));
  }
  return _compose_js_select_in_listbox(role_lower, controls_id);
}

// Returns nullopt once Apply was clicked and its wait is over, or a message when the combobox, the
// option or the button does not turn up in time. Other failures, such as a plan value of the wrong
// type, leave as exceptions. The list must be open before the option script runs, and the role
// selected before Apply.
std::optional<std::string> _select_role_and_apply(browser::WebDriver& driver, const WebElement& dialog,
                                                  const json& plan, const std::string& role, const Clock& clock) {
  auto log = logger();
  log->info("Selecting role: {}", role);

  std::optional<WebElement> combobox;
  auto deadline = deadline_in(clock, Seconds(15));
  while (clock.now() < deadline && !combobox) {
    // find_element throws while the combobox is absent, so an exception here means try again until
    // the deadline.
    try {
      combobox = dialog.find_element(CSS_SELECTOR, "[role='combobox']");
    } catch (const std::exception&) {
      clock.sleep(Seconds(0.25));
    }
  }
  if (!combobox) return "Role combobox did not render in dialog";

  driver.execute_script("arguments[0].scrollIntoView({block:'center'})", json::array({combobox->to_json()}));
  clock.sleep(Seconds(0.2));
  // When the pointer click throws, the script click still opens the list without needing a pointer
  // position.
  try {
    combobox->pointer_click();
  } catch (const std::exception&) {
    driver.execute_script("arguments[0].click()", json::array({combobox->to_json()}));
  }
  clock.sleep(Seconds(0.5));

  // Read after opening: some lists only name themselves once open.
  const std::string controls_id = combobox->get_attribute("aria-controls").value_or("");
  const std::string js_select = js_select_for(role, controls_id);

  bool selected = false;
  deadline = deadline_in(clock, Seconds(20));
  while (clock.now() < deadline && !selected) {
    const std::string sel_result = as_text(driver.execute_script(js_select));
    // A prefix test: "selected:id" and "selected:text" end the loop, so the option is not clicked
    // twice. "not_found" leads to a pause and another run, which gives late options time to
    // render.
    if (!sel_result.empty() && sel_result.rfind("selected", 0) == 0) {
      selected = true;
      log->info("Role option selected via: {}", sel_result);
    } else {
      clock.sleep(Seconds(0.25));
    }
  }
  if (!selected) return "Role '" + role + "' not found in dropdown options";
  clock.sleep(Seconds(0.5));

  log->info("Clicking 'Apply' button");
  const json apply_value = plan_optional(plan, "apply_button_text", "Apply");
  if (!apply_value.is_string()) throw TypeError("Operation plan key 'apply_button_text' must be text");
  const std::string apply_text = apply_value.get<std::string>();

  // The list may have re-rendered the dialog: look it up again.
  std::optional<WebElement> role_dialog;
  for (const auto& d : driver.find_elements(CSS_SELECTOR, "[role='dialog']")) {
    // An element can go stale between being listed and being read. Such a dialog is skipped and
    // the next one tried.
    try {
      if (d.is_displayed() && fold_lower(d.text()).find("change role") != std::string::npos) {
        role_dialog = d;
        break;
      }
    } catch (const std::exception&) {
    }
  }
  // No displayed dialog mentions "change role", so the first dialog on the page is taken.
  if (!role_dialog) role_dialog = driver.find_element(CSS_SELECTOR, "[role='dialog']");

  std::optional<WebElement> apply_btn;
  deadline = deadline_in(clock, Seconds(15));
  while (clock.now() < deadline && !apply_btn) {
    // Each pass looks for the button text first and then takes the first submit button, so a
    // changed label does not stop the step.
    apply_btn = _find_clickable_text_element(role_dialog->find_elements(CSS_SELECTOR, "button"), apply_text);
    if (!apply_btn) {
      auto submits = role_dialog->find_elements(CSS_SELECTOR, "button[type='submit']");
      if (!submits.empty()) apply_btn = submits.front();
    }
    if (!apply_btn) clock.sleep(Seconds(0.25));
  }
  if (!apply_btn) return "'" + apply_text + "' button not found in dialog";

  apply_btn->click();
  clock.sleep(Seconds(plan_seconds(plan_optional(plan, "wait_after_apply_seconds", 3), "wait_after_apply_seconds")));
  return std::nullopt;
}

}  // namespace quenlo::calendly
