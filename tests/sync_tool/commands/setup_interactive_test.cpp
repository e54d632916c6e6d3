// setup and target in a real terminal (tmux): the prompts, the checkbox list
// and the typed selection, the Figma team id, the summary and the settings
// written; the sign-in pages open in a visible Chromium under Xvfb on
// loopback fixture pages. Also Ctrl-C and a cancelled checkbox.
#include <fstream>
#include <mutex>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_tool/agent_test_util.h"
#include "support/fixture_server.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace quenlo::testing;

// The commands run in a process of their own, so the tests can observe its exit code, its terminal
// mode and the browser processes it leaves.
fs::path driver_binary() { return build_dir() / "bin" / "sync_commands_driver"; }

// The label must not be longer than width: the subtraction is unsigned and would wrap to a huge
// length. "  Profile:" has 10 characters, so a width of 19 adds 9 spaces.
std::string pad(const std::string& label, std::size_t width) { return label + std::string(width - label.size(), ' '); }

// The line the pane shows after "[exit N]": "echo" when the terminal echoes again.
std::string line_after_exit(const std::string& screen) {
  // With no exit marker the result is empty, which can never equal the expected "echo", so the
  // caller's check fails.
  const auto at = screen.find("[exit ");
  if (at == std::string::npos) return "";
  const auto nl = screen.find('\n', at);
  const auto end = screen.find('\n', nl + 1);
  // The last line of the pane may have no newline after it; the rest of the text is taken then.
  return screen.substr(nl + 1, end == std::string::npos ? std::string::npos : end - nl - 1);
}

// The fixture serves the sign-in pages on loopback and records the paths requested, while the
// driver runs as a child process with its home in home_. Tests talk to the child through the
// terminal or a pipe, then compare its screen, the settings file and the visited paths.
class SetupInteractive : public ::testing::Test {
 protected:
  void SetUp() override {
    // The logger runs on the server's threads while the test thread reads the list, so both sides
    // take mu_.
    server_.server().set_logger([this](const httplib::Request& req, const httplib::Response&) {
      std::lock_guard lock(mu_);
      visited_.push_back(req.path);
    });
    server_.server().Get("/ws-7/connections", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<html><body><h1>Connections</h1></body></html>", "text/html");
    });
    // The route matches digits only, so an id that still carried blanks or letters would not get
    // this page.
    server_.server().Get(R"(/figma/team/(\d+)/admin)", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<html><body><h1>Members</h1></body></html>", "text/html");
    });
  }
  std::vector<std::string> env(std::map<std::string, std::string> extra = {}) {
    // The {team_id} part of the Figma URL is passed on literally; the command fills in the id that
    // the user types, giving /figma/team/4242/admin for 4242.
    std::map<std::string, std::string> base = {
        {"TERM", "xterm"},
        {"QUENLO_SYNC_OS_NAME", "Linux"},
        {"QUENLO_CALENDLY_ADMIN_USERS_URL", server_.url("/sync_apps/calendly.html")},
        {"QUENLO_FIGMA_LOGIN_URL", server_.url("/sync_apps/figma.html")},
        {"QUENLO_FIGMA_ADMIN_MEMBERS_URL", server_.url("/figma/team/{team_id}/admin")},
        {"QUENLO_LINEAR_MEMBERS_URL", server_.url("/sync_apps/linear.html")},
        {"QUENLO_PARSELY_ADMIN_URL", server_.url("/sync_apps/parsely.html")}};
    // Entries in extra replace the defaults of the same name, as when one test turns TERM from
    // xterm into dumb.
    for (auto& [k, v] : extra) base[k] = v;
    return child_env(home_.path(), base);
  }
  // The -a option lets xvfb-run pick a free display number, so runs at the same time do not
  // collide; -s hands the screen size to the X server.
  std::vector<std::string> under_xvfb(const std::string& word) {
    return {"/usr/bin/xvfb-run", "-a", "-s", "-screen 0 1280x1024x24", driver_binary().string(), word};
  }
  // A copy is returned under the lock, so the caller can walk it while the server goes on
  // recording.
  std::vector<std::string> visited() {
    std::lock_guard lock(mu_);
    return visited_;
  }
  fs::path settings_file() const { return home_.path() / ".quenlo/sync/sync.json"; }
  // Tests also search the process list for this path to find a browser that is still using the
  // profile.
  fs::path profile() const { return home_.path() / ".quenlo/browser-profile"; }

  TempHome home_;
  FixtureServer server_;
  std::mutex mu_;
  std::vector<std::string> visited_;
};

TEST_F(SetupInteractive, CheckboxSelectionFigmaIdSummaryAndSettings) {
  TmuxSession t(under_xvfb("setup"), env());
  // Each answer is sent only after its prompt has appeared, and a missing prompt ends the test,
  // because later keys would go to the wrong question.
  ASSERT_TRUE(t.wait_for("  QUENLO_WORKSPACE_ID [required]: ")) << t.screen();
  t.key("Enter");
  ASSERT_TRUE(t.wait_for("  QUENLO_WORKSPACE_ID is required for data sync uploads.")) << t.screen();
  // The blanks and slashes around the id are stripped; the summary and the settings file below
  // show plain ws-7.
  t.type(" /ws-7/ ");
  t.key("Enter");
  ASSERT_TRUE(t.wait_for("  QUENLO_SYNC_APP_URL [https://app.quenlo.com]: ")) << t.screen();
  t.type("https://evil.example.com");
  t.key("Enter");
  ASSERT_TRUE(t.wait_for("  Sync target URL must use an approved Quenlo host.")) << t.screen();
  // A refused URL is asked for again, and the loopback address of the fixture server is accepted
  // in its place.
  t.type(server_.base_url());
  t.key("Enter");
  ASSERT_TRUE(t.wait_for("quenlo-sync Choose apps to set up")) << t.screen();
  t.key("Enter");  // nothing checked
  ASSERT_TRUE(t.wait_for("Please select at least one app.")) << t.screen();
  // The title is already on the screen from the first list, so a plain wait would return at once;
  // the count makes it wait for the list to be drawn again.
  ASSERT_TRUE(t.wait_for("quenlo-sync Choose apps to set up", 3)) << t.screen();
  // The list follows registry order with calendly at position 0, so five steps down reach linear
  // at 5 and two steps up reach figma at 3. Linear is checked first, yet the apps are reported in
  // registry order.
  for (int i = 0; i < 5; ++i) t.key("Down");  // linear
  t.key("Space");
  for (int i = 0; i < 2; ++i) t.key("Up");  // figma
  t.key("Space");
  t.key("Enter");
  ASSERT_TRUE(t.wait_for("Selected apps: Figma Professional, Linear")) << t.screen();
  // The browser starts before this first sign-in prompt, so the wait is given a longer limit than
  // the others.
  ASSERT_TRUE(t.wait_for("Press Enter after you have logged into Figma...", 1, 120)) << t.screen();
  // Text typed before Enter has no effect here; the prompt only waits for the line to end.
  t.type("ignored");
  t.key("Enter");
  ASSERT_TRUE(t.wait_for("  Figma Team/Org ID: ")) << t.screen();
  // The empty entry sends Enter alone and is refused like the others, so the message has to appear
  // three times.
  for (const char* bad : {"12a", "12-34", ""}) {
    t.type(bad);
    t.key("Enter");
  }
  ASSERT_TRUE(t.wait_for("  Please enter a valid numeric team/org ID.", 3)) << t.screen();
  // Blanks around the id are dropped: the admin URL and the stored value both hold 4242.
  t.type("  4242 ");
  t.key("Enter");
  ASSERT_TRUE(t.wait_for("Press Enter after you see the Figma admin members page...")) << t.screen();
  t.key("Enter");
  ASSERT_TRUE(t.wait_for("Press Enter after you have logged into Linear and see the members page...")) << t.screen();
  t.key("Enter");
  ASSERT_TRUE(t.wait_for("Press Enter after you have logged into Quenlo and see the connections page...")) << t.screen();
  t.key("Enter");
  // The expected value is wrapped in an optional, so a result without an exit code cannot pass as
  // 0.
  ASSERT_EQ(t.wait_exit(120), std::optional<int>(0)) << t.screen();
  const std::string screen = t.screen();

  const fs::path dl = home_.path() / ".quenlo";
  EXPECT_NE(screen.find("\nStep 1: Log into Figma\nThe browser will navigate to the Figma login page. Please log in.\n"),
            std::string::npos) << screen;
  EXPECT_NE(screen.find("\n  The Figma team/org ID is the numeric ID in your team URL.\n"
                        "  Example: https://www.figma.com/files/team/1234567890123456789/Your-Team\n"
                        "                                            ^^^^^^^^^^^^^^^^^^^ this part\n"),
            std::string::npos) << screen;
  EXPECT_NE(screen.find("  Navigating to Figma admin members page: " + server_.url("/figma/team/4242/admin")),
            std::string::npos) << screen;
  EXPECT_NE(screen.find("\nStep 2: Log into Linear\n"), std::string::npos) << screen;
  EXPECT_NE(screen.find("\nStep 3: Log into Quenlo\nThe browser will now navigate to your selected Quenlo workspace.\n"
                        "Target workspace URL: " + server_.url("/ws-7/connections") + "\n"),
            std::string::npos) << screen;
  EXPECT_NE(screen.find("Saved sync config to: " + settings_file().string() + "\n"), std::string::npos) << screen;
  EXPECT_NE(screen.find("\nScheduler auto-install is not implemented for this OS.\n"), std::string::npos) << screen;
  // The summary is searched for as one block, which pins the order of its rows and that nothing is
  // printed between them.
  std::string summary = "\nSetup complete. Sessions saved to browser profile.\n" +
                        pad("  Profile:", 19) + profile().string() + "\n" +
                        pad("  Sync settings:", 19) + settings_file().string() + "\n" +
                        pad("  Quenlo URL:", 19) + server_.base_url() + "\n" + pad("  Workspace ID:", 19) + "ws-7\n" +
                        pad("  Setup apps:", 19) + "Figma Professional, Linear\n";
  EXPECT_NE(screen.find(summary), std::string::npos) << screen;
  EXPECT_NE(screen.find("\nRun 'quenlo-sync run' for a one-time sync.\n"
                        "Background daily sync was not auto-enabled; run 'quenlo-sync daemon' in foreground for now.\n"
                        "Use 'quenlo-sync status' to verify daemon status and recent audit logs.\n"),
            std::string::npos) << screen;
  EXPECT_EQ(screen.find("Menu bar"), std::string::npos);
  // The checkbox list changes the terminal mode, so echo has to be back once the command has
  // ended.
  EXPECT_EQ(line_after_exit(screen), "echo");

  // The interval was never asked for, so 14400 is its default. The team id is stored beside the
  // four keys that the target command writes too.
  EXPECT_EQ(json::parse(read_file(settings_file())),
            json({{"QUENLO_FIGMA_TEAM_ID", "4242"},
                  {"QUENLO_SYNC_APPS", "figma,linear"},
                  {"QUENLO_SYNC_APP_URL", server_.base_url()},
                  {"QUENLO_SYNC_INTERVAL_SECONDS", "14400"},
                  {"QUENLO_WORKSPACE_ID", "ws-7"}}));
  // Every selected page was opened, in step order, then the web app.
  std::vector<std::string> pages;
  // Browsers ask for the icon on their own, at no fixed moment, so it is left out of the ordered
  // comparison.
  for (const auto& p : visited())
    if (p != "/favicon.ico") pages.push_back(p);
  // Exact equality also rules out a page opened twice and a page of an app that was not selected.
  EXPECT_EQ(pages, (std::vector<std::string>{"/sync_apps/figma.html", "/figma/team/4242/admin",
                                             "/sync_apps/linear.html", "/ws-7/connections"}));
  EXPECT_TRUE(processes_matching(profile().string()).empty());
}

TEST_F(SetupInteractive, TypedSelectionThenCtrlCShutsTheBrowserDownAndWritesNothing) {
  // A terminal that cannot move the cursor: the typed selection.
  fs::create_directories(settings_file().parent_path());
  {
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before the child reads it.
    std::ofstream(settings_file()) << "{\"QUENLO_WORKSPACE_ID\": \"old\"}\n";
  }
  TmuxSession t(under_xvfb("setup"), env({{"TERM", "dumb"}}));
  // The default in brackets comes from the stored file, and Enter alone accepts it.
  ASSERT_TRUE(t.wait_for("  QUENLO_WORKSPACE_ID [old]: ")) << t.screen();
  t.key("Enter");
  ASSERT_TRUE(t.wait_for("  QUENLO_SYNC_APP_URL [")) << t.screen();
  t.type(server_.base_url());
  t.key("Enter");
  ASSERT_TRUE(t.wait_for("  Apps: ")) << t.screen();
  EXPECT_NE(t.screen().find("(You can still type values if interactive checkbox is unavailable.)\n"
                            "\nFallback selection mode:\n"
                            "  Enter comma/space separated apps, or type 'all' for every app.\n"
                            "  Examples: chatgpt linear  |  calendly,linear  |  all\n"),
            std::string::npos) << t.screen();
  // One unknown name refuses the whole entry, so calendly is not taken either and the question is
  // asked again.
  t.type("calendly, billing");
  t.key("Enter");
  ASSERT_TRUE(t.wait_for("Invalid app selection. Available apps: calendly, chatgpt, chatgpt_enterprise, figma, imagn, "
                         "linear, parsely (or 'all').")) << t.screen();
  // The display name Parse.ly is accepted for the key parsely, and typing it first does not make
  // it step 1, because the steps follow registry order.
  t.type("Parse.ly calendly");
  t.key("Enter");
  ASSERT_TRUE(t.wait_for("Selected apps: Calendly, Parse.ly")) << t.screen();
  ASSERT_TRUE(t.wait_for("Press Enter after you have logged into Calendly and see the admin users page...", 1, 120))
      << t.screen();
  EXPECT_NE(t.screen().find("\nStep 1: Log into Calendly\n"), std::string::npos);
  t.key("Enter");
  ASSERT_TRUE(t.wait_for("Press Enter after you have logged into Parse.ly and see the dashboard...")) << t.screen();
  // Finding the running browser here gives the empty result after Ctrl-C its meaning: the same
  // search did match while the browser was up.
  EXPECT_FALSE(processes_matching(profile().string()).empty());
  t.key("C-c");
  // 130 is the shell convention of 128 plus SIGINT, which is 2. Ctrl-C inside the checkbox list
  // ends with 1 instead.
  ASSERT_EQ(t.wait_exit(60), std::optional<int>(130)) << t.screen();
  // The new URL was already answered but must not reach the file, because settings are saved only
  // after the sign-in steps; an interrupted setup leaves the earlier file byte for byte.
  EXPECT_EQ(read_file(settings_file()), "{\"QUENLO_WORKSPACE_ID\": \"old\"}\n");
  EXPECT_TRUE(processes_matching(profile().string()).empty());
  EXPECT_EQ(t.screen().find("Setup complete"), std::string::npos);
  EXPECT_EQ(line_after_exit(t.screen()), "echo");
}

TEST_F(SetupInteractive, CancelledCheckboxEndsBeforeAnyBrowserAndRestoresTheTerminal) {
  TmuxSession t(under_xvfb("setup"), env({{"QUENLO_WORKSPACE_ID", "ws-1"}}));
  ASSERT_TRUE(t.wait_for("  QUENLO_WORKSPACE_ID [ws-1]: ")) << t.screen();
  t.key("Enter");
  ASSERT_TRUE(t.wait_for("  QUENLO_SYNC_APP_URL [")) << t.screen();
  t.key("Enter");
  ASSERT_TRUE(t.wait_for("quenlo-sync Choose apps to set up")) << t.screen();
  // One app is checked first, so the run ends because of the cancel and not because the selection
  // is empty.
  t.key("Space");
  t.key("C-c");
  // The list treats Ctrl-C as a cancelled answer, so the command prints its own message and exits
  // with 1.
  ASSERT_EQ(t.wait_exit(), std::optional<int>(1)) << t.screen();
  EXPECT_NE(t.screen().find("\nSetup cancelled.\n"), std::string::npos) << t.screen();
  EXPECT_FALSE(fs::exists(settings_file()));
  EXPECT_TRUE(visited().empty());
  EXPECT_EQ(line_after_exit(t.screen()), "echo") << t.screen();  // the terminal mode is back
}

TEST_F(SetupInteractive, PipedInputUsesTheTypedSelection) {
  // The lines answer, in order, the workspace id, the URL, a selection that is refused because
  // "all" must stand alone, the selection linear, and two empty lines for the Linear and Quenlo
  // sign-in prompts. One line fewer would leave the last prompt without an answer.
  const std::string input = "ws-3\n" + server_.base_url() + "\nall linear\nlinear\n\n\n";
  // TERM is still xterm here, so it is the piped input, not the terminal type, that leads to the
  // typed selection.
  Child c({"/usr/bin/xvfb-run", "-a", "-s", "-screen 0 1280x1024x24", driver_binary().string(), "setup"},
          env(), input);
  ASSERT_EQ(c.wait(120), std::optional<int>(0)) << c.output();
  const std::string out = c.output();
  EXPECT_NE(out.find("\nFallback selection mode:\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Invalid app selection."), std::string::npos) << out;
  // The newline after the name makes sure that Linear is the last app in the list.
  EXPECT_NE(out.find("Selected apps: Linear\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\nStep 1: Log into Linear\n"), std::string::npos) << out;
  // The Quenlo step is numbered after the selected apps, so with a single app it is step 2.
  EXPECT_NE(out.find("\nStep 2: Log into Quenlo\n"), std::string::npos) << out;
  EXPECT_EQ(json::parse(read_file(settings_file()))["QUENLO_SYNC_APPS"], "linear");
}

TEST_F(SetupInteractive, TargetAsksAndStores) {
  // This command opens no browser, so it runs without xvfb-run.
  TmuxSession t({driver_binary().string(), "target"}, env({{"QUENLO_WORKSPACE_ID", "ws-old"}}));
  ASSERT_TRUE(t.wait_for("  QUENLO_WORKSPACE_ID [ws-old]: ")) << t.screen();
  // A lone slash is stripped to nothing and then refused; it does not fall back to the ws-old
  // default.
  t.type("/");
  t.key("Enter");
  ASSERT_TRUE(t.wait_for("  QUENLO_WORKSPACE_ID is required for data sync uploads.")) << t.screen();
  t.type("  ws-new/ ");
  t.key("Enter");
  ASSERT_TRUE(t.wait_for("  QUENLO_SYNC_APP_URL [https://app.quenlo.com]: ")) << t.screen();
  t.type("staging.quenlo.com");
  t.key("Enter");
  ASSERT_EQ(t.wait_exit(), std::optional<int>(0)) << t.screen();
  const fs::path file = settings_file();
  EXPECT_NE(t.screen().find("Configure sync target (Quenlo URL + workspace)...\n"), std::string::npos);
  // The labels are padded to 20 columns here, against 19 in the setup summary.
  EXPECT_NE(t.screen().find("\nSaved sync target configuration.\n" + pad("  Workspace ID:", 20) + "ws-new\n" +
                            pad("  Quenlo URL:", 20) + "https://staging.quenlo.com\n" + pad("  Sync settings:", 20) +
                            file.string() + "\n\nRun 'quenlo-sync setup' to refresh logins for this target if needed.\n"),
            std::string::npos) << t.screen();
  // The stored workspace id is the typed one, although the environment the child started with said
  // ws-old. The app list and interval, which were not asked for, are written with their defaults.
  EXPECT_EQ(json::parse(read_file(file)),
            json({{"QUENLO_SYNC_APPS", "calendly,chatgpt,chatgpt_enterprise,figma,imagn,linear,parsely"},
                  {"QUENLO_SYNC_APP_URL", "https://staging.quenlo.com"},
                  {"QUENLO_SYNC_INTERVAL_SECONDS", "14400"},
                  {"QUENLO_WORKSPACE_ID", "ws-new"}}));
}

}  // namespace
