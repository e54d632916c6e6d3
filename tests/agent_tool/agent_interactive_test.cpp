// setup and login in a real terminal (tmux): prompts, the hidden key entry,
// the login question, end of input and Ctrl-C; the login walk-through opens a
// visible Chromium under Xvfb on fixture sign-in pages, and what it signs in
// stays in the profile for a later headless session.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_tool/agent_test_util.h"
#include "browser/browser_manager.h"
#include "common/config.h"
#include "platform_stub/platform_stub.h"
#include "support/fixture_server.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace quenlo::testing;

// The records are uneven on purpose: c2 has no name and is listed as "unnamed", c3 has no
// integration key and is listed as "?".
json three_connections() {
  return json::array({{{"connection_id", "c1"}, {"name", "Sales"}, {"integration_key", "calendly"}},
                      {{"connection_id", "c2"}, {"integration_key", "openai"}, {"extra", 7}},
                      {{"connection_id", "c3"}, {"name", "Support"}}});
}

// Blank lines are kept, so the position of a line relative to its neighbours stays true to the
// screen.
std::vector<std::string> pane_lines(const std::string& screen) {
  std::vector<std::string> out;
  std::istringstream in(screen);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The line right after "[exit N]": "echo" when the terminal echoes again.
std::string echo_state(const std::string& screen) {
  // The wrapper in TmuxSession prints the exit line and then the echo setting, "echo" or "-echo",
  // so the answer is the line after the match. The loop stops one line early to keep i + 1 in
  // range; a screen without an exit line gives an empty string, which fails the comparison with
  // "echo".
  auto lines = pane_lines(screen);
  for (std::size_t i = 0; i + 1 < lines.size(); ++i)
    if (lines[i].rfind("[exit ", 0) == 0) return lines[i + 1];
  return "";
}

class AgentInteractive : public ::testing::Test {
 protected:
  void SetUp() override {
    PlatformStubOptions opts;
    opts.api_key = "sekret-key-123";
    opts.connections = three_connections();
    stub_ = std::make_unique<PlatformStub>(opts);
  }
  std::vector<std::string> env(std::map<std::string, std::string> extra = {}) {
    // No workspace or key is given here, so setup asks for both without offering a default. Tests
    // that want to accept defaults with a bare Enter pass them in extra.
    std::map<std::string, std::string> base = {{"QUENLO_API_URL", stub_->base_url()}, {"TERM", "xterm"}};
    for (auto& [k, v] : extra) base[k] = v;
    return child_env(home_.path(), base);
  }
  fs::path quenlo_dir() const { return home_.path() / ".quenlo"; }

  TempHome home_;
  std::unique_ptr<PlatformStub> stub_;
};

TEST_F(AgentInteractive, SetupAsksHidesTheKeySelectsAndSaves) {
  // Each answer is sent only after its prompt has shown up. Keys sent early could land in the
  // wrong question, and an early key text would be echoed by the terminal.
  TmuxSession t({agent_binary().string(), "setup"}, env());
  ASSERT_TRUE(t.wait_for("Platform API URL [" + stub_->base_url() + "]: ")) << t.screen();
  // Plain http to another host would carry the key unencrypted: asked again.
  t.type("http://192.0.2.7/api");
  t.key("Enter");
  // Two matches are needed because the first prompt is still on the screen; waiting for one would
  // return at once.
  ASSERT_TRUE(t.wait_for("Platform API URL [", 2)) << t.screen();
  EXPECT_NE(t.screen().find("Plain http would send the API key unencrypted"), std::string::npos);
  t.key("Enter");  // the default: the stand-in on 127.0.0.1
  ASSERT_TRUE(t.wait_for("Workspace ID: ")) << t.screen();
  t.type("ws-42");
  t.key("Enter");
  ASSERT_TRUE(t.wait_for("API key (input hidden): ")) << t.screen();
  t.type("sekret-key-123");
  t.key("Enter");
  ASSERT_TRUE(t.wait_for("Selection (e.g. 1,3,5 or 'all') [all]: ")) << t.screen();
  // Captured after the key was entered, scrollback included, so an echoed key would be found here.
  std::string screen = t.screen();
  EXPECT_EQ(screen.find("sekret-key-123"), std::string::npos) << screen;
  EXPECT_NE(screen.find("  Found 3 connection(s):\n"
                        "    1. Sales (calendly)\n"
                        "    2. unnamed (openai)\n"
                        "    3. Support (?)\n"),
            std::string::npos)
      << screen;
  // Blanks around the list are dropped and the order is kept: " 3,1 " selects c3 and then c1, as
  // the saved file shows below.
  t.type(" 3,1 ");
  t.key("Enter");
  ASSERT_TRUE(t.wait_for("Log in to integrations now? (y/n) [y]: ")) << t.screen();
  // Blanks and upper case are accepted, and "  N " counts as no, so no login page is opened.
  t.type("  N ");
  t.key("Enter");
  ASSERT_EQ(t.wait_exit(), std::optional<int>(0)) << t.screen();
  // Taken again, since the earlier capture ends at the selection prompt.
  screen = t.screen();
  EXPECT_EQ(screen.find("Opening "), std::string::npos);
  EXPECT_NE(screen.find("  Saved 2 connection(s) to " + (quenlo_dir() / "connections.json").string()),
            std::string::npos);
  EXPECT_NE(screen.find("\nSetup complete!\n\nNext steps:\n"
                        "  quenlo-agent login    — open browser to authenticate integrations\n"
                        "  quenlo-agent run      — process pending operations once\n"
                        "  quenlo-agent daemon   — start the polling daemon\n"
                        "  quenlo-agent status   — check configuration\n"),
            std::string::npos)
      << screen;
  // The hidden key entry turns echo off, and it must be on again when setup ends.
  EXPECT_EQ(echo_state(screen), "echo");
  // No credential store in this environment: the key is in agent.env,
  // owner-only, and setup says so exactly once.
  EXPECT_EQ(count_occurrences(screen, "WARNING: "), 1) << screen;
  const fs::path agent_env = quenlo_dir() / "agent.env";
  struct stat st {};
  // An assertion, because the mode read next means nothing when stat fails.
  ASSERT_EQ(::stat(agent_env.c_str(), &st), 0);
  // The mask drops the file type bits: a regular file of mode 0100600 leaves 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_file(agent_env), "QUENLO_API_URL=" + stub_->base_url() +
                                      "\nQUENLO_WORKSPACE_ID=ws-42\nQUENLO_API_KEY=sekret-key-123\n");
  // The chosen records, in the typed order, exactly as the platform sent them.
  const json saved = json::parse(read_file(quenlo_dir() / "connections.json"));
  // Indexes 2 and 0 are c3 and c1, the typed order rather than the order of the list.
  EXPECT_EQ(saved, json::array({three_connections()[2], three_connections()[0]}));
  // The discovery used the typed key and workspace.
  auto fetches = stub_->requests_to("GET", "/agent-browser/operations/connections");
  ASSERT_EQ(fetches.size(), 1u);
  EXPECT_EQ(fetches[0]["query"].value("workspace_id", ""), "ws-42");

  // A later status reads the stored settings back and never shows the key.
  auto [status, out] = run_child({agent_binary().string(), "status"}, child_env(home_.path()));
  EXPECT_EQ(status, 0);
  EXPECT_NE(out.find("Workspace ID:   ws-42\nAPI key set:    True\nKeyring ready:  False\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("Connections:    2\n  - Support (?) id=c3\n  - Sales (calendly) id=c1\n"), std::string::npos)
      << out;
  // Searching for the first part of the key also catches output that cuts it short or masks only
  // its end.
  EXPECT_EQ(out.find("sekret"), std::string::npos);
}

TEST_F(AgentInteractive, EndOfInputAndCtrlCEndSetupAndRestoreTheTerminal) {
  struct Case {
    std::string stop_at;   // the prompt where the input ends
    std::string key;       // what is pressed there
    // Ctrl-C ends setup with 130, end of input with 1.
    int status;
  };
  const fs::path connections = quenlo_dir() / "connections.json";
  // Each way of stopping is tried at the hidden prompt, where echo is off, and at the selection,
  // after the connections have been fetched.
  for (const Case& c : {Case{"API key", "C-c", 130}, Case{"API key", "C-d", 1},
                        Case{"Selection (e.g.", "C-d", 1}, Case{"Selection (e.g.", "C-c", 130}}) {
    SCOPED_TRACE(c.stop_at + " " + c.key);
    // The older connections file is written anew for each case, and it must survive a setup that
    // did not finish.
    fs::create_directories(quenlo_dir());
    { std::ofstream(connections) << "[{\"connection_id\": \"old\"}]\n"; }
    // The workspace given here becomes the default, so a bare Enter answers that question.
    TmuxSession t({agent_binary().string(), "setup"}, env({{"QUENLO_WORKSPACE_ID", "ws-1"}}));
    ASSERT_TRUE(t.wait_for("Platform API URL [")) << t.screen();
    t.key("Enter");
    ASSERT_TRUE(t.wait_for("Workspace ID [ws-1]: ")) << t.screen();
    t.key("Enter");
    ASSERT_TRUE(t.wait_for("API key (input hidden")) << t.screen();
    // A prefix test tells the cases apart. Those that stop at the API key are already at their
    // prompt; the others must enter the key first to reach the selection.
    if (c.stop_at.rfind("Selection", 0) == 0) {
      t.type("sekret-key-123");
      t.key("Enter");
      ASSERT_TRUE(t.wait_for(c.stop_at)) << t.screen();
    }
    t.key(c.key);
    ASSERT_EQ(t.wait_exit(), std::optional<int>(c.status)) << t.screen();
    // Matters most for the API key cases, where the input ends while echo is off.
    EXPECT_EQ(echo_state(t.screen()), "echo") << t.screen();
    // Nothing is written before the selection is complete, so the old records are still there byte
    // for byte.
    EXPECT_EQ(read_file(connections), "[{\"connection_id\": \"old\"}]\n");
    EXPECT_EQ(t.screen().find("Setup complete!"), std::string::npos);
  }
}

// Visible Chromium under Xvfb: the walk-through within setup, then the
// sign-in cookies seen from a later headless session on the same profile.
TEST_F(AgentInteractive, SetupLoginWalkThroughKeepsSignInsInTheProfile) {
  // Serves the walk-through as well as the later session, so both see the same host and the
  // cookies apply to both.
  FixtureServer pages;
  // Four records lead to two logins: "calendly" and "Calendly" share one, "Dropbox" is skipped,
  // and "chatgpt" is signed in through the openai page.
  stub_->set_connections(json::array({{{"connection_id", "c1"}, {"name", "Sales"}, {"integration_key", "calendly"}},
                                      {{"connection_id", "c2"}, {"name", "Support"}, {"integration_key", "Calendly"}},
                                      {{"connection_id", "c3"}, {"name", "Files"}, {"integration_key", "Dropbox"}},
                                      {{"connection_id", "c4"}, {"name", "GPT"}, {"integration_key", "chatgpt"}}}));
  const std::string calendly_url = pages.url("/agent_tool/login_calendly.html");
  const std::string openai_url = pages.url("/agent_tool/login_openai.html");
  // xvfb-run -a picks a free display number, so tests running side by side do not collide.
  TmuxSession t({"/usr/bin/xvfb-run", "-a", "-s", "-screen 0 1280x1024x24", agent_binary().string(), "setup"},
                env({{"QUENLO_WORKSPACE_ID", "ws-1"},
                     {"QUENLO_API_KEY", "sekret-key-123"},
                     {"QUENLO_LOGIN_URL_CALENDLY", calendly_url},
                     {"QUENLO_LOGIN_URL_OPENAI", openai_url}}));
  ASSERT_TRUE(t.wait_for("Platform API URL [")) << t.screen();
  t.key("Enter");
  ASSERT_TRUE(t.wait_for("Workspace ID [ws-1]: ")) << t.screen();
  t.key("Enter");
  ASSERT_TRUE(t.wait_for("Enter keeps the current key): ")) << t.screen();
  t.key("Enter");
  ASSERT_TRUE(t.wait_for("Selection (e.g. 1,3,5 or 'all') [all]: ")) << t.screen();
  // Upper case shows that the word is matched without regard to case.
  t.type("ALL");
  t.key("Enter");
  ASSERT_TRUE(t.wait_for("Log in to integrations now? (y/n) [y]: ")) << t.screen();
  t.key("Enter");
  // The first login starts the browser, hence the longer limit.
  ASSERT_TRUE(t.wait_for("  Press Enter after you have logged in to calendly...", 1, 120)) << t.screen();
  // Only Enter moves the walk-through on; text typed before it must not be taken as an answer or a
  // reason to stop.
  t.type("text typed here is ignored");
  t.key("Enter");
  // The next question is already openai, although the second Calendly record and Dropbox come in
  // between.
  ASSERT_TRUE(t.wait_for("  Press Enter after you have logged in to openai...")) << t.screen();
  t.key("Enter");
  ASSERT_EQ(t.wait_exit(120), std::optional<int>(0)) << t.screen();
  const std::string screen = t.screen();
  // Exactly one match shows that the two spellings were treated as one integration.
  EXPECT_EQ(count_occurrences(screen, "Opening calendly login page: " + calendly_url), 1) << screen;
  EXPECT_NE(screen.find("\nOpening calendly login page: " + calendly_url +
                        "\n  Please log in to your account in the browser window.\n"),
            std::string::npos)
      << screen;
  EXPECT_EQ(count_occurrences(screen, "Skipping Dropbox — no browser login required."), 1) << screen;
  EXPECT_NE(screen.find("Opening openai login page: " + openai_url), std::string::npos) << screen;
  EXPECT_NE(screen.find("Setup complete!"), std::string::npos);
  // The first browser must be gone before the profile is opened again below, since Chromium lets
  // only one running instance use a profile folder.
  EXPECT_TRUE(processes_matching((quenlo_dir() / "browser-profile").string()).empty());

  // The later session runs inside the test program, not in the agent, so the configuration is
  // loaded here before cfg() is read.
  quenlo::config::init_config();
  quenlo::browser::BrowserManager later;
  quenlo::browser::InitOptions headless;
  headless.headless = true;
  auto& driver = later.initialize("check", quenlo::config::cfg().BROWSER_PROFILE_DIR, headless);
  // The sign-in cookies belong to the fixture server's host, so a page from there is loaded before
  // they are read.
  driver.get(pages.url("/agent_tool/check.html"));
  std::set<std::string> names;
  for (const auto& cookie : driver.get_cookies()) names.insert(cookie.value("name", ""));
  later.shutdown();
  EXPECT_TRUE(names.count("agent_login_calendly")) << driver.get_cookies().dump();
  EXPECT_TRUE(names.count("agent_login_openai"));
}

TEST_F(AgentInteractive, InterruptOrEndOfInputDuringLoginShutsTheBrowserDown) {
  FixtureServer pages;
  // Saved straight through the config code, so login finds two integrations without a setup run.
  // Both passes use the same records.
  quenlo::config::save_connections(json::array({{{"connection_id", "c1"}, {"integration_key", "calendly"}},
                                                {{"connection_id", "c2"}, {"integration_key", "openai"}}}));
  // Each key is tried at the first login question, with the second integration still to come.
  for (auto [key, status] : {std::pair<std::string, int>{"C-c", 130}, {"C-d", 1}}) {
    SCOPED_TRACE(key);
    TmuxSession t({"/usr/bin/xvfb-run", "-a", agent_binary().string(), "login"},
                  env({{"QUENLO_LOGIN_URL_CALENDLY", pages.url("/agent_tool/login_calendly.html")},
                       {"QUENLO_LOGIN_URL_OPENAI", pages.url("/agent_tool/login_openai.html")}}));
    ASSERT_TRUE(t.wait_for("  Press Enter after you have logged in to calendly...", 1, 120)) << t.screen();
    t.key(key);
    ASSERT_EQ(t.wait_exit(120), std::optional<int>(status)) << t.screen();
    // Only the end of input is reported as an error; the interrupt is told by its exit status
    // alone.
    if (status == 1) {
      EXPECT_NE(t.screen().find("ERROR: input ended before login was complete"), std::string::npos) << t.screen();
    }
    // Stopping at the first question ends the whole walk-through instead of moving on to the next
    // integration.
    EXPECT_EQ(t.screen().find("logged in to openai"), std::string::npos);
    // The second pass opens the same profile, so the first must leave no browser behind.
    EXPECT_TRUE(processes_matching((quenlo_dir() / "browser-profile").string()).empty());
  }
}

}  // namespace
