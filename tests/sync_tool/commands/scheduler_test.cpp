// The OS scheduler entry on Darwin, Windows and Linux: stand-in launchctl and
// powershell on PATH record argv and stdin; the property list is read back
// with Python's plistlib and compared byte for byte with the expected text.
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/config.h"
#include "support/fixture_server.h"
#include "support/standins/standins.h"
#include "sync_tool/commands/commands.h"
#include "sync_tool/commands/commands_support.h"
#include "sync_tool/core/os.h"
#include "sync_tool/core/registry.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace quenlo::testing;
using namespace quenlo::sync_tool;

// Builds the complete file text, in which only the command, the interval and the two log paths
// vary. Those strings pass through xml_escape, so this comparison alone could not reveal a fault
// in the escaping; reading the file with plistlib covers that.
std::string expected_plist(const std::string& command, long long interval, const fs::path& logs) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n"
         "<dict>\n"
         "  <key>Label</key>\n"
         "  <string>com.quenlo.data-sync</string>\n"
         "  <key>ProgramArguments</key>\n"
         "  <array>\n"
         "    <string>/bin/zsh</string>\n"
         "    <string>-lc</string>\n"
         "    <string>" + xml_escape(command) + "</string>\n"
         "  </array>\n"
         "  <key>StartInterval</key>\n"
         "  <integer>" + std::to_string(interval) + "</integer>\n"
         "  <key>RunAtLoad</key>\n"
         "  <true/>\n"
         "  <key>StandardOutPath</key>\n"
         "  <string>" + xml_escape((logs / "data-sync.out.log").string()) + "</string>\n"
         "  <key>StandardErrorPath</key>\n"
         "  <string>" + xml_escape((logs / "data-sync.err.log").string()) + "</string>\n"
         "</dict>\n"
         "</plist>\n";
}

// The property list as Python's plistlib reads it, as JSON.
json plistlib_read(const fs::path& plist) {
  // The Python code stands in single quotes for the shell and so uses only double quotes itself.
  // The path travels as a separate quoted argument, which lets it contain spaces or quotes.
  const std::string cmd = "/usr/bin/python3 -c 'import json,plistlib,sys; "
                          "print(json.dumps(plistlib.load(open(sys.argv[1],\"rb\"))))' " + shell_quote(plist.string());
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // An EXPECT is used because the fatal ASSERT macros need a function that returns void. If Python
  // printed nothing, the parse below throws and ends the test.
  EXPECT_EQ(::pclose(p), 0) << out;
  return json::parse(out);
}

// The entry point may resolve to more than one word, so each is quoted on its own and the expected
// command follows whatever the configuration finds on this machine.
std::string start_words() {
  std::string words;
  for (const auto& w : quenlo::config::resolve_entrypoint_command("quenlo-sync", "sync_tool"))
    words += shell_quote(w) + " ";
  return words + "run --if-needed";
}

class Scheduler : public ::testing::Test {
 protected:
  void SetUp() override {
    install_standins(tools_.path(), {"launchctl", "powershell"});
    records_ = tools_.path() / "records.jsonl";
  }
  // The stand-ins' records of this test's calls, as {tool, argv..., stdin} lists.
  std::vector<json> calls() const {
    // The pid and the environment names in each record differ between runs and are left out, so
    // whole lists can be compared. With no record file the list is empty.
    std::vector<json> out;
    for (const auto& r : read_standin_records(records_)) out.push_back({r["tool"], r["argv"], r["stdin"]});
    return out;
  }
  ScopedEnv env(const std::string& os_name, bool with_tools = true) {
    return ScopedEnv{{"QUENLO_SYNC_OS_NAME", os_name},
                     {"PATH", path_with(with_tools ? tools_.path() : fs::path("/nonexistent"), false)},
                     {"QUENLO_STANDIN_RECORD", records_.string()}};
  }
  fs::path plist() const { return home_.path() / "Library/LaunchAgents/com.quenlo.data-sync.plist"; }

  TempHome home_;
  TempDir tools_;
  // The file itself appears with the first recorded call. Tests delete it to start counting
  // afresh.
  fs::path records_;
};

TEST_F(Scheduler, DarwinWritesThePropertyListThenUnloadsAndLoads) {
  struct Case {
    double interval;
    long long start_interval;
  };
  // The configured interval is capped at 14400 seconds, four hours: 86400 comes out as 14400,
  // while 14400 itself and the smaller values pass unchanged.
  for (const Case& c : {Case{3600, 3600}, Case{86400, 14400}, Case{14400, 14400}, Case{300, 300}}) {
    SCOPED_TRACE(c.interval);
    // Drops the previous round's records, so the exact list below holds this round's two calls
    // only.
    fs::remove(records_);
    // Set directly in the loaded configuration, so no settings file or fresh start is needed for
    // each case.
    quenlo::config::cfg().SYNC_INTERVAL_SECONDS = c.interval;
    auto e = env("Darwin");
    bool ok = false;
    const Captured got = capture_stdout([&] { ok = auto_enable_scheduler(host_os()); });
    EXPECT_TRUE(ok);
    EXPECT_EQ(got.out, "\nAuto-enabled launchd scheduler for data sync.\n"
                       "  LaunchAgent: " + plist().string() + "\n"
                       "  It runs in background automatically at login and every sync interval.\n");
    const fs::path logs = quenlo::config::cfg().LOGS_DIR;
    // Both output streams of the command are appended to data-sync.log. The separate out and err
    // files named in the property list belong to launchd and receive what the shell writes outside
    // this redirection.
    const std::string command = start_words() + " >> " + shell_quote((logs / "data-sync.log").string()) + " 2>&1";
    EXPECT_EQ(slurp(plist()), expected_plist(command, c.start_interval, logs));
    struct stat st {};
    ASSERT_EQ(::stat(plist().c_str(), &st), 0);
    // The mask removes the file type bits and leaves the permissions: read and write for the
    // owner, nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The order matters: the job loaded from the old file has to go before the new one is loaded.
    // Both calls get empty standard input.
    EXPECT_EQ(calls(), (std::vector<json>{{"launchctl", {"unload", plist().string()}, ""},
                                          {"launchctl", {"load", plist().string()}, ""}}));
    // A second check by an independent parser: it shows that the text is valid XML, that the
    // escapes turn back into the original strings, and that the interval is an integer.
    EXPECT_EQ(plistlib_read(plist()),
              json({{"Label", "com.quenlo.data-sync"},
                    {"ProgramArguments", {"/bin/zsh", "-lc", command}},
                    {"StartInterval", c.start_interval},
                    {"RunAtLoad", true},
                    {"StandardOutPath", (logs / "data-sync.out.log").string()},
                    {"StandardErrorPath", (logs / "data-sync.err.log").string()}}));
  }
}

TEST_F(Scheduler, LogPathsWithQuotesSpacesAndMarkupStayOneWordAndValidXml) {
  // The apostrophe and the spaces test the shell quoting, the angle brackets and the ampersand the
  // XML escaping.
  const fs::path odd = home_.path() / "it's a <q&a> home";
  ScopedEnv q({{"QUENLO_HOME", odd.string()}});
  // The configuration must be read again after QUENLO_HOME changes, since the log folder is taken
  // from it.
  quenlo::config::init_config();
  auto e = env("Darwin");
  bool ok = false;
  capture_stdout([&] { ok = auto_enable_scheduler(host_os()); });
  ASSERT_TRUE(ok);
  const json read = plistlib_read(plist());
  // Elements 0 and 1 are the shell and its "-lc" option; element 2 is the command line.
  const std::string command = read["ProgramArguments"][2];
  const std::string log = (odd / "logs" / "data-sync.log").string();
  // Inside single quotes an apostrophe cannot be escaped, so the quoting closes the string, adds
  // the apostrophe in double quotes and opens it again. The markup is plain here because plistlib
  // has already undone the XML escapes.
  EXPECT_EQ(command, start_words() + " >> '" + home_.path().string() + "/it'\"'\"'s a <q&a> home/logs/data-sync.log' 2>&1");
  EXPECT_EQ(read["StandardOutPath"], (odd / "logs" / "data-sync.out.log").string());
  // The login shell splits it back into the words and the target file.
  const std::string words =
      "/bin/sh -c " + shell_quote("set -- " + command.substr(0, command.find(" >> ")) + "; printf '%s\\n' \"$@\"; " +
                                  "f=" + command.substr(command.find(" >> ") + 4, command.rfind(" 2>&1") - command.find(" >> ") - 4) +
                                  "; printf '%s\\n' \"$f\"");
  // The script makes the part before " >> " its positional parameters and prints one per line,
  // then assigns the text between " >> " and " 2>&1" to f and prints that. The 4 skips the length
  // of " >> ". A badly quoted path would split or fail here.
  FILE* p = ::popen(words.c_str(), "r");
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  // Only the end is compared, because the words before "run" depend on how the entry point
  // resolved.
  EXPECT_TRUE(out.ends_with("run\n--if-needed\n" + log + "\n")) << out;
  quenlo::config::init_config();
}

TEST_F(Scheduler, DarwinFailuresReportAndReturnFalse) {
  {
    auto e = env("Darwin", /*with_tools=*/false);
    // Starts as true, so the check below passes only if the call really returned false.
    bool ok = true;
    const Captured got = capture_stdout([&] { ok = auto_enable_scheduler(host_os()); });
    EXPECT_FALSE(ok);
    EXPECT_EQ(got.out, "\nWARNING: launchctl is not available on this macOS host.\n"
                       "  launchd is built into macOS and cannot be installed by quenlo-sync.\n"
                       "  Ask IT to enable launchctl access or run foreground mode: quenlo-sync daemon\n");
    // The missing launchctl is noticed before anything is written, so no property list is left
    // behind.
    EXPECT_FALSE(fs::exists(plist()));
  }
  {
    auto e = env("Darwin");
    ScopedEnv fail({{"QUENLO_STANDIN_STATUS_LAUNCHCTL", "5"}});
    bool ok = true;
    const Captured got = capture_stdout([&] { ok = auto_enable_scheduler(host_os()); });
    EXPECT_FALSE(ok);
    // Only the load is reported. The unload failed with the same status, but that is tolerated, as
    // it is on a first install when no job is loaded yet.
    EXPECT_EQ(got.out, "\nWARNING: Failed to auto-enable launchd scheduler: launchctl load " + plist().string() +
                           " exited with status 5\n");
    EXPECT_TRUE(fs::exists(plist()));  // the new file stays
    // The second record proves that the load was still tried after the failed unload.
    EXPECT_EQ(calls().size(), 2u);
  }
}

TEST_F(Scheduler, WindowsRunsTheTaskScriptWithOneLineFeed) {
  TempDir dir;
  const fs::path script = dir.path() / "register-task-data-sync.ps1";
  write_text(script, "# task script\n");
  struct Case {
    std::string status;
    bool ok;
    std::string out;
  };
  for (const Case& c : {Case{"0", true, "\nAuto-enabled Task Scheduler for data sync.\n"},
                        Case{"3", false, "\nWARNING: Failed to auto-enable Task Scheduler: powershell exited with status 3\n"
                                         "  You can run windows/register-task-data-sync.ps1 manually.\n"}}) {
    fs::remove(records_);
    auto e = env("Windows");
    ScopedEnv st({{"QUENLO_STANDIN_STATUS", c.status}});
    // Starts as the opposite of the expected result, so a value that was not assigned fails the
    // check in both cases.
    bool ok = !c.ok;
    const Captured got = capture_stdout([&] { ok = auto_enable_scheduler(host_os(), script); });
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(got.out, c.out);
    // The script path follows "-File" as one argument, and standard input holds exactly one line
    // feed.
    EXPECT_EQ(calls(), (std::vector<json>{
                           {"powershell", {"-NoProfile", "-ExecutionPolicy", "Bypass", "-File", script.string()}, "\n"}}));
  }
  {
    fs::remove(records_);
    // The script exists here but powershell does not. The message then speaks of a failed start,
    // not of an exit status.
    auto e = env("Windows", /*with_tools=*/false);
    bool ok = true;
    const Captured got = capture_stdout([&] { ok = auto_enable_scheduler(host_os(), script); });
    EXPECT_FALSE(ok);
    EXPECT_EQ(got.out, "\nWARNING: Failed to auto-enable Task Scheduler: could not start powershell\n"
                       "  You can run windows/register-task-data-sync.ps1 manually.\n");
  }
  {
    auto e = env("Windows");
    bool ok = true;
    // Powershell can be found this time, so the missing script alone decides the result, and the
    // message differs from that of a failed run.
    const Captured got = capture_stdout([&] { ok = auto_enable_scheduler(host_os(), dir.path() / "missing.ps1"); });
    EXPECT_FALSE(ok);
    EXPECT_EQ(got.out, "\nWARNING: Task Scheduler script not found; skipping auto scheduler install.\n");
  }
  // The shipped script lies in windows/ beside the programs' folder.
  EXPECT_TRUE(fs::exists(windows_task_script_path())) << windows_task_script_path();
}

TEST_F(Scheduler, LinuxPrintsTheNoticeOnly) {
  auto e = env("Linux");
  bool ok = true;
  const Captured got = capture_stdout([&] { ok = auto_enable_scheduler(host_os()); });
  EXPECT_FALSE(ok);
  EXPECT_EQ(got.out, "\nScheduler auto-install is not implemented for this OS.\n");
  EXPECT_TRUE(calls().empty());
}

TEST_F(Scheduler, StatusLinePerSystem) {
  struct Case {
    std::string os;
    bool tools;
    std::string status;
    std::string line;
    std::size_t calls;
  };
  // On Darwin the exit status of "launchctl list" decides: 0 means loaded, 113 not loaded. Without
  // launchctl nothing can be asked, and the Windows and Linux lines are printed without running a
  // tool, hence the zero calls.
  for (const Case& c : {Case{"Darwin", true, "0", "Scheduler:           launchd loaded (com.quenlo.data-sync)\n", 1},
                        Case{"Darwin", true, "113", "Scheduler:           launchd not loaded (com.quenlo.data-sync)\n", 1},
                        Case{"Darwin", false, "0", "Scheduler:           launchd unavailable (launchctl not found)\n", 0},
                        Case{"Windows", true, "0", "Scheduler:           Task Scheduler (check task: QuenloDataSync)\n", 0},
                        Case{"Linux", true, "0", "Scheduler:           not configured for this OS\n", 0}}) {
    SCOPED_TRACE(c.os + " " + c.status);
    fs::remove(records_);
    auto e = env(c.os, c.tools);
    ScopedEnv st({{"QUENLO_STANDIN_STATUS", c.status}, {"QUENLO_STANDIN_STDOUT", "PID = 7\n"}});
    EXPECT_EQ(capture_stdout([] { _print_scheduler_status(host_os()); }).out, c.line);
    // Fatal on purpose: with a wrong count, the index below could reach past the end of the list.
    ASSERT_EQ(calls().size(), c.calls);
    if (c.calls) {
      EXPECT_EQ(calls()[0], json({"launchctl", {"list", "com.quenlo.data-sync"}, ""}));
    }
  }
}

TEST_F(Scheduler, LegacyRefresh) {
  // Holds all three markers that the loop further down tries one at a time.
  const std::string legacy = "<plist><string>source ~/.quenlo/sync/sync.env; python -m quenlo_local_agent.sync_tool run</string></plist>\n";
  // Not macOS: nothing is read, written or run, whatever is installed.
  for (const char* os : {"Linux", "Windows"}) {
    write_text(plist(), legacy);
    auto e = env(os);
    bool r = true;
    EXPECT_EQ(capture_stdout([&] { r = refresh_scheduler_launchagent_if_legacy(host_os()); }).out, "");
    EXPECT_FALSE(r);
    EXPECT_EQ(slurp(plist()), legacy);
  }
  auto e = env("Darwin");
  // No property list, and one of the current form: nothing happens.
  fs::remove(plist());
  EXPECT_EQ(capture_stdout([] { EXPECT_FALSE(refresh_scheduler_launchagent_if_legacy(host_os())); }).out, "");
  capture_stdout([] { auto_enable_scheduler(host_os()); });
  // The file as a fresh install writes it; the rewrites below must reproduce it byte for byte.
  const std::string current = slurp(plist());
  // The install just made left an unload and a load in the records. Without this the empty check
  // would fail for the wrong reason.
  fs::remove(records_);
  EXPECT_EQ(capture_stdout([] { EXPECT_FALSE(refresh_scheduler_launchagent_if_legacy(host_os())); }).out, "");
  EXPECT_TRUE(calls().empty());

  // Each marker alone makes the file legacy: rewritten, unloaded, loaded.
  for (const std::string marker : {"quenlo_local_agent.sync_tool", "sync.env", "source "}) {
    SCOPED_TRACE(marker);
    // Overwrites the result of the round before, so each round starts from a file with a single
    // marker. The space in "source " is part of the marker.
    write_text(plist(), "<plist>" + marker + "</plist>\n");
    fs::remove(records_);
    bool r = false;
    const Captured got = capture_stdout([&] { r = refresh_scheduler_launchagent_if_legacy(host_os()); });
    EXPECT_TRUE(r);
    EXPECT_TRUE(got.out.starts_with("\nAuto-enabled launchd scheduler for data sync.\n")) << got.out;
    EXPECT_EQ(slurp(plist()), current);
    EXPECT_EQ(calls().size(), 2u);
  }

  // Started by the LaunchAgent itself: the file is rewritten, the running job
  // is neither unloaded nor loaded.
  write_text(plist(), legacy);
  fs::remove(records_);
  {
    // The variable equals the job's label, which tells the refresh that it runs inside that job.
    // Unloading the job would stop the very process doing the refresh.
    ScopedEnv job({{"XPC_SERVICE_NAME", "com.quenlo.data-sync"}});
    bool r = false;
    const Captured got = capture_stdout([&] { r = refresh_scheduler_launchagent_if_legacy(host_os()); });
    EXPECT_TRUE(r);
    EXPECT_EQ(got.out, "\nUpdated launchd scheduler for data sync; it takes effect at its next load.\n"
                       "  LaunchAgent: " + plist().string() + "\n");
    // Compared with the baseline, since a rewrite that is not loaded yet must still be complete
    // for the next load.
    EXPECT_EQ(slurp(plist()), current);
    EXPECT_TRUE(calls().empty());
  }
}

TEST_F(Scheduler, ACurrentFileThatHoldsAMarkerIsLeftAlone) {
  // The log folder's own path holds "source ": the current form contains a
  // marker, and must not be rewritten and reloaded at every start.
  ScopedEnv q({{"QUENLO_HOME", (home_.path() / "source of truth").string()}});
  quenlo::config::init_config();
  auto e = env("Darwin");
  capture_stdout([] { auto_enable_scheduler(host_os()); });
  // Guards the test's premise: without a marker in the installed file, the checks below would pass
  // without testing anything.
  ASSERT_NE(slurp(plist()).find("source "), std::string::npos);
  fs::remove(records_);
  bool r = true;
  // No output, a false result and no launchctl call together show that the marker alone does not
  // trigger a rewrite when the file is already in its current form.
  EXPECT_EQ(capture_stdout([&] { r = refresh_scheduler_launchagent_if_legacy(host_os()); }).out, "");
  EXPECT_FALSE(r);
  EXPECT_TRUE(calls().empty());
  quenlo::config::init_config();
}

}  // namespace
