// The command words of this library through the command's entry, in-process:
// exact lines and exit status of apps, interval and status, and the
// scheduler refresh at start-up.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fixture_server.h"
#include "support/standins/standins.h"
#include "sync_tool/cli.h"
#include "sync_tool/commands/commands_support.h"
#include "sync_tool/core/registry.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace quenlo::testing;
using namespace quenlo::sync_tool;

// Runs the command's entry with the program name put in as the first argument. The status is the
// entry's return value; -1 remains if a CommandExit leaves the entry instead, because the value
// set by the capture is overwritten.
Captured run(std::vector<std::string> args) {
  args.insert(args.begin(), "quenlo-sync");
  int status = -1;
  Captured c = capture_stdout([&] { status = sync_main(args); });
  c.status = status;
  return c;
}

TEST(CommandWords, AppsAndIntervalLinesAndStatus) {
  TempHome home;
  TempDir tools;
  install_standins(tools.path(), {"launchctl"});
  const fs::path records = tools.path() / "records.jsonl";
  ScopedEnv env({{"QUENLO_SYNC_OS_NAME", "Linux"}, {"PATH", path_with(tools.path(), false)},
                 {"QUENLO_STANDIN_RECORD", records.string()}});
  struct Case {
    std::vector<std::string> args;
    std::string out;
    int status;
  };
  // The cases share one home and run in order: the add puts back what the remove took out.
  // "Calendly" matches regardless of case, but the leading space in " figma" is not trimmed. 299
  // lies just below the limit of 300.
  const std::vector<Case> cases = {
      {{"apps", "list"}, "calendly,chatgpt,chatgpt_enterprise,figma,imagn,linear,parsely\n", 0},
      {{"apps", "remove", "calendly"}, "chatgpt,chatgpt_enterprise,figma,imagn,linear,parsely\n", 0},
      {{"apps", "add", "Calendly"}, "calendly,chatgpt,chatgpt_enterprise,figma,imagn,linear,parsely\n", 0},
      {{"apps", "add", " figma"}, "ERROR: Unknown app ' figma'\n", 1},
      {{"interval", "299"}, "ERROR: Interval must be >= 300 seconds.\n", 1},
      {{"interval", "0900"}, "Updated interval: 900s\n\nScheduler auto-install is not implemented for this OS.\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    const Captured got = run(c.args);
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(got.status, c.status);
  }
  // The setting is stored as a string in normal form: "0900" was read as a number and written back
  // without its leading zero.
  EXPECT_EQ(json::parse(slurp(SYNC_ENV_FILE()))["QUENLO_SYNC_INTERVAL_SECONDS"], "900");
  {
    // On macOS the interval change rewrites and reloads the LaunchAgent.
    ScopedEnv mac({{"QUENLO_SYNC_OS_NAME", "Darwin"}});
    const Captured got = run({"interval", "600"});
    EXPECT_EQ(got.status, 0);
    EXPECT_TRUE(got.out.starts_with("Updated interval: 600s\n\nAuto-enabled launchd scheduler for data sync.\n")) << got.out;
    EXPECT_NE(slurp(home.path() / "Library/LaunchAgents/com.quenlo.data-sync.plist").find("<integer>600</integer>"),
              std::string::npos);
    // One unload and one load. The record file has not been cleared since the test began, so the
    // count also shows that the Linux cases started no launchctl.
    EXPECT_EQ(read_standin_records(records).size(), 2u);
  }
  // The interval set in the Darwin block was saved, so a later start reads it back: 600 / 60 gives
  // the 10m.
  const Captured st = run({"status"});
  EXPECT_EQ(st.status, 0);
  EXPECT_NE(st.out.find("Sync interval:       600s (10m)\n"), std::string::npos) << st.out;
}

TEST(CommandWords, AnOlderLaunchAgentIsRewrittenBeforeTheWordRuns) {
  TempHome home;
  TempDir tools;
  install_standins(tools.path(), {"launchctl"});
  const fs::path records = tools.path() / "records.jsonl";
  ScopedEnv env({{"QUENLO_SYNC_OS_NAME", "Darwin"}, {"PATH", path_with(tools.path(), false)},
                 {"QUENLO_STANDIN_RECORD", records.string()}});
  const fs::path plist = home.path() / "Library/LaunchAgents/com.quenlo.data-sync.plist";
  // This text holds two of the legacy markers, "sync.env" and "source ", so the refresh at
  // start-up replaces the file.
  write_text(plist, "<string>source ~/.quenlo/sync/sync.env; quenlo-sync run</string>\n");
  const Captured got = run({"apps", "list"});
  EXPECT_EQ(got.status, 0);
  // The scheduler notice comes before the app list, which shows that the refresh runs ahead of the
  // command word.
  EXPECT_EQ(got.out, "\nAuto-enabled launchd scheduler for data sync.\n  LaunchAgent: " + plist.string() +
                         "\n  It runs in background automatically at login and every sync interval.\n"
                         "calendly,chatgpt,chatgpt_enterprise,figma,imagn,linear,parsely\n");
  EXPECT_EQ(slurp(plist).find("sync.env"), std::string::npos);
  // The next start finds the current form: nothing more is printed or run.
  EXPECT_EQ(run({"apps", "list"}).out, "calendly,chatgpt,chatgpt_enterprise,figma,imagn,linear,parsely\n");
  // Still the unload and load of the first start; the second start added no record.
  EXPECT_EQ(read_standin_records(records).size(), 2u);
}

}  // namespace
