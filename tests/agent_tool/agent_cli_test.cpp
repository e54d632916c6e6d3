// In-process tests of the command entry, run, the daemon's delay rule, the
// setup's selection rule and status.
#include "agent_tool/agent_tool.h"  // first: it brings Asio in before any standard header

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "actions/audit.h"
#include "automation/operation.h"
#include "automation/workflow.h"
#include "common/config.h"
#include "common/files.h"
#include "common/line_input.h"
#include "common/text.h"
#include "common/test_util.h"
#include "integrations/register_all.h"
#include "platform_stub/platform_stub.h"
#include "support/fixture_server.h"

namespace {

using quenlo::agent::agent_main;
namespace config = quenlo::config;
using nlohmann::json;
using quenlo::testing::ScopedEnv;

// What one in-process run leaves behind: the exit status agent_main returned and everything it
// wrote to standard output.
struct Outcome {
  int status;
  std::string out;
};

// Runs the command entry inside the test process, so the environment, configuration and operation
// registry a test prepares are the ones the command sees. Only standard output is captured; a test
// that also checks standard error has to start that capture itself before calling.
Outcome run_agent(const std::vector<std::string>& args) {
  ::testing::internal::CaptureStdout();
  int status = agent_main(args);
  // Fetching the text also ends the capture, which lets a test call this helper several times and
  // get only the latest output.
  return {status, ::testing::internal::GetCapturedStdout()};
}

// The whole usage text is compared, uneven column spacing included, so any change to the wording
// or alignment must be repeated here.
TEST(AgentEntry, NoWordPrintsTheUsageAndSucceeds) {
  quenlo::testing::TempHome home;
  auto r = run_agent({});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "Quenlo Local Agent v0.3\n"
            "Usage:\n"
            "  quenlo-agent setup        Interactive first-time configuration\n"
            "  quenlo-agent login         Re-authenticate browser sessions\n"
            "  quenlo-agent run           Process pending operations once and exit\n"
            "  quenlo-agent daemon        Start polling daemon\n"
            "  quenlo-agent status        Show configuration and connection status\n");
}

// Matching is exact and case-sensitive: neither "RUN" nor "runs" is taken for "run". The valid
// second word shows that only the first one selects the command, and the message repeats the
// refused word unchanged.
TEST(AgentEntry, WordsOtherThanTheFiveAreRefusedAsTyped) {
  quenlo::testing::TempHome home;
  for (std::string word : {"RUN", "Run", "--help", "runs", ""}) {
    SCOPED_TRACE(word);
    auto r = run_agent({word, "run"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Unknown command: " + word + "\n");
  }
}

// The workspace check has to come before directory creation and operation registration. Extra
// words after "run" do not alter the outcome.
TEST(AgentRun, WithoutWorkspaceStopsBeforeAnyEffect) {
  quenlo::testing::TempHome home;
  ScopedEnv env;
  env.unset("QUENLO_WORKSPACE_ID");
  // The registry is shared by the whole test process. Emptying it first makes the final check
  // meaningful: entries found there could only come from this run.
  quenlo::automation::clear_registry();
  auto r = run_agent({"run", "extra", "words"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "ERROR: QUENLO_WORKSPACE_ID not set. Run 'quenlo-agent setup' first.\n");
  EXPECT_FALSE(std::filesystem::exists(config::cfg().QUENLO_HOME_DIR));
  EXPECT_TRUE(quenlo::automation::OPERATION_REGISTRY().empty());
}

// The exit status tells whether the pass itself was carried out, not whether its operations
// succeeded. A failed operation shows up in the summary line and in the state reported to the
// platform.
TEST(AgentRun, OnePassAgainstThePlatformExitsZeroEvenWhenOperationsFail) {
  struct Case {
    std::string api_key;
    bool header_expected;
  };
  for (const Case& c : {Case{"key-123", true}, Case{"", false}}) {
    SCOPED_TRACE(c.api_key);
    quenlo::testing::TempHome home;
    quenlo::testing::PlatformStubOptions opts;
    // One pending run whose operation type matches no registered operation, so it must end as
    // failed without any workflow of its own: 0 completed, 1 failed.
    opts.runs = json::array({{{"id", "run-1"}, {"operation_type", "nobody_registered_this"},
                              {"params", json::object()}, {"connection_id", "c1"}}});
    quenlo::testing::PlatformStub stub(opts);
    ScopedEnv env;
    env.set("QUENLO_API_URL", stub.base_url());
    env.set("QUENLO_WORKSPACE_ID", "ws-1");
    env.set("QUENLO_API_KEY", c.api_key);

    auto r = run_agent({"run"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Fetching pending operations..."), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Summary: 0 completed, 1 failed"), std::string::npos) << r.out;
    EXPECT_TRUE(std::filesystem::is_directory(config::cfg().LOGS_DIR));
    EXPECT_EQ(stub.run_states()["run-1"]["state"], "failed");

    auto fetches = stub.requests_to("GET", "/agent-browser/operations/pending");
    // Stops the test here when nothing was fetched, because the lines below index the first
    // request.
    ASSERT_FALSE(fetches.empty());
    EXPECT_EQ(fetches[0]["query"].value("workspace_id", ""), "ws-1");
    const json& headers = fetches[0]["headers"];
    bool has_auth = false;
    for (auto it = headers.begin(); it != headers.end(); ++it) {
      // HTTP header names are case-insensitive, so the name is lowered before comparing instead of
      // relying on the spelling the client sends.
      if (quenlo::ascii_lower(it.key()) == "authorization") {
        has_auth = true;
        EXPECT_EQ(it.value(), "Bearer " + c.api_key);
      }
    }
    // Checked after the loop so that a missing header is noticed too; the comparison inside the
    // loop runs only when the header is present.
    EXPECT_EQ(has_auth, c.header_expected);
  }
}

// These two flags are the handshake between the workflow and the signalling thread. They are
// atomic because different threads read and write them, and global because held_workflow is a
// plain function with no parameter for test state.
std::atomic<bool> g_workflow_entered{false};
std::atomic<bool> g_workflow_release{false};

// Stays in the browser until the test lets it go.
asio::awaitable<quenlo::automation::WorkflowResult> held_workflow(const quenlo::automation::WorkflowContext&,
                                                                   std::optional<nlohmann::ordered_json>) {
  // Raised before the first wait, so whoever sees it knows the operation is already under way and
  // an interrupt will land in the middle of it.
  g_workflow_entered = true;
  while (!g_workflow_release) co_await quenlo::async::sleep_for(quenlo::async::Seconds(0.01));
  quenlo::automation::WorkflowResult r;
  r.success = true;
  co_return r;
}

// Polls the flag about every 10 ms and returns false once the time is up. The flag is tested
// before the deadline, so one that is already set succeeds whatever the limit. The steady clock
// keeps system time changes from stretching or cutting the wait.
bool wait_until(const std::atomic<bool>& flag, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!flag) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// One interrupt lets w1 finish and skips w2; a second abandons w1 in the middle. Both end with
// status 130, the usual shell value for SIGINT: 128 + 2.
TEST(AgentRun, InterruptFinishesTheRunningOperationAndASecondStopsAtOnce) {
  struct Case {
    int interrupts;
    const char* w1_state;
    const char* audit_status;
  };
  // After two interrupts the platform still shows w1 as claimed, since no final state reached it,
  // while the local audit log records the operation as FAILED.
  for (const Case& c : {Case{1, "completed", "COMPLETED"}, Case{2, "claimed", "FAILED"}}) {
    SCOPED_TRACE(c.interrupts);
    quenlo::testing::TempHome home;
    quenlo::testing::PlatformStubOptions opts;
    opts.runs = json::array({{{"id", "w1"}, {"operation_type", "test_held"}, {"connection_id", "c1"}},
                             {{"id", "w2"}, {"operation_type", "test_held"}, {"connection_id", "c1"}}});
    quenlo::testing::PlatformStub stub(opts);
    ScopedEnv env;
    env.set("QUENLO_API_URL", stub.base_url());
    env.set("QUENLO_WORKSPACE_ID", "ws-1");
    env.set("QUENLO_API_KEY", "key-1");
    env.set("QUENLO_BROWSER_HEADLESS", "1");
    quenlo::automation::clear_registry();
    quenlo::automation::register_operation(quenlo::automation::Operation("test_held", held_workflow));
    // Both flags keep their values from the previous case. Without this reset the second case
    // would signal too early and its workflow would return at once.
    g_workflow_entered = false;
    g_workflow_release = false;

    // run_agent blocks the test's own thread until the command ends, so the interrupts must come
    // from another one.
    std::thread signaller([&] {
      if (!wait_until(g_workflow_entered, 120)) return;
      for (int i = 0; i < c.interrupts; ++i) {
        ::kill(::getpid(), SIGINT);
        // The pause keeps the signals apart, as two pending SIGINTs can merge into one. It also
        // holds the workflow open after the last signal, giving the agent time to react before the
        // operation could complete by itself.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
      }
      // Set only after all interrupts are sent. In the single-interrupt case this is what allows
      // w1 to complete.
      g_workflow_release = true;
    });
    auto r = run_agent({"run"});
    // The thread uses the loop's case by reference and must end before the next iteration. A
    // std::thread destroyed while still joinable would terminate the process.
    signaller.join();
    quenlo::automation::clear_registry();

    EXPECT_EQ(r.status, 130) << r.out;
    EXPECT_NE(r.out.find("\nInterrupted: finishing the current operation, then stopping (interrupt again to stop at "
                         "once).\n"),
              std::string::npos)
        << r.out;
    auto states = stub.run_states();
    EXPECT_EQ(states["w1"]["state"], c.w1_state);
    EXPECT_EQ(states["w2"]["state"], "pending");
    // Nothing was posted for w2, not even a claim, so it stays available for a later run.
    EXPECT_TRUE(stub.requests_to("POST", "/w2/").empty());
    std::vector<json> audit;
    std::istringstream audit_lines(quenlo::read_text_file(quenlo::actions::audit_log_path()));
    for (std::string l; std::getline(audit_lines, l);) audit.push_back(json::parse(l));
    // Exactly one audit line, for w1: the skipped operation leaves none. The assertion also guards
    // the index below.
    ASSERT_EQ(audit.size(), 1u);
    EXPECT_EQ(audit[0]["status"], c.audit_status);
    if (c.interrupts == 1) {
      EXPECT_NE(r.out.find("  OK: test_held completed successfully\n"
                           "Stopping: 1 remaining operation(s) skipped\n"
                           "Summary: 1 completed, 0 failed\n"),
                std::string::npos)
          << r.out;
    } else {
      // The second interrupt stops the pass before it gets to its summary.
      EXPECT_EQ(r.out.find("Summary:"), std::string::npos) << r.out;
    }
    // No process tied to this profile directory may outlive the command, even when it was stopped
    // at once.
    EXPECT_TRUE(quenlo::testing::processes_matching(config::cfg().BROWSER_PROFILE_DIR.string()).empty());
  }
}

// A damaged file must not pass for an empty list. Each command has to exit with 1, name the file
// on standard error and leave its content as it was.
TEST(AgentConnections, AnUnreadableConnectionsFileEndsEveryCommandThatLoadsIt) {
  for (const char* word : {"status", "login", "run", "daemon"}) {
    SCOPED_TRACE(word);
    quenlo::testing::TempHome home;
    ScopedEnv env;
    env.set("QUENLO_WORKSPACE_ID", "ws-1");
    env.set("QUENLO_API_KEY", "key-1");
    env.set("QUENLO_API_URL", "http://127.0.0.1:9");
    config::init_config();
    // The directories must exist before the broken file is written, otherwise the stream below
    // would fail to open without a word.
    config::ensure_dirs();
    // Cut off inside the first object: the closing brace and bracket are missing, so it is not
    // valid JSON.
    const std::string broken = "[{\"connection_id\": \"c1\"";
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the command starts.
    std::ofstream(config::cfg().CONNECTIONS_FILE) << broken;
    ::testing::internal::CaptureStderr();
    auto r = run_agent({word});
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(err.find("ERROR: Cannot read the connections file " + config::cfg().CONNECTIONS_FILE.string()),
              std::string::npos)
        << err;
    EXPECT_EQ(r.out.find("No connections configured"), std::string::npos) << r.out;
    EXPECT_EQ(quenlo::read_text_file(config::cfg().CONNECTIONS_FILE), broken);
    // Matters for the daemon, which must not leave a pid file behind after refusing to start.
    EXPECT_FALSE(std::filesystem::exists(config::cfg().QUENLO_HOME_DIR / "agent-daemon.pid"));
  }
}

// The poll settings of the delay rule tests: interval P=10, caps as given.
struct DelayCase {
  const char* name;
  double current;
  // The cycle's counts. Some cases leave keys out on purpose, to show that a missing count reads
  // as zero.
  json summary;
  // Upper limits in seconds: the idle one applies after a cycle with nothing to do, the error one
  // after a cycle with failures and no completion.
  double idle_cap, error_cap;
  double expected;
};

// Any completion resets the delay to P. Otherwise a failed or empty cycle gives min(cap, max(P, 2
// * current)): from 1 the doubled 2 is raised to 10, from 400 the doubled 800 is cut to 600, and a
// cap of 5 beats even P. A cycle with operations that neither completed nor failed keeps the
// current delay.
TEST(AgentDaemon, DelayRule) {
  quenlo::testing::TempHome home;
  const std::vector<DelayCase> cases = {
      {"completed wins over failed", 80, {{"total", 3}, {"completed", 1}, {"failed", 2}}, 300, 600, 10},
      {"failed fetch doubles to error cap", 10, {{"total", 0}, {"completed", 0}, {"failed", 1}}, 15, 600, 20},
      {"failed capped by error cap", 400, {{"total", 1}, {"completed", 0}, {"failed", 1}}, 300, 600, 600},
      {"empty doubles", 10, {{"total", 0}, {"completed", 0}, {"failed", 0}}, 300, 600, 20},
      {"empty capped by idle cap", 200, {{"total", 0}, {"completed", 0}, {"failed", 0}}, 300, 600, 300},
      {"doubling never below the interval", 1, {{"total", 0}}, 300, 600, 10},
      {"cap below the interval wins", 10, {{"total", 0}}, 5, 600, 5},
      {"missing keys read as idle", 10, json::object(), 300, 600, 20},
      {"unchanged when nothing completed or failed", 40, {{"total", 2}, {"completed", 0}, {"failed", 0}}, 300,
       600, 40},
  };
  ScopedEnv env;
  env.set("QUENLO_POLL_INTERVAL_SECONDS", "10");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env.set("QUENLO_POLL_MAX_IDLE_SECONDS", std::to_string(c.idle_cap));
    env.set("QUENLO_POLL_MAX_ERROR_SECONDS", std::to_string(c.error_cap));
    // next_delay receives only the current delay and the summary and takes its limits from the
    // configuration, which has to be reloaded after each change of the environment.
    config::init_config();
    EXPECT_DOUBLE_EQ(quenlo::agent::next_delay(c.current, c.summary), c.expected);
  }
  // Empty cycles in a row: 2P, 4P, 8P ... up to the idle cap.
  env.set("QUENLO_POLL_MAX_IDLE_SECONDS", "70");
  config::init_config();
  std::vector<double> seen;
  double d = 10;
  // Each result is fed back as the next current delay: 10 gives 20, then 40, then 80 cut to 70,
  // and it stays there.
  for (int i = 0; i < 4; ++i) seen.push_back(d = quenlo::agent::next_delay(d, {{"total", 0}}));
  EXPECT_EQ(seen, (std::vector<double>{20, 40, 70, 70}));
  // A summary that is not a map is a cycle error, handled by the daemon.
  EXPECT_THROW(quenlo::agent::next_delay(10, json::array()), std::exception);
}

// Whole numbers carry no decimal point, fractions no trailing zeros, and large or small values no
// exponent.
TEST(AgentDaemon, SecondsArePrintedInFull) {
  EXPECT_EQ(quenlo::agent::format_seconds(60), "60");
  EXPECT_EQ(quenlo::agent::format_seconds(0.5), "0.5");
  EXPECT_EQ(quenlo::agent::format_seconds(2.25), "2.25");
  EXPECT_EQ(quenlo::agent::format_seconds(3600), "3600");
  EXPECT_EQ(quenlo::agent::format_seconds(100000), "100000");
  // Default stream formatting would turn this value into 1e+06.
  EXPECT_EQ(quenlo::agent::format_seconds(1e6), "1000000");
  EXPECT_EQ(quenlo::agent::format_seconds(0.0001), "0.0001");
}

// Choices count from 1 and the resulting indices from 0, so "3,1" gives {2, 0}: order and
// duplicates are kept. Numbers out of range are dropped one by one, but a single malformed item
// discards the entire choice, as "1,x" shows. Empty indices mean all connections, and the note
// says why.
TEST(AgentSetup, SelectionRule) {
  const std::string invalid = "  Invalid input. Using all connections.";
  const std::string none = "  No valid selections. Using all connections.";
  struct Case {
    std::string choice;
    std::vector<std::size_t> indices;
    std::string note;
  };
  const std::vector<Case> cases = {
      {"", {}, ""},
      {"all", {}, ""},
      {"1,3", {0, 2}, ""},
      {"3,1", {2, 0}, ""},
      {"2,2", {1, 1}, ""},
      {"1 , 3", {0, 2}, ""},
      {"+2", {1}, ""},
      {"1,5", {0}, ""},
      {"0", {}, none},
      {"5", {}, none},
      {"-1", {}, none},
      {"99999999999999999999", {}, none},
      {"-99999999999999999999", {}, none},
      {"x", {}, invalid},
      {"1,x", {}, invalid},
      {"1,,2", {}, invalid},
      {"1 2", {}, invalid},
      {"1.5", {}, invalid},
      {"1,", {}, invalid},
      {"+-1", {}, invalid},
      {"99999999999999999999x", {}, invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("choice '" + c.choice + "'");
    // With three connections the valid numbers are 1 to 3. A number too large for any integer type
    // still counts as out of range, not as malformed; only the trailing x in the last case makes
    // it invalid.
    auto sel = quenlo::agent::parse_selection(c.choice, 3);
    EXPECT_EQ(sel.indices, c.indices);
    EXPECT_EQ(sel.note, c.note);
  }
}

// The equal size after the second call shows that repeating the registration neither adds entries
// nor fails on those already there.
TEST(AgentIntegrations, RegistrationFillsTheRegistryAndIsSafeToRepeat) {
  quenlo::automation::clear_registry();
  quenlo::integrations::register_all_operations();
  const auto first = quenlo::automation::OPERATION_REGISTRY().size();
  EXPECT_NO_THROW(quenlo::automation::get_operation("calendly_remove_user"));
  quenlo::integrations::register_all_operations();
  EXPECT_EQ(quenlo::automation::OPERATION_REGISTRY().size(), first);
  // Leaves the shared registry empty for tests that run later in the same process.
  quenlo::automation::clear_registry();
}

TEST(AgentStatus, ShowsSettingsAndConnectionsWithDefaults) {
  quenlo::testing::TempHome home;
  ScopedEnv env;
  env.set("QUENLO_API_URL", "http://127.0.0.1:9");
  env.unset("QUENLO_WORKSPACE_ID");
  env.unset("QUENLO_API_KEY");
  env.set("QUENLO_MACHINE_ID", "machine-7");
  // The expected text has the keyring not ready, so a session bus address inherited from the
  // host's desktop must not influence the result.
  env.unset("DBUS_SESSION_BUS_ADDRESS");
  config::init_config();
  // The second connection has no fields at all, which brings out the placeholders: "unnamed" for
  // the name and "?" for the integration and the id.
  config::save_connections(json::array({{{"connection_id", "c1"}, {"name", "Sales"}, {"integration_key", "calendly"}},
                                        json::object()}));
  auto r = run_agent({"status"});
  EXPECT_EQ(r.status, 0);
  const auto& c = config::cfg();
  // Compared as a whole to fix order and alignment. exists=False also shows that status only looks
  // for the profile directory and does not create it.
  EXPECT_EQ(r.out, "API URL:        http://127.0.0.1:9\n"
                   "Workspace ID:   (not set)\n"
                   "API key set:    False\n"
                   "Keyring ready:  False\n"
                   "Machine ID:     machine-7\n"
                   "Browser profile: " + c.BROWSER_PROFILE_DIR.string() + " (exists=False)\n"
                   "Connections:    2\n"
                   "  - Sales (calendly) id=c1\n"
                   "  - unnamed (?) id=?\n");

  env.set("QUENLO_API_KEY", "secret-key-value");
  env.set("QUENLO_WORKSPACE_ID", "ws-9");
  std::filesystem::create_directories(c.BROWSER_PROFILE_DIR);
  r = run_agent({"status"});
  EXPECT_NE(r.out.find("Workspace ID:   ws-9\n"), std::string::npos);
  EXPECT_NE(r.out.find("API key set:    True\n"), std::string::npos);
  EXPECT_NE(r.out.find("(exists=True)\n"), std::string::npos);
  // The key's presence is reported as True, but its value must not appear anywhere in the output.
  EXPECT_EQ(r.out.find("secret-key-value"), std::string::npos);
}

// Unlike run without a workspace, login creates its directories before it finds that there is
// nothing to do, so they remain after the failure.
TEST(AgentLogin, WithoutSavedConnectionsExitsOneAfterCreatingTheDirectories) {
  quenlo::testing::TempHome home;
  auto r = run_agent({"login"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "No connections configured. Run 'quenlo-agent setup' first.\n");
  EXPECT_TRUE(std::filesystem::is_directory(config::cfg().LOGS_DIR));
}

TEST(AgentLogin, IntegrationsWithoutLoginPageStartNoBrowser) {
  quenlo::testing::TempHome home;
  ScopedEnv env;
  env.set("QUENLO_LOGIN_URL_CALENDLY", "");
  env.set("QUENLO_LOGIN_URL_OPENAI", "");
  config::init_config();
  ::testing::internal::CaptureStdout();
  // Five entries give two skip lines: the two spellings of calendly count as one integration, and
  // entries without a usable key are passed over silently.
  quenlo::agent::_setup_login(json::array({{{"integration_key", "calendly"}},
                                           {{"integration_key", "Calendly"}},
                                           {{"name", "no key"}},
                                           {{"integration_key", ""}},
                                           {{"integration_key", "openai"}}}));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "\n  Skipping calendly — no browser login required.\n"
            "\n  Skipping openai — no browser login required.\n"
            "  No integrations require browser login.\n");
  // The argument must be an array. An empty object is rejected too, rather than being treated as
  // an empty list.
  EXPECT_THROW(quenlo::agent::_setup_login(json::object()), std::exception);
}

}  // namespace
