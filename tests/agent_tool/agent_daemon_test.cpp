// The real quenlo-agent program as a child process against the loopback
// platform stand-in: run, and the poll daemon's cycles, back-off, stop
// signals and PID file.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_tool/agent_test_util.h"
#include "platform_stub/platform_stub.h"
#include "support/fixture_server.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace quenlo::testing;

// A pending run whose operation type the agent has no workflow for, so a test gets a predictable
// failed operation without serving any console pages.
json unregistered_run(const std::string& id) {
  return {{"id", id}, {"operation_type", "nobody_registered_this"}, {"params", json::object()},
          {"connection_id", "c1"}};
}

class AgentProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    PlatformStubOptions opts;
    // Must equal the QUENLO_API_KEY that env() hands to the child.
    opts.api_key = "key-1";
    stub_ = std::make_unique<PlatformStub>(opts);
  }
  // Gives the child's environment, with extra laid over the defaults. An empty value does not set
  // an empty variable: child_env leaves it out, so {"QUENLO_WORKSPACE_ID", ""} starts the agent
  // with no workspace at all.
  std::vector<std::string> env(std::map<std::string, std::string> extra = {}) {
    // The delays are fractions of a second so that several poll cycles pass quickly. The back-off
    // test relies on these exact numbers: base 0.05, idle cap 0.2, error cap 0.4.
    std::map<std::string, std::string> base = {
        {"QUENLO_API_URL", stub_->base_url()}, {"QUENLO_WORKSPACE_ID", "ws-1"}, {"QUENLO_API_KEY", "key-1"},
        {"QUENLO_BROWSER_HEADLESS", "1"},      {"QUENLO_POLL_INTERVAL_SECONDS", "0.05"},
        {"QUENLO_POLL_MAX_IDLE_SECONDS", "0.2"}, {"QUENLO_POLL_MAX_ERROR_SECONDS", "0.4"}};
    // Assignment rather than insert, since insert would keep the default whenever both maps hold
    // the name.
    for (auto& [k, v] : extra) base[k] = v;
    return child_env(home_.path(), base);
  }
  fs::path pid_file() const { return home_.path() / ".quenlo" / "agent-daemon.pid"; }
  std::string read_pid_file_text() const { return read_file(pid_file()); }

  TempDir home_;
  std::unique_ptr<PlatformStub> stub_;
};

TEST_F(AgentProcess, RunExitsZeroWithFailedOperations) {
  stub_->set_runs(json::array({unregistered_run("r1"), unregistered_run("r2")}));
  auto [status, out] = run_child({agent_binary().string(), "run"}, env());
  // Failed operations do not make the command fail; they show in the summary and in the states
  // sent to the platform.
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("Summary: 0 completed, 2 failed"), std::string::npos) << out;
  EXPECT_EQ(stub_->run_states()["r1"]["state"], "failed");
  EXPECT_EQ(stub_->run_states()["r2"]["state"], "failed");
  EXPECT_FALSE(fs::exists(pid_file()));  // run takes no PID file
}

TEST_F(AgentProcess, RunWhosePassRaisesReportsTheErrorAndExitsOne) {
  // The artifacts folder cannot be made: a file stands in its place.
  fs::create_directories(home_.path() / ".quenlo");
  // The unnamed stream closes at the end of this statement, so the file is on disk before the
  // agent starts.
  std::ofstream(home_.path() / ".quenlo" / "artifacts") << "not a folder";
  stub_->set_runs(json::array({{{"id", "a1"}, {"operation_type", "calendly_remove_user"}, {"connection_id", "c1"}}}));
  Child r({agent_binary().string(), "run"}, env());
  // A timeout gives nullopt, which differs from 1 as well, so a hanging agent fails here too.
  ASSERT_EQ(r.wait(60), std::optional<int>(1)) << r.output();
  EXPECT_NE(r.output().find("ERROR: "), std::string::npos) << r.output();
  EXPECT_NE(r.output().find("artifacts"), std::string::npos) << r.output();
  // Tells this error exit apart from the path taken after an interrupt.
  EXPECT_EQ(r.output().find("Interrupted."), std::string::npos) << r.output();
}

TEST_F(AgentProcess, DaemonBacksOffThenStopsOnSignalWithPidFileRemoved) {
  // Both signals use the same home, so the second daemon can only start normally because the first
  // one removed its PID file.
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    // Queued afresh for each signal, because the previous daemon has already failed its copy and
    // would leave nothing for cycle 1.
    stub_->set_runs(json::array({unregistered_run("r1")}));
    Child d({agent_binary().string(), "daemon"}, env());
    // Cycle 1 fails the unregistered run (error back-off), the next ones are
    // empty (idle back-off up to its cap).
    ASSERT_TRUE(d.wait_for_text("-- poll cycle 4 --")) << d.output();
    // Read while the daemon is alive, as the file is gone after a normal stop.
    EXPECT_EQ(read_pid_file_text(), std::to_string(d.pid()) + "\n");
    d.signal(sig);
    auto status = d.wait();
    ASSERT_TRUE(status.has_value()) << d.output();
    EXPECT_EQ(*status, 0) << d.output();
    const std::string out = d.output();
    EXPECT_NE(out.find("Daemon started. Press Ctrl+C to stop.\n\n-- poll cycle 1 --\n"), std::string::npos) << out;
    // The cycle headers cut the output into sections, so each sleep is matched to its own cycle.
    // All three are present, since the test has already waited for the fourth.
    const auto c1 = out.find("-- poll cycle 1 --"), c2 = out.find("-- poll cycle 2 --"),
               c3 = out.find("-- poll cycle 3 --");
    // The delay doubles from 0.05: cycle 1 fails and sleeps 0.1, the empty cycle 2 sleeps 0.2, and
    // cycle 3 would reach 0.4 but is held at the idle cap of 0.2.
    EXPECT_NE(out.substr(c1, c2 - c1).find("Sleeping 0.1s"), std::string::npos) << out;
    EXPECT_NE(out.substr(c2, c3 - c2).find("Sleeping 0.2s"), std::string::npos) << out;
    EXPECT_NE(out.substr(c3).find("Sleeping 0.2s"), std::string::npos) << out;
    EXPECT_NE(out.find("\nReceived shutdown signal, finishing current operation...\n"), std::string::npos) << out;
    // "Daemon stopped.\n" is 16 characters and has to be the very last output. The size check
    // comes first because a shorter string would make the subtraction wrap and substr throw.
    EXPECT_TRUE(out.size() >= 16 && out.substr(out.size() - 16) == "Daemon stopped.\n") << out;
    EXPECT_FALSE(fs::exists(pid_file()));
  }
}

TEST_F(AgentProcess, SignalDuringACycleLetsTheCycleFinishAndSkipsTheSleep) {
  // A long poll interval: the daemon can only end promptly by skipping it.
  auto e = env({{"QUENLO_POLL_INTERVAL_SECONDS", "3600"}, {"QUENLO_POLL_MAX_IDLE_SECONDS", "7200"}});
  // The first poll is held for two seconds, which leaves a wide window for the signal to land
  // while the cycle is still waiting for its answer.
  ScriptedReply slow;
  slow.method = "GET";
  slow.path = "/agent-browser/operations/pending";
  slow.status = 200;
  slow.body = "[]";
  slow.delay_seconds = 2;
  stub_->add_reply(slow);
  Child d({agent_binary().string(), "daemon"}, e);
  ASSERT_TRUE(stub_->wait_for_requests("GET", "/agent-browser/operations/pending", 1, 30)) << d.output();
  d.signal(SIGTERM);
  // Far below the two-hour sleep, so an exit within this limit means that the sleep was cut short.
  auto status = d.wait(30);
  ASSERT_TRUE(status.has_value()) << d.output();
  EXPECT_EQ(*status, 0);
  const std::string out = d.output();
  const auto notice = out.find("Received shutdown signal");
  const auto empty = out.find("No pending operations.");
  // The empty cycle doubles 3600 to 7200, which is also the cap. The line is printed even though
  // the sleep itself does not take place.
  const auto sleeping = out.find("Sleeping 7200s");
  const auto stopped = out.find("Daemon stopped.");
  // Presence is asserted before order, because npos is the largest value and would let a missing
  // text pass the comparisons below.
  ASSERT_NE(notice, std::string::npos) << out;
  ASSERT_NE(empty, std::string::npos) << out;
  ASSERT_NE(sleeping, std::string::npos) << out;
  ASSERT_NE(stopped, std::string::npos) << out;
  EXPECT_LT(empty, sleeping);
  EXPECT_LT(sleeping, stopped);
  EXPECT_EQ(quenlo::testing::count_occurrences(out, "-- poll cycle"), 1) << out;
  EXPECT_FALSE(fs::exists(pid_file()));
}

TEST_F(AgentProcess, SecondDaemonIsRefusedAndTheFirstKeepsItsFile) {
  Child first({agent_binary().string(), "daemon"}, env());
  // The first daemon must already hold the PID file when the second starts, or either of them
  // could win.
  ASSERT_TRUE(first.wait_for_text("-- poll cycle 1 --")) << first.output();
  auto [status, out] = run_child({agent_binary().string(), "daemon"}, env());
  EXPECT_EQ(status, 1);
  // The whole output is compared, stdout and stderr together, so the refused daemon may print
  // nothing else, not even a cycle header.
  EXPECT_EQ(out, "ERROR: Daemon already running (pid " + std::to_string(first.pid()) + "). Remove " +
                     pid_file().string() + " to override.\n");
  EXPECT_EQ(read_pid_file_text(), std::to_string(first.pid()) + "\n");
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(), std::optional<int>(0));
}

TEST_F(AgentProcess, StartupErrorsAfterTheFileIsTakenStillRemoveIt) {
  // Plain http to a host that is not loopback: the client refuses to be built.
  auto [status, out] =
      run_child({agent_binary().string(), "daemon"}, env({{"QUENLO_API_URL", "http://192.0.2.1:8080"}}));
  EXPECT_NE(status, 0) << out;
  EXPECT_FALSE(fs::exists(pid_file())) << out;
  EXPECT_TRUE(stub_->requests().empty());
}

TEST_F(AgentProcess, DaemonWithoutWorkspaceTouchesNoPidFile) {
  auto [status, out] = run_child({agent_binary().string(), "daemon"}, env({{"QUENLO_WORKSPACE_ID", ""}}));
  EXPECT_EQ(status, 1);
  EXPECT_EQ(out, "ERROR: QUENLO_WORKSPACE_ID not set. Run 'quenlo-agent setup' first.\n");
  EXPECT_FALSE(fs::exists(pid_file()));
}

TEST_F(AgentProcess, StalePidFileIsTakenOver) {
  // The agent has not run in this home yet, so the folder must be made before a file can be
  // written into it.
  fs::create_directories(pid_file().parent_path());
  // A process id that cannot be alive.
  { std::ofstream(pid_file()) << "999999999\n"; }
  Child d({agent_binary().string(), "daemon"}, env());
  ASSERT_TRUE(d.wait_for_text("-- poll cycle 1 --")) << d.output();
  // The dead process id has been replaced by the daemon's own, not merely ignored.
  EXPECT_EQ(read_pid_file_text(), std::to_string(d.pid()) + "\n");
  d.signal(SIGTERM);
  EXPECT_EQ(d.wait(), std::optional<int>(0));
  EXPECT_FALSE(fs::exists(pid_file()));
}

// A remove-user run against the fixture console the stand-in serves, with
// the connection saved in HOME as setup would have saved it.
class AgentConsoleRun : public AgentProcess {
 protected:
  // Replaces the base SetUp without calling it, so the API key has to be set here again.
  void SetUp() override {
    PlatformStubOptions opts;
    opts.api_key = "key-1";
    opts.static_dir = fixtures_dir() / "calendly";
    opts.runs = json::parse(read_file(agent_fixtures_dir() / "main_job" / "runs.json"));
    stub_ = std::make_unique<PlatformStub>(opts);
    std::string conns = read_file(agent_fixtures_dir() / "main_job" / "connections.json.in");
    const std::string url = stub_->base_url() + "/static/users.html?reset=1";
    conns.replace(conns.find("@CONSOLE_URL@"), 13, url);
    fs::create_directories(home_.path() / ".quenlo");
    std::ofstream(home_.path() / ".quenlo" / "connections.json") << conns;
  }
  // Looks for the profile path, which lies in this test's own home, so other browsers on the
  // machine are not counted.
  std::vector<std::string> browser_processes() const {
    std::vector<std::string> out;
    for (int pid : processes_matching((home_.path() / ".quenlo" / "browser-profile").string()))
      out.push_back(std::to_string(pid));
    return out;
  }
};

TEST_F(AgentConsoleRun, DaemonRunsTheRegisteredWorkflowAndResetsItsDelay) {
  Child d({agent_binary().string(), "daemon"}, env());
  // Cycle 1 drives a real browser, hence the long limit. Reaching cycle 3 shows that polling goes
  // on after a completed run.
  ASSERT_TRUE(d.wait_for_text("-- poll cycle 3 --", 1, 180)) << d.output();
  d.signal(SIGTERM);
  ASSERT_EQ(d.wait(120), std::optional<int>(0)) << d.output();
  const std::string out = d.output();
  const auto c1 = out.find("-- poll cycle 1 --"), c2 = out.find("-- poll cycle 2 --");
  const std::string first = out.substr(c1, c2 - c1);
  EXPECT_NE(first.find("  OK: calendly_remove_user completed successfully"), std::string::npos) << out;
  // After a success the delay is the plain interval of 0.05, not the 0.1 seen after a failure.
  EXPECT_NE(first.find("Summary: 1 completed, 0 failed\nSleeping 0.05s\n"), std::string::npos) << out;
  EXPECT_EQ(stub_->run_states()["demo-run-1"]["state"], "completed");
  EXPECT_TRUE(browser_processes().empty());
  EXPECT_FALSE(fs::exists(pid_file()));
}

TEST_F(AgentConsoleRun, InterruptedRunFinishesTheOperationThenExits130) {
  Child r({agent_binary().string(), "run"}, env());
  // This text is printed in the middle of the workflow, so the interrupt hits a running operation.
  ASSERT_TRUE(r.wait_for_text("Searching for user", 1, 180)) << r.output();
  r.signal(SIGINT);
  // Child::wait gives 130 both for an exit with that code and for a death by SIGINT (128 + 2). The
  // OK and Summary lines checked next are what show that the operation was finished.
  ASSERT_EQ(r.wait(120), std::optional<int>(130)) << r.output();
  EXPECT_NE(r.output().find("  OK: calendly_remove_user completed successfully"), std::string::npos) << r.output();
  EXPECT_NE(r.output().find("Summary: 1 completed, 0 failed"), std::string::npos) << r.output();
  EXPECT_EQ(stub_->run_states()["demo-run-1"]["state"], "completed");
  EXPECT_TRUE(browser_processes().empty());
}

TEST_F(AgentConsoleRun, SecondInterruptClosesTheBrowserAndExits130) {
  Child r({agent_binary().string(), "run"}, env());
  ASSERT_TRUE(r.wait_for_text("Searching for user", 1, 180)) << r.output();
  r.signal(SIGINT);
  // The second signal waits until the first is acknowledged, because two pending signals of the
  // same kind can merge into one.
  ASSERT_TRUE(r.wait_for_text("interrupt again to stop at once", 1, 60)) << r.output();
  r.signal(SIGINT);
  ASSERT_EQ(r.wait(120), std::optional<int>(130)) << r.output();
  // No summary means that the pass was cut off instead of running to its end.
  EXPECT_EQ(r.output().find("Summary:"), std::string::npos) << r.output();
  EXPECT_TRUE(browser_processes().empty());
}

}  // namespace
