// `quenlo-sync run` end to end: the real program under xvfb-run with its
// visible browser, two apps exported from their fixture pages and uploaded
// to the platform's web-app fixture, records checked byte for byte.
#include <cstdlib>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_tool/agent_test_util.h"
#include "support/fixture_server.h"
#include "support/standins/standins.h"
#include "support/webapp_fixture.h"
#include "sync_tool/run/sync_run_support.h"

namespace quenlo::testing {
namespace {

namespace fs = std::filesystem;

TEST(SyncRunEndToEnd, TwoAppsAreExportedUploadedRecordedAndNotified) {
  TempDir tmp;
  const fs::path home = tmp.path() / "home";
  fs::create_directories(home);
  const fs::path bin = install_standins(tmp.path() / "bin", {"notify-send"});
  const fs::path calls = tmp.path() / "calls.jsonl";
  FixtureServer server;
  WebappOptions options;
  options.upload_ms = 50;
  options.sync_ms = 100;
  auto webapp = install_webapp_fixture(server, options);

  const auto vars = fixture_cycle_env(server.base_url(), server.port(), "linear,calendly", bin, calls);

  // The exporters' page waits make a cycle take a while: a generous guard.
  Child run({"/usr/bin/xvfb-run", "-a", sync_binary().string(), "run"}, child_env(home, vars));
  const auto status = run.wait(400);
  const std::string out = run.output();
  ASSERT_EQ(status, 0) << out;

  // The cycle's own lines, in order.
  // Built by appending: g++ 12 -O3 raises a -Wrestrict false positive on
  // operator+ with these temporaries.
  const std::string rule(60, '=');
  std::string banner_head = "\n";
  banner_head.append(rule).append("\nData sync started at ");
  std::string banner_tail = " (all apps)\n";
  banner_tail.append(rule).append("\n");
  size_t at = 0;
  for (const std::string& line :
       {banner_head, banner_tail,
        std::string("Running Calendly, Linear in headed mode for stability.\n"),
        std::string("\nCalendly sync completed successfully\n"), std::string("\nLinear sync completed successfully\n"),
        std::string("\nSync cycle finished — 2/2 succeeded\n")}) {
    const size_t found = out.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing: " << line << "\nin:\n" << out;
    at = found + line.size();
  }

  // Sync log and audit log: one success each per app, registry order.
  const fs::path logs = home / ".quenlo" / "logs";
  const auto sync_lines = file_lines(logs / "data-sync.log");
  const auto audit_lines = file_lines(logs / "data-sync-audit.jsonl");
  ASSERT_EQ(sync_lines.size(), 2u);
  ASSERT_EQ(audit_lines.size(), 2u);
  const std::string started = nlohmann::json::parse(sync_lines[0])["started_at"];
  EXPECT_NE(out.find("Data sync started at " + started + " (all apps)"), std::string::npos);
  const std::vector<std::pair<std::string, std::string>> apps = {{"calendly", "Calendly"}, {"linear", "Linear"}};
  for (size_t i = 0; i < apps.size(); ++i) {
    const auto& [key, name] = apps[i];
    SCOPED_TRACE(key);
    const auto s3 = nlohmann::json::parse(sync_lines[i]);
    const std::string ended = s3["ended_at"];
    const std::string csv = s3["csv_path"];
    EXPECT_EQ(sync_lines[i], R"({"started_at": ")" + started + R"(", "ended_at": ")" + ended +
                                 R"(", "status": "success", "csv_path": ")" + csv + R"(", "app": ")" + key + R"("})");
    EXPECT_EQ(audit_lines[i], R"({"timestamp": ")" + ended + R"(", "app": ")" + key +
                                  R"(", "status": "success", "csv_uploaded": ")" + csv + R"("})");
    EXPECT_EQ(fs::status(csv).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    // The upload landed on the app's own connection with the exported bytes.
    int matched = 0;
    for (const auto& u : webapp->uploads()) {
      if (u.connection_name != name) continue;
      ++matched;
      EXPECT_EQ(u.bytes, read_file(csv));
      EXPECT_TRUE(u.saved);
    }
    EXPECT_EQ(matched, 1);
  }
  EXPECT_EQ(webapp->uploads().size(), 2u);

  // One success notification per app.
  const auto notes = read_standin_records(calls);
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0]["argv"], nlohmann::json({"Quenlo sync complete: Calendly", "Calendly data synced successfully."}));
  EXPECT_EQ(notes[1]["argv"], nlohmann::json({"Quenlo sync complete: Linear", "Linear data synced successfully."}));
  EXPECT_FALSE(fs::exists(home / ".quenlo" / "data-sync.lock"));
}

}  // namespace
}  // namespace quenlo::testing
