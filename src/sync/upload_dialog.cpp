// The connection page's last steps: the users object's action menu, the file
// dialog, Save, and the wait for the connection to read "Connected".
#include <optional>
#include <sstream>
#include <string_view>

#include "common/report.h"
#include "common/text.h"
#include "sync/upload_internal.h"

namespace quenlo::upload {

using browser::By::CSS_SELECTOR;
using browser::By::TAG_NAME;
using browser::By::XPATH;
using browser::NoSuchElementError;
using browser::WebDriver;
using browser::WebDriverError;

namespace {

// _click_users_action_menu tries the label selector first and falls back to the data-testid one;
// MENU_SCRIPT repeats both in the same order, so a changed selector has to be changed in both
// places.
const char* const ACTION_BUTTON_CSS = "button[aria-label=\"More object options\"]";
const char* const ACTION_BUTTON_TESTID_CSS = "button[data-testid=\"icon-button\"][aria-haspopup=\"menu\"]";
const char* const FILE_INPUT_CSS = "input[type=\"file\"]";
// The dot compares the button's whole text, nested elements included, so a label wrapped in a span
// still matches. Case matters.
const char* const SAVE_BUTTON_XPATH = "//button[contains(.,'Save')]";

// Finds and clicks the button inside the page. A DOM click() does not require the button to be
// visible or uncovered, as a WebDriver click does, so this can work where click_first failed. The
// returned word names the branch that ran.
const char* const MENU_SCRIPT =
    "return (() => {\n"
    "  const aria = document.querySelector('button[aria-label=\"More object options\"]');\n"
    "  if (aria) { aria.click(); return 'clicked_aria'; }\n"
    "  const testid = document.querySelector('button[data-testid=\"icon-button\"][aria-haspopup=\"menu\"]');\n"
    "  if (testid) { testid.click(); return 'clicked_testid'; }\n"
    "  return 'not_found';\n"
    "})();";
const char* const FILE_INPUT_CHECK_SCRIPT =
    "return document.querySelector('input[type=\"file\"]') ? 'found' : 'not_found';";

// Upper bounds of the two waits: 15 pauses of 2 s give about 30 s for the upload, 30 pauses of 5 s
// about 150 s for the status, plus the time spent reading the page.
constexpr int UPLOAD_POLL_ATTEMPTS = 15;
constexpr double UPLOAD_POLL_PAUSE_SECONDS = 2;
constexpr int STATUS_POLL_ATTEMPTS = 30;
constexpr double STATUS_POLL_PAUSE_SECONDS = 5;

bool contains(std::string_view text, std::string_view what) { return text.find(what) != std::string_view::npos; }

// Looks the body up anew at each call, so no element is held across a page change between polls.
std::string page_text(WebDriver& driver) { return driver.find_element(TAG_NAME, "body").text(); }

// A WebDriverError from either the lookup or the click becomes false, so a button that exists but
// refuses the click also sends the caller on to its next approach.
bool click_first(WebDriver& driver, const char* css) {
  try {
    driver.find_element(CSS_SELECTOR, css).click();
    return true;
  } catch (const WebDriverError&) {
    return false;
  }
}

// A JSON string yields its bare text, since dump() would put quotes around it.
std::string as_text(const nlohmann::json& value) {
  return value.is_string() ? value.get<std::string>() : value.dump();
}

// Sends the path to the dialog's file input: directly, or once a page script
// sees an input that the first lookup missed.
bool attach_file(WebDriver& driver, const std::string& csv_path) {
  // Typing a path into a file input selects the file without the operating system's file dialog.
  // Only a missing input is caught here; other driver errors leave the function.
  try {
    driver.find_element(CSS_SELECTOR, FILE_INPUT_CSS).send_keys(csv_path);
    report::line("  CSV file attached via file input");
    return true;
  } catch (const NoSuchElementError&) {
  }
  // A second look for an input that appeared after the first lookup. Anything but the string
  // "found" gives up.
  const nlohmann::json check = driver.execute_script(FILE_INPUT_CHECK_SCRIPT);
  if (!(check.is_string() && check.get<std::string>() == "found")) return false;
  try {
    driver.find_element(CSS_SELECTOR, FILE_INPUT_CSS).send_keys(csv_path);
    report::line("  CSV file attached via file input (JS-found)");
    return true;
  } catch (const WebDriverError& e) {
    report::failed(std::string("Upload via file input failed: ") + e.what());
    return false;
  }
}

// Sleeps before each read, so even a finished upload costs one pause. Running out of attempts is
// not reported as a failure here: the function returns and _upload_file decides by looking for the
// Save button.
void wait_for_upload(WebDriver& driver) {
  report::line("  Waiting for upload to complete...");
  for (int attempt = 1; attempt <= UPLOAD_POLL_ATTEMPTS; ++attempt) {
    driver.clock().sleep(Seconds(UPLOAD_POLL_PAUSE_SECONDS));
    const std::string text = page_text(driver);
    if (contains(text, "Uploading 100%")) {
      report::line("  Upload complete (100%)");
      return;
    }
    // "Save" alone is not enough, because the button may stand beside a running progress text: a
    // page with "Uploading 40%" and "Save" keeps polling.
    if (contains(text, "Save") && !contains(text, "Uploading")) {
      report::line("  Upload complete");
      return;
    }
    report::line("  ... upload in progress (attempt " + std::to_string(attempt) + ")");
  }
}

}  // namespace

// "Syncing" is tested first because it outweighs a matching line: "Connected" followed by a line
// "Syncing" gives false.
bool _shows_connected(const std::string& text) {
  if (contains(text, "Syncing")) return false;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (trim(line) == "Connected") return true;
  }
  return false;
}

bool _click_users_action_menu(WebDriver& driver) {
  if (click_first(driver, ACTION_BUTTON_CSS)) {
    report::line("  Action menu opened via CSS selector");
    return true;
  }
  if (click_first(driver, ACTION_BUTTON_TESTID_CSS)) {
    report::line("  Action menu opened via data-testid selector");
    return true;
  }
  report::line("  Trying JS-based approach to find action menu...");
  const std::string output = ascii_lower(as_text(driver.execute_script(MENU_SCRIPT)));
  if (contains(output, "not_found")) {
    report::failed("Could not find action menu button");
    return false;
  }
  report::line("  Action menu opened via JS (" + output + ")");
  return true;
}

// Expects the upload dialog to be open already. Save is looked up after wait_for_upload, so the
// lookup sees the dialog as it stands once the upload is done or the wait has run out.
nlohmann::json _upload_file(WebDriver& driver, const std::string& csv_path) {
  if (!attach_file(driver, csv_path)) {
    report::failed("Could not upload CSV file");
    return _fail("Could not upload CSV file");
  }

  wait_for_upload(driver);

  // Declared outside the try so that only a missing button becomes a soft failure; an error from
  // the click below propagates.
  std::optional<browser::WebElement> save;
  try {
    save = driver.find_element(XPATH, SAVE_BUTTON_XPATH);
  } catch (const NoSuchElementError&) {
    report::failed("Could not find Save button");
    return _fail("Could not find Save button after upload");
  }
  report::line("  Found Save button");
  save->click();
  report::line("  Save clicked, waiting for sync to complete...");

  // The "Syncing" test below only picks the progress message; it neither ends nor extends the
  // wait.
  for (int attempt = 1; attempt <= STATUS_POLL_ATTEMPTS; ++attempt) {
    driver.clock().sleep(Seconds(STATUS_POLL_PAUSE_SECONDS));
    const std::string text = page_text(driver);
    if (_shows_connected(text)) {
      report::line("  Status: Connected");
      return {{"status", "connected"}};
    }
    if (contains(text, "Syncing")) {
      report::line("  ... status: Syncing (attempt " + std::to_string(attempt) + ")");
    } else {
      report::line("  ... waiting for status update (attempt " + std::to_string(attempt) + ")");
    }
  }
  report::warn("Timed out waiting for Connected status");
  return _fail("Timed out waiting for Connected status after upload");
}

}  // namespace quenlo::upload
