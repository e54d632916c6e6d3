// "setup": sync target, app selection, one visible browser on the persistent
// profile with a sign-in step per selected app and one for the web app, then
// the settings, the scheduler entry and a summary.
#include <cstdlib>

#include "browser/browser_manager.h"
#include "common/config.h"
#include "common/line_input.h"
#include "common/report.h"
#include "common/text.h"
#include "sync/quenlo_upload.h"
#include "sync_tool/commands/commands.h"
#include "sync_tool/core/exit.h"
#include "sync_tool/core/guard.h"
#include "sync_tool/core/os.h"
#include "sync_tool/core/registry.h"
#include "sync_tool/core/settings.h"
#include "sync_tool/exporters/exporters.h"

namespace quenlo::sync_tool {

namespace {

// `key` links a step to the selected app keys and to the page and download lookups of the
// exporters, so it has to match them exactly.
struct LoginStep {
  const char* key;
  const char* title;
  std::vector<const char*> instructions;
  const char* wait_prompt;
};

// The order of this table is the order of the sign-in steps, whatever order the apps were selected
// in. A selected app with no entry here gets no step. The table is built on the first call and
// lives until the program ends, so the returned reference stays valid.
const std::vector<LoginStep>& login_steps() {
  static const std::vector<LoginStep> steps = {
      {"calendly", "Calendly", {"A browser will open. Please log into your Calendly admin account."},
       "Press Enter after you have logged into Calendly and see the admin users page..."},
      {"chatgpt", "ChatGPT",
       {"The browser will navigate to the ChatGPT admin page. Please log in if needed.",
        "(The account/workspace ID will be auto-discovered from the admin page.)"},
       "Press Enter after you have logged into ChatGPT..."},
      {"chatgpt_enterprise", "ChatGPT Enterprise",
       {"The browser will navigate to the ChatGPT Enterprise admin page. Please log in if needed.",
        "(The account/workspace ID will be auto-discovered from the admin page.)"},
       "Press Enter after you have logged into ChatGPT Enterprise..."},
      {"figma", "Figma", {"The browser will navigate to the Figma login page. Please log in."},
       "Press Enter after you have logged into Figma..."},
      {"imagn", "Imagn", {"The browser will navigate to the Imagn login page. Please log in if needed."},
       "Press Enter after you have logged into Imagn..."},
      {"linear", "Linear", {"The browser will navigate to the Linear members page. Please log in if needed."},
       "Press Enter after you have logged into Linear and see the members page..."},
      {"parsely", "Parse.ly", {"The browser will navigate to the Parse.ly dashboard. Please log in if needed."},
       "Press Enter after you have logged into Parse.ly and see the dashboard..."},
  };
  return steps;
}

// The summary uses this to line up its values: "  Profile:" has 10 characters, so a width of 19
// adds nine spaces.
std::string padded(const std::string& label, std::size_t width) {
  return label.size() >= width ? label : label + std::string(width - label.size(), ' ');
}

// Asks for the numeric team id, then opens that team's admin members page.
void figma_team_id_dialogue(browser::WebDriver& driver) {
  // Both lines below are built from these two strings, so the 19 carets land exactly under the 19
  // digits; changing either string keeps them aligned.
  const std::string example_prefix = "  Example: https://www.figma.com/files/team/";
  const std::string example_id = "1234567890123456789";
  report::line("\n  The Figma team/org ID is the numeric ID in your team URL.");
  report::line(example_prefix + example_id + "/Your-Team");
  report::line(std::string(example_prefix.size(), ' ') + std::string(example_id.size(), '^') + " this part");
  std::string team_id;
  // An empty answer fails the check too, so the loop ends only with a digit string or with an
  // exception from read_line.
  for (;;) {
    team_id = trim(read_line("  Figma Team/Org ID: "));
    if (is_figma_team_id(team_id)) break;
    report::line("  Please enter a valid numeric team/org ID.");
  }
  ::setenv(std::string(exporters::FIGMA_TEAM_ID_ENV_KEY).c_str(), team_id.c_str(), 1);
  const std::string admin_url = exporters::_figma_admin_members_page(team_id);
  report::line("  Navigating to Figma admin members page: " + admin_url);
  driver.get(admin_url);
  read_line("Press Enter after you see the Figma admin members page...");
}

// Returns false on both paths: silently where the system is not macOS, which reports itself as
// "Darwin", and after a printed hint where it is.
bool install_menu_bar_app(const Os& os) {
  if (os.system() != "Darwin") return false;
  // The menu-bar app is a macOS program outside this build.
  report::line("\nNote: Could not auto-start menu bar app: the menu bar app is not available in this build");
  report::line("  You can start it manually with: quenlo-tray");
  return false;
}

// Takes the profile and workspace from the configuration rather than from parameters, so run_setup
// has to store the new target before calling this.
void print_summary(const std::vector<std::string>& selected_apps) {
  std::string selected_label;
  // The separator is added only once the label holds something, so two apps give "Calendly, Figma"
  // with no comma at either end.
  for (const auto& k : selected_apps) selected_label += (selected_label.empty() ? "" : ", ") + display_name(k);
  const auto& c = config::cfg();
  report::line("\nSetup complete. Sessions saved to browser profile.");
  report::line(padded("  Profile:", 19) + c.BROWSER_PROFILE_DIR.string());
  report::line(padded("  Sync settings:", 19) + SYNC_ENV_FILE().string());
  report::line(padded("  Quenlo URL:", 19) + upload::get_sync_app_base_url());
  report::line(padded("  Workspace ID:", 19) + c.WORKSPACE_ID);
  report::line(padded("  Setup apps:", 19) + selected_label);
  // These folders are printed whether or not their app was selected. The longest label, "  ChatGPT
  // Enterprise CSVs:", has 26 characters, so the width of 27 still leaves one space before the
  // path.
  static constexpr std::pair<const char*, const char*> dirs[] = {
      {"calendly", "  Calendly CSVs:"}, {"chatgpt", "  ChatGPT CSVs:"},
      {"chatgpt_enterprise", "  ChatGPT Enterprise CSVs:"}, {"figma", "  Figma CSVs:"},
      {"imagn", "  Imagn CSVs:"},       {"linear", "  Linear CSVs:"},
      {"parsely", "  Parse.ly CSVs:"}};
  for (const auto& [key, label] : dirs) report::line(padded(label, 27) + exporters::download_dir(key).string());
}

// Questions come first, then the process's own settings, then the browser. This function writes
// the settings file only after the last sign-in prompt has returned, so an interrupt during the
// sign-ins skips that write and the scheduler step.
void run_setup() {
  report::line("Running data sync setup...");
  _ensure_dirs();
  const auto [workspace_id, app_url] = _prompt_sync_target();
  const std::vector<std::string> selected_apps = _prompt_setup_apps();

  // Has to happen before the browser block: get_workspace_connections_url() is given no arguments,
  // so the chosen target must already be in the process when it is called.
  config::cfg().WORKSPACE_ID = workspace_id;
  ::setenv("QUENLO_WORKSPACE_ID", workspace_id.c_str(), 1);
  ::setenv("QUENLO_SYNC_APP_URL", app_url.c_str(), 1);
  // Joins the keys with bare commas, as in "calendly,figma"; the display names with ", " are for
  // the summary.
  std::string apps_value;
  for (const auto& k : selected_apps) apps_value += (apps_value.empty() ? "" : ",") + k;
  ::setenv(std::string(SYNC_APPS_ENV_KEY).c_str(), apps_value.c_str(), 1);

  {
    // Shut down on every way out of this block: a Chrome left behind keeps
    // the profile locked for the next sync cycle.
    browser::BrowserManager mgr;
    // The user signs in by hand in this window, so it must not run headless.
    browser::InitOptions visible;
    visible.headless = false;
    // The driver is a reference obtained from `mgr`, so use it only inside this block and before
    // the shutdown.
    browser::WebDriver& driver = mgr.initialize("sync", config::cfg().BROWSER_PROFILE_DIR, visible);
    // Counts the steps shown, not the table entries: with Figma and Linear selected they become
    // steps 1 and 2, and Quenlo is step 3.
    int step = 1;
    for (const LoginStep& s : login_steps()) {
      if (std::find(selected_apps.begin(), selected_apps.end(), s.key) == selected_apps.end()) continue;
      report::line("\nStep " + std::to_string(step) + ": Log into " + s.title);
      for (const char* line : s.instructions) report::line(line);
      driver.get(exporters::page_url(s.key));
      read_line(s.wait_prompt);
      // string_view compares the characters; a bare == on two char pointers would compare
      // addresses. Figma needs this second stage because its members page can only be built once
      // the team ID is known.
      if (std::string_view(s.key) == "figma") figma_team_id_dialogue(driver);
      ++step;
    }
    report::line("\nStep " + std::to_string(step) + ": Log into Quenlo");
    const std::string connections_url = upload::get_workspace_connections_url();
    report::line("The browser will now navigate to your selected Quenlo workspace.");
    report::line("Target workspace URL: " + connections_url);
    driver.get(connections_url);
    read_line("Press Enter after you have logged into Quenlo and see the connections page...");

    _persist_sync_env(workspace_id, app_url, selected_apps);
    report::line("Saved sync config to: " + SYNC_ENV_FILE().string());
    mgr.shutdown();
  }

  const Os& os = host_os();
  // Runs after the browser block has closed, so a cycle started by the scheduler does not find the
  // profile still held by this browser.
  const bool scheduler_enabled = auto_enable_scheduler(os);
  const bool tray_enabled = install_menu_bar_app(os);
  print_summary(selected_apps);
  report::line("\nRun 'quenlo-sync run' for a one-time sync.");
  report::line(scheduler_enabled
                   ? "Background daily sync is enabled via the OS scheduler."
                   : "Background daily sync was not auto-enabled; run 'quenlo-sync daemon' in foreground for now.");
  if (tray_enabled) report::line("Menu bar app installed — look for the Quenlo icon in your menu bar.");
  report::line("Use 'quenlo-sync status' to verify daemon status and recent audit logs.");
}

}  // namespace

// The empty check is needed because all_of is true for an empty range. Signs, spaces and letters
// fail, so "-5" and "12 3" are refused. The ID stays text and is never converted, so its length
// cannot overflow a number.
bool is_figma_team_id(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Turns an interrupt into CommandExit with code 130; other exceptions pass through to the caller.
// By the time the handler runs, the stack of run_setup is unwound, and its BrowserManager with it.
void setup() {
  InterruptGuard guard;
  try {
    run_setup();
  } catch (const KeyboardInterrupt&) {
    exit_interrupted();
  }
}

}  // namespace quenlo::sync_tool
