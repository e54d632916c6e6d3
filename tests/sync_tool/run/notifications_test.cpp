// Desktop notifications on each system, through recording stand-ins of the
// OS tools: exact argument vectors with quotes and backslashes in the texts,
// silent drops, and a tool that never exits.
#include "sync_tool/run/run.h"  // first: it brings Asio in before any standard header

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "support/fixture_server.h"
#include "support/standins/standins.h"

namespace quenlo::sync_tool {
namespace {

namespace fs = std::filesystem;
using quenlo::testing::EnvVar;

class NotificationTest : public ::testing::Test {
 protected:
  quenlo::testing::TempDir tmp;
  fs::path bin =
      quenlo::testing::install_standins(tmp.path() / "bin", {"osascript", "powershell", "notify-send"});
  fs::path record = tmp.path() / "calls.jsonl";
  EnvVar path{"PATH", bin.string()};  // only the stand-ins: no real tool of the same name
  EnvVar rec{"QUENLO_STANDIN_RECORD", record.string()};

  std::vector<nlohmann::json> calls() { return quenlo::testing::read_standin_records(record); }
};

// A quoted button label, a Windows path and apostrophes of both kinds.
const std::string kTitle = "Quenlo sync failed: Bob's \"App\"";
const std::string kMessage = "Could not find 'Update with new CSV file' \"Save\" in C:\\Temp\\ \u2018x\u2019";

TEST_F(NotificationTest, EachSystemGetsItsToolWithTheTextsIntact) {
  struct Case {
    const char* system;
    std::vector<std::string> argv;
  };
  const std::vector<Case> cases = {
      {"Darwin",
       {"osascript", "-e",
        "display notification \"Could not find 'Update with new CSV file' \\\"Save\\\" in C:\\\\Temp\\\\ \u2018x\u2019\" "
        "with title \"Quenlo sync failed: Bob's \\\"App\\\"\""}},
      {"Windows",
       {"powershell", "-NoProfile", "-Command",
        "Add-Type -AssemblyName System.Windows.Forms; [System.Windows.Forms.MessageBox]::Show('Could not find "
        "''Update with new CSV file'' \"Save\" in C:\\Temp\\ \u2018\u2018x\u2019\u2019', 'Quenlo sync failed: "
        "Bob''s \"App\"') | Out-Null"}},
      {"Linux", {"notify-send", kTitle, kMessage}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.system);
    fs::remove(record);
    EnvVar os_name("QUENLO_SYNC_OS_NAME", c.system);
    ::testing::internal::CaptureStdout();
    _send_system_notification(kTitle, kMessage);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    const auto got = calls();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["tool"], c.argv[0]);
    EXPECT_EQ(got[0]["argv"], nlohmann::json(std::vector<std::string>(c.argv.begin() + 1, c.argv.end())));
  }
}

TEST_F(NotificationTest, ComposersFixTheTitleAndMessage) {
  EnvVar os_name("QUENLO_SYNC_OS_NAME", "Linux");
  _notify_sync_failure("Imagn", "export failed");
  _notify_sync_success("Parse.ly");
  const auto got = calls();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["argv"], nlohmann::json({"Quenlo sync failed: Imagn",
                                            "Imagn data sync failed (export failed). Please contact Quenlo support, "
                                            "or re-login by running 'quenlo-sync setup' (auth may be expired)."}));
  EXPECT_EQ(got[1]["argv"], nlohmann::json({"Quenlo sync complete: Parse.ly", "Parse.ly data synced successfully."}));
}

TEST_F(NotificationTest, MissingToolsFailingToolsAndOtherSystemsAreSilent) {
  struct Case {
    const char* system;
    const char* remove_tool;  // taken off PATH first
    const char* status;       // the stand-ins' exit status
  };
  for (const Case& c : {Case{"Linux", "notify-send", "0"}, Case{"Darwin", "osascript", "0"},
                        Case{"Windows", nullptr, "1"}, Case{"Plan9", nullptr, "0"}}) {
    SCOPED_TRACE(c.system);
    if (c.remove_tool) fs::remove(bin / c.remove_tool);
    EnvVar os_name("QUENLO_SYNC_OS_NAME", c.system);
    EnvVar status("QUENLO_STANDIN_STATUS", c.status);
    ::testing::internal::CaptureStdout();
    _notify_sync_failure("Linear", "x");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  }
  // Only the Windows stand-in (failing with status 1) was there to run.
  const auto got = calls();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["tool"], "powershell");
}

TEST_F(NotificationTest, AToolThatNeverExitsIsLeftRunningAndTheCallerGoesOn) {
  EnvVar os_name("QUENLO_SYNC_OS_NAME", "Windows");
  EnvVar forever("QUENLO_STANDIN_SLEEP", "forever");
  _notify_sync_success("Calendly");  // returns after the short bound
  const auto got = calls();
  ASSERT_EQ(got.size(), 1u);
  const pid_t pid = got[0]["pid"].get<pid_t>();
  EXPECT_TRUE(fs::exists("/proc/" + std::to_string(pid)));  // not killed: left to finish
  ::kill(pid, SIGKILL);
}

}  // namespace
}  // namespace quenlo::sync_tool
