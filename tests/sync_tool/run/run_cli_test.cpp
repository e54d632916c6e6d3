// The quenlo-sync program without a browser: the entry's table, the cycle
// when the network is unavailable, the overdue decision on crafted audit
// logs, the single-run lock under 20 simultaneous runs, and the daemon's
// signals.
#include <signal.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_tool/agent_test_util.h"
#include "support/fixture_server.h"
#include "support/standins/standins.h"
#include "sync_tool/run/sync_run_support.h"

namespace quenlo::testing {
namespace {

namespace fs = std::filesystem;

// The list exactly as the error messages print it, so order and separators count.
const std::string kKeys = "calendly, chatgpt, chatgpt_enterprise, figma, imagn, linear, parsely";

// Each test starts the real program as a child process with a temporary home. Tests change vars to
// alter the child's environment, and then judge it by exit status, output and the files under
// .quenlo.
class SyncCliTest : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path home = tmp.path() / "home";
  fs::path bin = install_standins(tmp.path() / "bin", {"notify-send", "chromedriver"});
  fs::path calls = tmp.path() / "calls.jsonl";
  fs::path quenlo = home / ".quenlo";
  fs::path audit = quenlo / "logs" / "data-sync-audit.jsonl";
  fs::path sync_log = quenlo / "logs" / "data-sync.log";
  std::map<std::string, std::string> vars;

  void SetUp() override {
    // Only the home itself is made. .quenlo is left to the program, so tests can check that a
    // refused command created nothing.
    fs::create_directories(home);
    // By default the network probe meets a closed local port, so cycles fail without outside
    // access. The intervals are 4 hours between syncs and 1 hour after a failure.
    vars = {{"QUENLO_WORKSPACE_ID", "ws-1"},
            {"QUENLO_SYNC_APPS", "calendly,linear"},
            {"QUENLO_NETWORK_PROBE_HOST", "127.0.0.1"},
            {"QUENLO_NETWORK_PROBE_PORT", std::to_string(closed_port())},
            {"QUENLO_SYNC_INTERVAL_SECONDS", "14400"},
            {"QUENLO_SYNC_RETRY_INTERVAL_SECONDS", "3600"},
            // Any browser start would run (and record) the stand-in.
            {"QUENLO_CHROMEDRIVER", (bin / "chromedriver").string()},
            {"QUENLO_STANDIN_RECORD", calls.string()},
            {"PATH", bin.string() + ":/usr/bin:/bin"}};
  }
  // Built anew from vars on each call: a change affects children started afterwards, not those
  // already running.
  std::vector<std::string> env() const { return child_env(home, vars); }
  std::vector<std::string> argv(const std::vector<std::string>& words) const {
    std::vector<std::string> a{sync_binary().string()};
    a.insert(a.end(), words.begin(), words.end());
    return a;
  }
  std::pair<int, std::string> run(const std::vector<std::string>& words) { return run_child(argv(words), env()); }
  // Opening the stream truncates the file, so each call replaces the whole log instead of adding
  // to it.
  void write_audit(const std::vector<std::string>& lines) {
    fs::create_directories(audit.parent_path());
    std::ofstream out(audit);
    for (const auto& l : lines) out << l << "\n";
  }
  // An audit line for a success `ago` seconds in the past, which lets a test choose how overdue an
  // app is.
  static std::string success(const std::string& app, double ago) {
    return R"({"timestamp": ")" + iso_ago(ago) + R"(", "app": ")" + app +
           R"(", "status": "success", "csv_uploaded": "/x.csv"})";
  }
};

// "2026-01-02T03:04:05.123456+00:00", the fraction optional.
bool is_utc_time(const std::string& t) {
  // 'd' stands for a digit. After these 19 characters comes either "+00:00" or a 13-character tail
  // such as ".123456+00:00": the point, six digits and the offset.
  const std::string pattern = "dddd-dd-ddTdd:dd:dd";
  const std::string tail = t.size() > pattern.size() ? t.substr(pattern.size()) : "";
  if (t.size() < pattern.size() || (tail != "+00:00" && !(tail.size() == 13 && tail[0] == '.' && tail.ends_with("+00:00"))))
    return false;
  // The length test above guarantees that t has a character for each position of the pattern.
  for (size_t i = 0; i < pattern.size(); ++i)
    if (pattern[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(t[i])) : t[i] != pattern[i]) return false;
  return true;
}

// Command words are case-sensitive, so RUN, ADD and LIST are refused. Surplus words after "apps
// list" are ignored, and --app takes a key such as figma, not a display name.
TEST_F(SyncCliTest, EntryAnswersUsageErrorsAndUnknownWordsItself) {
  struct Case {
    std::vector<std::string> words;
    int status;
    std::string out;
  };
  const std::string apps_usage = "Usage: quenlo-sync apps [list|add|remove] [app]\n";
  const std::vector<Case> cases = {
      {{"RUN"}, 1, "Unknown command: RUN\n"},
      {{"apps"}, 1, apps_usage},
      {{"apps", "ADD", "figma"}, 1, apps_usage},
      {{"apps", "LIST"}, 1, apps_usage},
      {{"apps", "remove"}, 1, "Usage: quenlo-sync apps remove <app>\n"},
      {{"apps", "list", "extra"}, 0, "calendly,linear\n"},
      {{"interval"}, 1, "Usage: quenlo-sync interval <seconds>\n"},
      {{"run", "--app"}, 1, "ERROR: --app requires a value. Available: " + kKeys + "\n"},
      {{"run", "--if-needed", "--app"}, 1, "ERROR: --app requires a value. Available: " + kKeys + "\n"},
      {{"run", "--app", "Figma Professional"}, 1, "ERROR: Unknown app 'Figma Professional'. Available: " + kKeys + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words.front() + (c.words.size() > 1 ? " " + c.words[1] : ""));
    const auto [status, out] = run(c.words);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(out, c.out);
  }
  // These answers come before any cycle starts, so neither the lock nor the audit log may appear.
  EXPECT_FALSE(fs::exists(quenlo / "data-sync.lock"));
  EXPECT_FALSE(fs::exists(audit));
}

TEST_F(SyncCliTest, BannerAndIntervalConversionErrors) {
  const auto [status, out] = run({});
  EXPECT_EQ(status, 0);
  EXPECT_EQ(count_occurrences(out, "\n"), 13);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(out.rfind("Quenlo Data Sync v0.1\nUsage:\n  quenlo-sync setup              One-time login", 0), 0u);
  EXPECT_NE(out.find("\n  quenlo-sync run --app calendly  Sync a single app (calendly, chatgpt, linear)\n"),
            std::string::npos);
  // "600.5" and "9x" begin with digits, so the whole word has to be a number, not just its
  // beginning. Each bad value gives one error line and saves no setting.
  for (const char* bad : {"abc", "600.5", "", "9x"}) {
    SCOPED_TRACE(bad);
    const auto [st, o] = run({"interval", bad});
    EXPECT_EQ(st, 1);
    EXPECT_EQ(o.rfind("ERROR: ", 0), 0u);
    EXPECT_EQ(count_occurrences(o, "\n"), 1);
  }
  EXPECT_FALSE(fs::exists(quenlo / "sync" / "sync.json"));
}

TEST_F(SyncCliTest, WithoutAWorkspaceNothingIsCreated) {
  // An empty value counts as not set.
  vars["QUENLO_WORKSPACE_ID"] = "";
  for (auto words : {std::vector<std::string>{"run"}, {"run", "--if-needed"}, {"daemon"}}) {
    SCOPED_TRACE(words.back());
    const auto [status, out] = run(words);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(out, "ERROR: QUENLO_WORKSPACE_ID not set. Run 'quenlo-sync setup'.\n");
  }
  // The check comes before any set-up work: no sync folder is made, and the daemon leaves no pid
  // file that would block a later start.
  EXPECT_FALSE(fs::exists(quenlo / "sync"));
  EXPECT_FALSE(fs::exists(quenlo / "data-sync-daemon.pid"));
}

TEST_F(SyncCliTest, UnreachableNetworkRecordsEveryAppOnceAndOpensNoBrowser) {
  const auto [status, out] = run({"run"});
  EXPECT_EQ(status, 1);
  EXPECT_EQ(out, "Network is not available — sync skipped.\n");
  const auto lines = file_lines(audit);
  ASSERT_EQ(lines.size(), 2u);
  // The time is taken from the first record and put into both expected lines, so the two apps must
  // share one timestamp.
  const std::string t = nlohmann::json::parse(lines[0])["timestamp"];
  EXPECT_TRUE(is_utc_time(t)) << t;
  // Compared as text, not as parsed JSON, so key order and the blanks after colons and commas are
  // fixed as well.
  EXPECT_EQ(lines[0], R"({"timestamp": ")" + t + R"(", "app": "calendly", "status": "failed", "error": "Network unavailable"})");
  EXPECT_EQ(lines[1], R"({"timestamp": ")" + t + R"(", "app": "linear", "status": "failed", "error": "Network unavailable"})");
  // A cycle stopped at the network check writes only to the audit log, not to the sync log.
  EXPECT_FALSE(fs::exists(sync_log));
  EXPECT_TRUE(read_standin_records(calls).empty());  // no chromedriver, no notification
  EXPECT_FALSE(fs::exists(quenlo / "data-sync.lock"));
}

TEST_F(SyncCliTest, OverdueRunDecidesFromTheAuditLog) {
  // Both apps succeeded a little over two hours ago: nothing is due.
  write_audit({success("linear", 7200 + 30), "not json", success("calendly", 7200 + 40)});
  {
    // The line that is not JSON must be skipped without hiding the successes on either side of it.
    const auto [status, out] = run({"run", "--if-needed"});
    EXPECT_EQ(status, 0);
    // The age is the oldest success's, in whole seconds at the time of the run.
    const std::string head = "Sync not needed — oldest per-app success was ";
    const std::string tail = "s (2h) ago (interval: 14400s (4h)).\n";
    ASSERT_EQ(out.rfind(head, 0), 0u) << out;
    ASSERT_TRUE(out.ends_with(tail)) << out;
    // Cuts out the digits between the fixed head and tail, since the exact age depends on how
    // quickly the program started.
    const long long age = std::stoll(out.substr(head.size(), out.size() - head.size() - tail.size()));
    // The lower bound shows that the oldest success is reported: calendly's is at least 7240
    // seconds old, while linear's starts at 7230. The upper bound allows a minute for the run.
    EXPECT_GE(age, 7240);
    EXPECT_LT(age, 7300);
  }
  // linear's success is five hours old: only linear runs.
  write_audit({success("linear", 5 * 3600), success("calendly", 3600)});
  {
    // linear's age of 18000 seconds is past the 14400 interval; calendly's 3600 is not.
    const auto [status, out] = run({"run", "--if-needed"});
    EXPECT_EQ(status, 1);  // its cycle finds no network
    EXPECT_EQ(out,
              "Sync is overdue for: linear — running now.\n\nRunning sync for overdue app: linear\n"
              "Network is not available — sync skipped.\n");
    const auto lines = file_lines(audit);
    // The two crafted lines plus one new record: calendly must not be recorded, as it was not due.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[2].find(R"("app": "linear", "status": "failed", "error": "Network unavailable")"), std::string::npos);
  }
  // No audit log: every configured app, each in a cycle of its own; a bad
  // --app value is reported by its cycle.
  fs::remove(audit);
  {
    const auto [status, out] = run({"run", "--if-needed"});
    EXPECT_EQ(status, 1);
    EXPECT_EQ(out.rfind("Sync is overdue for: calendly, linear — running now.\n", 0), 0u);
    // One network message per app, because each overdue app runs in its own cycle. Each cycle
    // records just its app, which makes two audit lines in total.
    EXPECT_EQ(count_occurrences(out, "Network is not available"), 2);
    EXPECT_EQ(file_lines(audit).size(), 2u);
  }
  {
    // --app takes the next word as its value even when it looks like an option, and the same word
    // still switches on the overdue check. Without any success on record, the odd name counts as
    // overdue.
    const auto [status, out] = run({"run", "--app", "--if-needed"});
    EXPECT_EQ(status, 1);
    EXPECT_EQ(out, "Sync is overdue for: --if-needed — running now.\n\nRunning sync for overdue app: --if-needed\n"
                   "ERROR: Unknown app '--if-needed'. Available: " + kKeys + "\n");
  }
}

TEST_F(SyncCliTest, TwentySimultaneousRunsMakeExactlyOneCycle) {
  SilentListener silent;  // the winner's probe waits out its time-out, holding the lock
  vars["QUENLO_NETWORK_PROBE_PORT"] = std::to_string(silent.port());
  std::vector<std::unique_ptr<Child>> runs;
  // All twenty are started before any is waited for; otherwise they would run one after another
  // and never compete for the lock.
  for (int i = 0; i < 20; ++i) runs.push_back(std::make_unique<Child>(argv({"run"}), env()));
  int winners = 0;
  pid_t winner = -1;
  std::vector<std::string> skipped;
  for (auto& r : runs) {
    const auto status = r->wait(120);
    ASSERT_TRUE(status.has_value());
    if (r->output().find("Network is not available") != std::string::npos) {
      ++winners;
      // The skipped runs must name this pid, but some may be read before the winner is found.
      // Their outputs are therefore collected and compared after the loop.
      winner = r->pid();
      EXPECT_EQ(*status, 1);
    } else {
      EXPECT_EQ(*status, 0);  // a skipped cycle counts as success
      skipped.push_back(r->output());
    }
  }
  EXPECT_EQ(winners, 1);
  for (const auto& out : skipped)
    EXPECT_EQ(out, "Another sync is already running (pid " + std::to_string(winner) + "). Skipping this run.\n");
  // Two configured apps give two lines; a second cycle would have made four.
  EXPECT_EQ(file_lines(audit).size(), 2u);  // one cycle's records
  EXPECT_FALSE(fs::exists(quenlo / "data-sync.lock"));
}

TEST_F(SyncCliTest, DaemonStopsAtOnceWhenSignalledInItsSleepAndRefusesASecondOne) {
  Child daemon(argv({"daemon"}), env());
  // Waiting for this line makes sure the signal below arrives during the sleep and not in the
  // cycle.
  ASSERT_TRUE(daemon.wait_for_text("Sleeping 3600s (1h) until next sync...", 1, 120)) << daemon.output();
  const fs::path pid_file = quenlo / "data-sync-daemon.pid";
  ASSERT_TRUE(fs::exists(pid_file));
  // Kept to show that the refused second daemon neither rewrites nor removes the first one's pid
  // file.
  const std::string held = read_file(pid_file);
  EXPECT_EQ(held, std::to_string(daemon.pid()) + "\n");

  const auto [status, out] = run({"daemon"});
  EXPECT_EQ(status, 1);
  EXPECT_EQ(out, "ERROR: Daemon already running (pid " + std::to_string(daemon.pid()) + "). Remove " +
                     pid_file.string() + " to override.\n");
  EXPECT_EQ(read_file(pid_file), held);

  daemon.signal(SIGTERM);
  // The limit of 60 seconds is far below the 3600 second sleep, so exiting in time shows that the
  // signal cut the sleep short.
  EXPECT_EQ(daemon.wait(60), 0);
  // The whole output in order. Since the cycle failed, the sleep uses the retry interval of 1 hour
  // and not the regular 4 hours.
  EXPECT_EQ(daemon.output(),
            "Sync daemon started (interval: 14400s (4h), retry: 3600s (1h)). Press Ctrl+C to stop.\n"
            "\n-- sync cycle 1 --\n"
            "Network is not available — sync skipped.\n"
            "Sync failed — retrying in 3600s (1h) instead of 14400s (4h)\n"
            "Sleeping 3600s (1h) until next sync...\n"
            "\nReceived shutdown signal, stopping daemon...\n"
            "Daemon stopped.\n");
  EXPECT_FALSE(fs::exists(pid_file));
}

TEST_F(SyncCliTest, DaemonSignalledDuringACycleLetsItFinishThenStops) {
  // The listener keeps the probe of cycle 1 waiting, which leaves time to deliver both signals
  // while the cycle is still running.
  SilentListener silent;
  vars["QUENLO_NETWORK_PROBE_PORT"] = std::to_string(silent.port());
  Child daemon(argv({"daemon"}), env());
  ASSERT_TRUE(daemon.wait_for_text("-- sync cycle 1 --", 1, 60)) << daemon.output();
  // Two different signals, because a second one of the same kind can merge with one still pending,
  // and then only one notice would appear.
  daemon.signal(SIGINT);
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(60), 0);
  const std::string out = daemon.output();
  // Both notices come while the cycle still runs; its records are complete.
  const auto notice = out.find("Received shutdown signal");
  const auto cycle_end = out.find("Network is not available");
  ASSERT_NE(notice, std::string::npos) << out;
  ASSERT_NE(cycle_end, std::string::npos) << out;
  // The order in the output is the evidence: the notice appears before the cycle reports its
  // result, so the signal was handled without ending the cycle.
  EXPECT_LT(notice, cycle_end) << out;
  EXPECT_EQ(count_occurrences(out, "Received shutdown signal, stopping daemon..."), 2);
  EXPECT_EQ(count_occurrences(out, "-- sync cycle"), 1);
  // The sleep line is still printed after the cycle, but the stop request is already set, so the
  // daemon leaves without sleeping.
  EXPECT_NE(out.find("Sleeping 3600s (1h) until next sync...\nDaemon stopped.\n"), std::string::npos) << out;
  // Both apps are recorded although the signals came in mid-cycle, and the pid file and the lock
  // are gone as after a normal stop.
  EXPECT_EQ(file_lines(audit).size(), 2u);
  EXPECT_FALSE(fs::exists(quenlo / "data-sync-daemon.pid"));
  EXPECT_FALSE(fs::exists(quenlo / "data-sync.lock"));
}

}  // namespace
}  // namespace quenlo::testing
