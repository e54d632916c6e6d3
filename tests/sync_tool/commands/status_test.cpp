// "status" and the export-log summary against crafted logs, CSV folders and
// PID files, compared line for line.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "common/config.h"
#include "support/fixture_server.h"
#include "sync_tool/commands/commands.h"
#include "sync_tool/commands/commands_support.h"
#include "sync_tool/core/registry.h"
#include "sync_tool/exporters/exporters.h"

namespace {

namespace fs = std::filesystem;
using namespace quenlo::testing;
using namespace quenlo::sync_tool;

// The label has to fit in width, since the unsigned subtraction would wrap otherwise. The longest
// label used here, "ChatGPT Ent CSV dir:", has 20 characters, which leaves one blank at a width of
// 21.
std::string pad(const std::string& label, std::size_t width) { return label + std::string(width - label.size(), ' '); }

// The text after the scheduler line (the sections that depend on the files).
std::string sections_of(const std::string& report) {
  const std::string marker = "Scheduler:           not configured for this OS\n";
  const auto at = report.find(marker);
  // Without the marker the whole report comes back, so a failed comparison shows all that was
  // printed.
  return at == std::string::npos ? report : report.substr(at + marker.size());
}

// The daemon section comes last in the report, so the expected texts append this after the
// sections for logs and CSV files.
const std::string kNotRunning =
    "\nDaemon: not running\n"
    "  Note: this PID check reflects foreground daemon mode.\n"
    "  If Scheduler shows loaded, background sync is still active via OS scheduler.\n";

// The fixed OS name makes the scheduler line the same on every host, and sections_of() relies on
// that exact line. Each test prepares files under home_, then compares the printed report.
class Status : public ::testing::Test {
 protected:
  std::string run_status() { return capture_stdout([] { status(); }).out; }
  TempHome home_;
  ScopedEnv os_{{"QUENLO_SYNC_OS_NAME", "Linux"}};
};

TEST_F(Status, FreshHomeReportsTheSettingsBlockAndNotRunning) {
  // The paths depend on the temporary home, so the expected rows are built from the configuration
  // and the path helpers instead of fixed text.
  const auto& c = quenlo::config::cfg();
  std::string want;
  auto row = [&](const std::string& label, const std::string& value) { want += pad(label, 21) + value + "\n"; };
  row("Profile path:", c.BROWSER_PROFILE_DIR.string());
  row("Profile exists:", "False");
  row("Quenlo URL:", "https://app.quenlo.com");
  row("Workspace ID:", "(not set)");
  row("Sync settings file:", SYNC_ENV_FILE().string() + " (exists=False)");
  row("Configured apps:", "calendly, chatgpt, chatgpt_enterprise, figma, imagn, linear, parsely");
  row("ChatGPT account ID:", "(auto-discovered)");
  // The hours in brackets are the seconds divided by 3600: 14400 gives 4.
  row("Sync interval:", "14400s (4h)");
  row("Calendly CSV dir:", quenlo::sync_tool::exporters::download_dir("calendly").string());
  row("ChatGPT CSV dir:", exporters::download_dir("chatgpt").string());
  row("ChatGPT Ent CSV dir:", exporters::download_dir("chatgpt_enterprise").string());
  row("Figma CSV dir:", exporters::download_dir("figma").string());
  row("Imagn CSV dir:", exporters::download_dir("imagn").string());
  row("Parse.ly CSV dir:", exporters::download_dir("parsely").string());
  row("Log file:", SYNC_LOG_PATH().string());
  row("Daemon log:", DAEMON_LOG_PATH().string());
  row("Audit log:", AUDIT_LOG_PATH().string());
  row("PID file:", PID_FILE_PATH().string());
  want += "Scheduler:           not configured for this OS\n" + kNotRunning;
  // The complete report is compared, so an added, missing or reordered row fails. Linear has no
  // CSV row of its own, though its folder is created like the others.
  EXPECT_EQ(run_status(), want);
  // The standard folders exist afterwards; nothing else was written.
  EXPECT_TRUE(fs::is_directory(exporters::download_dir("linear")));
  // A status report must not create the settings file; on a fresh home it only reports it as
  // absent.
  EXPECT_FALSE(fs::exists(SYNC_ENV_FILE()));
}

TEST_F(Status, SettingsFromTheEnvironmentAndConfiguration) {
  // The apps are given out of order on purpose; the report lists them in registry order, as
  // "calendly, linear".
  ScopedEnv env({{"QUENLO_WORKSPACE_ID", "ws-9"},
                 {"QUENLO_SYNC_APPS", "linear,calendly"},
                 {"QUENLO_SYNC_APP_URL", "http://127.0.0.1:8123"},
                 {"QUENLO_SYNC_INTERVAL_SECONDS", "5400"}});
  // The configuration is loaded again only once the variables are set, so that it picks them up.
  // The account id is then assigned directly, after the reload.
  quenlo::config::init_config();
  quenlo::config::cfg().CHATGPT_ACCOUNT_ID = "acct-1";
  fs::create_directories(quenlo::config::cfg().BROWSER_PROFILE_DIR);
  const std::string out = run_status();
  // Hours are cut to whole numbers: 5400 seconds are 1.5 hours and show as 1h.
  for (const std::string& line : {pad("Profile exists:", 21) + "True", pad("Quenlo URL:", 21) + "http://127.0.0.1:8123",
                                 pad("Workspace ID:", 21) + "ws-9", pad("Configured apps:", 21) + "calendly, linear",
                                 pad("ChatGPT account ID:", 21) + "acct-1", pad("Sync interval:", 21) + "5400s (1h)"})
    EXPECT_NE(out.find("\n" + line + "\n"), std::string::npos) << line << "\n" << out;
}

TEST_F(Status, LastSyncIsTheNewestJsonRecordOfTheSyncLog) {
  const std::string rec =
      R"({"app": "Linear", "status": "success", "started_at": "2026-01-02T03:04:05+00:00", "ended_at": "2026-01-02T03:05:00+00:00", "csv_path": "/d/linear_users_1.csv"})";
  const std::string head = "\nLast sync:\n";
  struct Case {
    std::string log;
    std::string section;
  };
  // A log without a JSON object gives no section. Console lines and the JSON array after a record
  // are passed over. A missing field shows as unknown, but a null status shows as None and the
  // number 17 is printed as it is. An empty error and a csv_path of 0 drop their lines.
  const std::vector<Case> cases = {
      {"", ""},
      {"  \n\n \t\n", ""},
      {rec + "\n",
       head + "  App:       Linear\n  Status:    success\n  Started:   2026-01-02T03:04:05+00:00\n"
              "  Ended:     2026-01-02T03:05:00+00:00\n  CSV:       /d/linear_users_1.csv\n"},
      // Console lines of a scheduled run after the record: the record still counts.
      {rec + "\nSync overdue; running.\n[1/1] Linear ... ok\n[\"not\", \"a record\"]\n",
       head + "  App:       Linear\n  Status:    success\n  Started:   2026-01-02T03:04:05+00:00\n"
              "  Ended:     2026-01-02T03:05:00+00:00\n  CSV:       /d/linear_users_1.csv\n"},
      {"only console text\n", ""},
      {R"({"app": "Figma Professional", "status": null, "error": ""})",
       head + "  App:       Figma Professional\n  Status:    None\n  Started:   unknown\n  Ended:     unknown\n"},
      {R"({"app": "Imagn", "status": "failed", "csv_path": 0, "error": "Upload failed: x", "ended_at": 17})",
       head + "  App:       Imagn\n  Status:    failed\n  Started:   unknown\n  Ended:     17\n  Error:     Upload failed: x\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    write_text(SYNC_LOG_PATH(), c.log);
    // An empty expected section means the daemon text follows the scheduler line directly.
    EXPECT_EQ(sections_of(run_status()), c.section + kNotRunning);
  }
}

TEST_F(Status, ExportLogSummaryTable) {
  const fs::path log = home_.path() / "export.jsonl";
  // A complete record: it prints the file name without its folder, then the size and the user
  // count.
  const std::string ok3 = R"({"timestamp": "t1", "status": "success", "csv_path": "/a/b/calendly_users_1.csv", "csv_size_bytes": 120, "user_count": 57})";
  struct Case {
    std::optional<std::string> text;  // nullopt: no file
    std::string out;
  };
  // "last 5" is fixed text, and the number after it counts the lines, including blank or broken
  // ones between records. A user count of 0 or null drops the users part, and a missing size shows
  // as "?". "Success" with a capital is not treated as success, so its error is printed. A
  // csv_path that is not a string ends the list after the heading.
  const std::vector<Case> cases = {
      {std::nullopt, ""},
      {" \n \n", ""},
      {ok3 + "\n" + R"({"timestamp": "t2", "status": "Success", "error": "bad"})" + "\n" + R"({"status": "failed"})" + "\n",
       "\nL (last 5 of 3):\n  [t1] success - calendly_users_1.csv (120 bytes, 57 users)\n  [t2] Success - bad\n"
       "  [?] failed - unknown error\n"},
      {R"({"timestamp": "t", "status": "success", "csv_path": "x.csv", "user_count": 0})",
       "\nL (last 5 of 1):\n  [t] success - x.csv (? bytes)\n"},
      {R"({"timestamp": "t", "status": "success", "csv_size_bytes": "9", "user_count": null, "extra": 1})",
       "\nL (last 5 of 1):\n  [t] success -  (9 bytes)\n"},
      // The second of the last five is not JSON: the summary ends there.
      {ok3 + "\nnot json\n" + ok3 + "\n", "\nL (last 5 of 3):\n  [t1] success - calendly_users_1.csv (120 bytes, 57 users)\n"},
      // A blank line among the newest five ends it too, and counts.
      {ok3 + "\n\n" + ok3 + "\n", "\nL (last 5 of 3):\n  [t1] success - calendly_users_1.csv (120 bytes, 57 users)\n"},
      {R"({"timestamp": "t", "status": "success", "csv_path": 5})", "\nL (last 5 of 1):\n"},
      {R"([1, 2])", "\nL (last 5 of 1):\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.value_or("(missing)"));
    // The file of the previous case has to go first, or the case without a file would read it.
    fs::remove(log);
    if (c.text) write_text(log, *c.text);
    EXPECT_EQ(capture_stdout([&] { _print_export_log(log, "L"); }).out, c.out);
  }
  // Seven entries: the newest five, oldest first.
  std::string seven;
  // The number is spliced between two raw string pieces, giving t1 to t7. The newest five are t3
  // to t7, printed in file order.
  for (int i = 1; i <= 7; ++i) seven += R"({"timestamp": "t)" + std::to_string(i) + R"(", "status": "failed", "error": "e"})" "\n";
  write_text(log, seven);
  EXPECT_EQ(capture_stdout([&] { _print_export_log(log, "L"); }).out,
            "\nL (last 5 of 7):\n  [t3] failed - e\n  [t4] failed - e\n  [t5] failed - e\n  [t6] failed - e\n  [t7] failed - e\n");
}

TEST_F(Status, ExportLogsAndUploadAuditInTheReport) {
  write_text(exporters::export_log_path("linear"),
             R"({"timestamp": "t0", "status": "success", "csv_path": "/x/linear_users_0.csv", "csv_size_bytes": 10})" "\n");
  std::string audit;
  // Odd numbers are Linear uploads that succeeded, even ones Figma failures without an error text.
  // Of the 12 entries the last five are a8 to a12, so the list starts and ends with a failure.
  for (int i = 1; i <= 12; ++i) {
    if (i % 2)
      audit += R"({"timestamp": "a)" + std::to_string(i) + R"(", "app": "linear", "status": "success", "csv_uploaded": "/x/linear_users_)" +
               std::to_string(i) + R"(.csv"})" "\n";
    else
      audit += R"({"timestamp": "a)" + std::to_string(i) + R"(", "app": "figma", "status": "failed"})" "\n";
  }
  write_text(AUDIT_LOG_PATH(), audit);
  // The export logs come before the upload audit, and both come before the daemon state.
  EXPECT_EQ(sections_of(run_status()),
            "\nLinear export log (last 5 of 1):\n  [t0] success - linear_users_0.csv (10 bytes)\n"
            "\nQuenlo upload audit (last 5 of 12):\n"
            "  [a8] figma failed - unknown error\n"
            "  [a9] linear success - uploaded linear_users_9.csv\n"
            "  [a10] figma failed - unknown error\n"
            "  [a11] linear success - uploaded linear_users_11.csv\n"
            "  [a12] figma failed - unknown error\n" +
                kNotRunning);
  // The fourth of the last five is not JSON: three lines, then the section ends.
  audit = "";
  // Entry 4 is the broken line, so b5 after it is valid but must not be printed, although the
  // heading still counts all five lines.
  for (int i = 1; i <= 5; ++i)
    audit += i == 4 ? std::string("garbage\n") : R"({"timestamp": "b)" + std::to_string(i) + R"(", "app": "imagn", "status": "failed", "error": "E"})" "\n";
  write_text(AUDIT_LOG_PATH(), audit);
  const std::string out = sections_of(run_status());
  // The expected text runs on to "Daemon", which proves that nothing follows b3 in this section.
  EXPECT_NE(out.find("\nQuenlo upload audit (last 5 of 5):\n  [b1] imagn failed - E\n  [b2] imagn failed - E\n  [b3] imagn failed - E\n\nDaemon"),
            std::string::npos) << out;
}

TEST_F(Status, RecentCsvsNewestFirstByPattern) {
  const fs::path dir = exporters::download_dir("chatgpt");
  // The times are set by hand because files written in quick succession may get the same one.
  // Starting an hour back keeps all of them in the past.
  const auto base = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (int i = 1; i <= 7; ++i) {
    const fs::path f = dir / ("chatgpt_users_" + std::to_string(i) + ".csv");
    // File i holds i bytes, so the size printed beside a name shows that both belong to the same
    // file.
    write_text(f, std::string(static_cast<std::size_t>(i), 'x'));
    // This has to follow the write, which would otherwise set the time to now.
    fs::last_write_time(f, base + std::chrono::seconds(i));
  }
  // Another app's pattern in the same folder, and other names, are not counted.
  write_text(dir / "chatgpt_enterprise_users_1.csv", "e");
  // The right name with another extension must not be counted, so the heading below stays at 7.
  write_text(dir / "chatgpt_users_1.txt", "t");
  write_text(exporters::download_dir("figma") / "figma_members_1.csv", "abc");
  // The heading counts all seven matching files, but only the newest five are listed, from 7 down
  // to 3.
  EXPECT_EQ(sections_of(run_status()),
            "\nRecent ChatGPT CSVs (7):\n  chatgpt_users_7.csv (7 bytes)\n  chatgpt_users_6.csv (6 bytes)\n"
            "  chatgpt_users_5.csv (5 bytes)\n  chatgpt_users_4.csv (4 bytes)\n  chatgpt_users_3.csv (3 bytes)\n"
            "\nRecent Figma CSVs (1):\n  figma_members_1.csv (3 bytes)\n" +
                kNotRunning);
  // A dangling entry (a CSV removed between listing and examining) is skipped.
  fs::create_symlink(dir / "gone.csv", exporters::download_dir("linear") / "linear_users_gone.csv");
  // The dangling link is the only Linear entry, so the whole section is left out, not printed with
  // a count of 0.
  EXPECT_EQ(sections_of(run_status()).find("Linear CSVs"), std::string::npos);
}

TEST_F(Status, DaemonStateFromThePidFile) {
  // This gets a process id that belonged to a real process which has ended. The child must be
  // waited for, because an unreaped one keeps its id and would still look alive. It leaves through
  // _exit so that it does not run the exit handlers or flush the output buffers copied from the
  // test.
  const pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  const std::string self = std::to_string(::getpid());
  // Blanks around the number are accepted. Zero and negative values are refused even when the
  // digits name a live process, since kill() takes them as process groups. The last two values do
  // not fit a 32-bit and a 64-bit integer and must count as invalid, not wrap to some other id.
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {std::nullopt, kNotRunning},
      {" " + self + "\n", "\nDaemon: running (pid " + self + ")\n"},
      {std::to_string(dead) + "\n", "\nDaemon: stale PID file (pid " + std::to_string(dead) + " not running)\n"},
      {"abc\n", "\nDaemon: invalid PID file\n"},
      {"", "\nDaemon: invalid PID file\n"},
      {"0\n", "\nDaemon: invalid PID file\n"},
      {"-1\n", "\nDaemon: invalid PID file\n"},
      {"-" + self + "\n", "\nDaemon: invalid PID file\n"},
      {"99999999999\n", "\nDaemon: invalid PID file\n"},
      {"123456789012345678901234567890\n", "\nDaemon: invalid PID file\n"},
  };
  for (const auto& [content, want] : cases) {
    SCOPED_TRACE(content.value_or("(no file)"));
    // Removing the file first lets the case without content see a missing file, which is reported
    // differently from an empty one.
    fs::remove(PID_FILE_PATH());
    if (content) write_text(PID_FILE_PATH(), *content);
    EXPECT_EQ(sections_of(run_status()), want);
    if (content) {
      // A stale or invalid file is only reported; status must leave its content alone.
      EXPECT_EQ(slurp(PID_FILE_PATH()), *content);  // never rewritten
    }
  }
}

}  // namespace
