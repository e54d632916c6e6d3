// The OS value: system name, tool look-up and child start, with the
// recording stand-in as the child.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "support/fixture_server.h"
#include "support/standins/standins.h"
#include "sync_tool/core/os.h"

namespace quenlo::sync_tool {
namespace {

namespace fs = std::filesystem;
using quenlo::testing::EnvVar;
using quenlo::testing::TempDir;

// An ended child keeps its /proc entry until its parent reaps it, so false means both ended and
// reaped. The reaping test below relies on this.
bool process_exists(pid_t pid) { return fs::exists("/proc/" + std::to_string(pid)); }

class OsTest : public ::testing::Test {
 protected:
  // The member order matters: later initializers use tmp and bin, and destruction in reverse drops
  // the environment overrides before the directory they point into.
  TempDir tmp;
  fs::path bin = quenlo::testing::install_standins(tmp.path() / "bin", {"osascript", "launchctl"});
  fs::path record = tmp.path() / "calls.jsonl";
  EnvVar path{"PATH", quenlo::testing::path_with(bin)};
  EnvVar rec{"QUENLO_STANDIN_RECORD", record.string()};
};

TEST_F(OsTest, SystemNameIsTheKernelsUnlessOverridden) {
  {
    // Unset explicitly, so a value inherited from the caller can't hide the kernel's name.
    EnvVar unset("QUENLO_SYNC_OS_NAME", std::nullopt);
    EXPECT_EQ(host_os().system(), "Linux");
  }
  EnvVar forced("QUENLO_SYNC_OS_NAME", "Darwin");
  EXPECT_EQ(host_os().system(), "Darwin");
}

TEST_F(OsTest, WhichFindsOnlyRunnableFilesOnPath) {
  EXPECT_EQ(host_os().which("osascript"), bin / "osascript");
  EXPECT_EQ(host_os().which("no-such-tool-here"), std::nullopt);
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // look-up. It has no execute bit, which is the only reason to reject it.
  std::ofstream(bin / "plain") << "#!/bin/sh\n";  // not executable
  EXPECT_EQ(host_os().which("plain"), std::nullopt);
  // Joined to a PATH entry, an empty name would give the directory itself, so it must count as not
  // found.
  EXPECT_EQ(host_os().which(""), std::nullopt);
  // A full path to a runnable file comes back as that same path.
  EXPECT_EQ(host_os().which((bin / "launchctl").string()), bin / "launchctl");
}

TEST_F(OsTest, ArgumentsReachTheChildUnchangedWithStdinAndWithoutSecrets) {
  EnvVar key("QUENLO_API_KEY", "sk-secret");
  EnvVar token("QUENLO_SOME_TOKEN", "t");
  EnvVar out("QUENLO_STANDIN_STDOUT_OSASCRIPT", "printed\n");
  EnvVar st("QUENLO_STANDIN_STATUS_OSASCRIPT", "3");
  // Quotes, a backslash, command substitutions and a final empty argument: each would be altered
  // or dropped if a shell or a joined command line came between.
  const std::vector<std::string> argv{"osascript", "-e", "say \"hi\" \\ $(touch x) 'q' ; `id`", ""};
  ChildOptions opts;
  opts.stdin_text = "line one\nline two";
  opts.capture_output = true;
  opts.timeout_seconds = 30;
  const ChildResult r = host_os().run(argv, opts);
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.finished);
  // A non-zero status is still a finished run; the caller has to look at exit_status separately.
  EXPECT_EQ(r.exit_status, 3);
  EXPECT_EQ(r.output, "printed\n");
  const auto calls = quenlo::testing::read_standin_records(record);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["tool"], "osascript");
  EXPECT_EQ(calls[0]["argv"], nlohmann::json(std::vector<std::string>(argv.begin() + 1, argv.end())));
  EXPECT_EQ(calls[0]["stdin"], "line one\nline two");
  // The key and the token are withheld while the record path gets through, so the filter does not
  // simply drop every QUENLO_ name.
  const auto names = calls[0]["env_names"];
  EXPECT_EQ(std::count(names.begin(), names.end(), "QUENLO_API_KEY"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "QUENLO_SOME_TOKEN"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "QUENLO_STANDIN_RECORD"), 1);
  EXPECT_FALSE(fs::exists("x"));  // no shell ran the text
}

TEST_F(OsTest, StartFailuresAndSignalsAreReportedNotThrown) {
  ChildOptions opts;
  const ChildResult missing = host_os().run({"no-such-tool-here"}, opts);
  EXPECT_FALSE(missing.started);
  // An empty argument vector names no program and counts as a failed start.
  EXPECT_FALSE(host_os().run({}, opts).started);

  // $$ is the shell's own pid, so the shell dies by the signal. That is reported as 128 plus the
  // signal number, here 128 + 15 = 143, with finished true.
  const ChildResult killed = host_os().run({"/bin/sh", "-c", "kill -TERM $$"}, opts);
  EXPECT_TRUE(killed.finished);
  EXPECT_EQ(killed.exit_status, 128 + SIGTERM);
}

TEST_F(OsTest, AChildPastItsBoundIsLeftRunningAndReapedLater) {
  EnvVar forever("QUENLO_STANDIN_SLEEP", "forever");
  ChildOptions opts;
  opts.timeout_seconds = 0.5;
  opts.capture_output = true;
  const auto t0 = std::chrono::steady_clock::now();
  const ChildResult r = host_os().run({"osascript", "-e", "x"}, opts);
  // A wide margin over the 0.5 second bound, so a slow machine passes but waiting for the child to
  // end would not.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
  EXPECT_TRUE(r.started);
  EXPECT_FALSE(r.finished);
  // Recorded means it ran; it is still alive.
  std::vector<nlohmann::json> calls;
  // The call can return before the child has written its record, so this polls for up to 200 x 50
  // ms, about 10 seconds.
  for (int i = 0; i < 200 && calls.empty(); ++i) {
    calls = quenlo::testing::read_standin_records(record);
    if (calls.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(calls.size(), 1u);
  const pid_t pid = calls[0]["pid"].get<pid_t>();
  EXPECT_TRUE(process_exists(pid));
  ::kill(pid, SIGKILL);
  // Once it has ended, the next start reaps it: no zombie stays behind.
  for (int i = 0; i < 100 && process_exists(pid); ++i) {
    // The pause gives the killed child time to end; the start of /bin/true that follows is what
    // reaps it, so waiting alone would not be enough.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ChildOptions quick;
    quick.timeout_seconds = 10;
    host_os().run({"/bin/true"}, quick);
  }
  EXPECT_FALSE(process_exists(pid));
}

TEST_F(OsTest, AChildThatNeverReadsItsInputDoesNotBlockOrKillTheCaller) {
  ChildOptions opts;
  // 1 << 20 is 1,048,576 bytes. /bin/true exits without reading, so a plain write would block on
  // the full pipe or raise SIGPIPE in the caller. Input left unwritten must not turn the run into
  // a failure.
  opts.stdin_text = std::string(1 << 20, 'x');  // far more than a pipe holds
  opts.timeout_seconds = 30;
  const ChildResult r = host_os().run({"/bin/true"}, opts);
  EXPECT_TRUE(r.finished);
  EXPECT_EQ(r.exit_status, 0);
}

}  // namespace
}  // namespace quenlo::sync_tool
