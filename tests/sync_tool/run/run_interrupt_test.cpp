// `quenlo-sync run` and `run --if-needed` stopped by SIGINT/SIGTERM while the
// cycle works in its browser: the real program under xvfb-run, the signal sent
// to it alone (not its process group, so the display and the browser are
// left for the program itself to stop).
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_tool/agent_test_util.h"
#include "browser/chromedriver_process.h"
#include "support/fixture_server.h"
#include "support/standins/standins.h"
#include "support/webapp_fixture.h"
#include "sync_tool/run/sync_run_support.h"

namespace quenlo::testing {
namespace {

namespace fs = std::filesystem;

// Where the signal lands: the exporter loading the first app's page, or the
// upload waiting for the connection to read "Connected" after Save.
enum class Phase { Export, Upload };

struct InterruptCase {
  const char* name;
  int signal;
  bool if_needed;
  Phase phase;
};

void PrintTo(const InterruptCase& c, std::ostream* os) { *os << c.name; }

// Fields of /proc/<pid>/stat after the command name: state, ppid, pgrp.
struct ProcStat {
  char state = '?';
  int ppid = 0;
  int pgrp = 0;
};

std::optional<ProcStat> proc_stat(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close + 1));
  ProcStat s;
  rest >> s.state >> s.ppid >> s.pgrp;
  return s;
}

// The program itself among the child's process group (xvfb-run's shell names
// it in its arguments too, so the executable decides).
int find_sync_pid(int group) {
  const fs::path exe = fs::canonical(sync_binary());
  for (int pid : processes_matching(sync_binary().string())) {
    std::error_code ec;
    const auto st = proc_stat(pid);
    if (st && st->pgrp == group && fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == exe) return pid;
  }
  return -1;
}

int find_chromedriver_pid(int parent) {
  for (int pid : processes_matching("chromedriver")) {
    const auto st = proc_stat(pid);
    if (st && st->ppid == parent && st->state != 'Z') return pid;
  }
  return -1;
}

template <class Pred>
bool poll_until(Pred pred, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return pred();
}

class SyncRunInterrupt : public ::testing::TestWithParam<InterruptCase> {};

TEST_P(SyncRunInterrupt, StopsTheBrowserReleasesTheLockAndRecordsNoSuccess) {
  const InterruptCase& c = GetParam();
  TempDir tmp;
  const fs::path home = tmp.path() / "home";
  fs::create_directories(home);
  const fs::path bin = install_standins(tmp.path() / "bin", {"notify-send"});
  const fs::path calls = tmp.path() / "calls.jsonl";
  const fs::path stdout_file = tmp.path() / "stdout.txt";
  FixtureServer server;
  WebappOptions options;
  options.upload_ms = 50;
  // Short enough that a cycle that ignored the signal would record the
  // success within the first status poll.
  options.sync_ms = 1000;
  auto webapp = install_webapp_fixture(server, options);

  const auto vars = fixture_cycle_env(server.base_url(), server.port(), "calendly,linear", bin, calls);

  // Standard output to a file, so the pipe carries standard error alone.
  std::string command = "exec " + shell_quote(sync_binary().string()) + " run";
  if (c.if_needed) command += " --if-needed";
  command += " >" + shell_quote(stdout_file.string());
  Child run({"/usr/bin/xvfb-run", "-a", "/bin/sh", "-c", command}, child_env(home, vars));

  // The first app (Calendly, registry order) is in the browser.
  if (c.phase == Phase::Export) {
    ASSERT_TRUE(run.wait_for_text("Navigating to", 1, 120)) << run.output();
  } else {
    const auto saved = [&] {
      for (const auto& u : webapp->uploads())
        if (u.connection_name == "Calendly" && u.saved) return true;
      return false;
    };
    ASSERT_TRUE(poll_until(saved, 180)) << run.output() << read_file(stdout_file);
  }
  const int sync_pid = find_sync_pid(run.pid());
  ASSERT_GT(sync_pid, 0);
  const int driver_pid = find_chromedriver_pid(sync_pid);
  ASSERT_GT(driver_pid, 0);
  ASSERT_FALSE(processes_matching(home.string()).empty()) << "no Chrome of this run found";
  ASSERT_EQ(::kill(sync_pid, c.signal), 0);

  const auto status = run.wait(120);
  const std::string err = run.output();
  const std::string out = read_file(stdout_file);
  ASSERT_TRUE(status.has_value()) << err << out;
  EXPECT_EQ(*status, 130) << err << out;
  EXPECT_NE(err.find("\nInterrupted.\n"), std::string::npos) << err;
  EXPECT_EQ(out.find("Interrupted."), std::string::npos) << out;

  // The cycle's browser is gone with it: chromedriver, its group, every Chrome
  // on this HOME's profile.
  EXPECT_EQ(browser::live_group_members(driver_pid), 0);
  const auto st = proc_stat(driver_pid);
  EXPECT_TRUE(!st || st->state == 'Z' || st->ppid != sync_pid);
  EXPECT_TRUE(processes_matching(home.string()).empty()) << "a Chrome of the run outlived it";
  EXPECT_FALSE(fs::exists(home / ".quenlo" / "data-sync.lock"));

  // Stopped, not failed: no record, no notice, and the next app never started.
  const fs::path logs = home / ".quenlo" / "logs";
  EXPECT_TRUE(file_lines(logs / "data-sync.log").empty()) << read_file(logs / "data-sync.log");
  EXPECT_TRUE(file_lines(logs / "data-sync-audit.jsonl").empty()) << read_file(logs / "data-sync-audit.jsonl");
  EXPECT_TRUE(read_standin_records(calls).empty());
  for (const auto& u : webapp->uploads()) EXPECT_EQ(u.connection_name, "Calendly");
  EXPECT_EQ(count_occurrences(err, "Navigating to"), 1) << err;
  EXPECT_EQ(out.find("overdue app: linear"), std::string::npos) << out;
  EXPECT_EQ(out.find("Sync cycle finished"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(Signals, SyncRunInterrupt,
                         ::testing::Values(InterruptCase{"SigintRunUpload", SIGINT, false, Phase::Upload},
                                           InterruptCase{"SigtermRunExport", SIGTERM, false, Phase::Export},
                                           InterruptCase{"SigintIfNeededExport", SIGINT, true, Phase::Export},
                                           InterruptCase{"SigtermIfNeededUpload", SIGTERM, true, Phase::Upload}),
                         [](const ::testing::TestParamInfo<InterruptCase>& info) { return info.param.name; });

}  // namespace
}  // namespace quenlo::testing
