// The per-app sync in-process, on a headless browser and the web-app
// fixture: a clean-up failure after a confirmed upload, and an export
// failure's records.
#include "sync_tool/run/run.h"  // first: it brings Asio in before any standard header

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/config.h"
#include "common/test_util.h"
#include "support/fixture_server.h"
#include "support/standins/standins.h"
#include "support/webapp_fixture.h"
#include "sync_tool/core/registry.h"
#include "sync_tool/run/sync_run_support.h"

namespace quenlo::sync_tool {
namespace {

namespace fs = std::filesystem;
using quenlo::testing::EnvVar;

class SyncAppTest : public quenlo::testing::BrowserTest {
 protected:
  void SetUp() override {
    BrowserTest::SetUp();
    quenlo::testing::install_standins(home_->path() / "bin", {"notify-send"});
    path_.emplace("PATH", (home_->path() / "bin").string() + ":/usr/bin:/bin");
    record_.emplace("QUENLO_STANDIN_RECORD", (home_->path() / "calls.jsonl").string());
    os_.emplace("QUENLO_SYNC_OS_NAME", "Linux");
    app_url_.emplace("QUENLO_SYNC_APP_URL", server().base_url());
    config::cfg().WORKSPACE_ID = "ws-1";
    config::ensure_dirs();
  }
  std::vector<nlohmann::json> notes() {
    return quenlo::testing::read_standin_records(home_->path() / "calls.jsonl");
  }
  std::optional<EnvVar> path_, record_, os_, app_url_;
};

TEST_F(SyncAppTest, ACleanUpFailureAfterAConfirmedUploadIsAWarningAndTheAppCountsAsSynced) {
  quenlo::testing::WebappOptions options;
  options.upload_ms = 50;
  options.sync_ms = 100;
  auto webapp = quenlo::testing::install_webapp_fixture(server(), options);
  const fs::path csv = home_->path() / "linear_users_1.csv";
  std::ofstream(csv) << "email,name\na@example.com,A\n";
  auto export_fn = [&](browser::WebDriver&) { return csv.string(); };
  auto cleanup_fn = [] { throw std::runtime_error("Permission denied"); };

  ::testing::internal::CaptureStdout();
  const bool ok = _sync_app("Linear", export_fn, cleanup_fn, "2026-01-01T00:00:00+00:00", driver());
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(ok) << out;
  EXPECT_NE(out.find("\n  ! Could not remove old Linear CSV files: Permission denied\n"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("\nLinear sync completed successfully\n")) << out;
  ASSERT_EQ(webapp->uploads().size(), 1u);
  EXPECT_EQ(webapp->uploads()[0].connection_name, "Linear");

  const auto sync_lines = quenlo::testing::file_lines(SYNC_LOG_PATH());
  const auto audit_lines = quenlo::testing::file_lines(AUDIT_LOG_PATH());
  ASSERT_EQ(sync_lines.size(), 1u);
  ASSERT_EQ(audit_lines.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(sync_lines[0])["status"], "success");
  EXPECT_EQ(nlohmann::json::parse(audit_lines[0])["app"], "linear");
  ASSERT_EQ(notes().size(), 1u);
  EXPECT_EQ(notes()[0]["argv"][0], "Quenlo sync complete: Linear");
  EXPECT_EQ(fs::status(csv).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(SyncAppTest, AnExportFailureWritesBothFailureRecordsAndNothingElse) {
  auto export_fn = [](browser::WebDriver&) { return std::string(); };
  bool cleaned = false;
  auto cleanup_fn = [&] { cleaned = true; };
  const std::string started = "2026-01-01T00:00:00.500000+00:00";
  for (bool notify : {true, false}) {
    SCOPED_TRACE(notify);
    fs::remove(SYNC_LOG_PATH());
    fs::remove(AUDIT_LOG_PATH());
    fs::remove(home_->path() / "calls.jsonl");
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(_sync_app("Figma Professional", export_fn, cleanup_fn, started, driver(), notify));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    const auto s = quenlo::testing::file_lines(SYNC_LOG_PATH());
    const auto a = quenlo::testing::file_lines(AUDIT_LOG_PATH());
    ASSERT_EQ(s.size(), 1u);
    ASSERT_EQ(a.size(), 1u);
    const std::string ended = nlohmann::json::parse(s[0])["ended_at"];
    EXPECT_EQ(s[0], R"({"started_at": ")" + started + R"(", "ended_at": ")" + ended +
                        R"(", "status": "failed", "step": "figma professional_export", "app": "figma professional", )"
                        R"("error": "Failed to export CSV from Figma Professional"})");
    EXPECT_EQ(a[0], R"({"timestamp": ")" + ended +
                        R"(", "app": "figma", "status": "failed", "error": "Failed to export CSV from Figma Professional"})");
    EXPECT_EQ(notes().size(), notify ? 1u : 0u);
  }
  EXPECT_FALSE(cleaned);
}

}  // namespace
}  // namespace quenlo::sync_tool
