/*
 * Drives the per-app user export in a browser against loopback pages and checks what it leaves
 * behind: the returned path, the CSV file with its permissions, and the JSON line in the app's
 * export log. The fixture redirects the page addresses through environment variables before each
 * browser test, so export_users reads known tables. These tests count files and log records
 * exactly, so they depend on starting with empty folders and logs. A second group calls the
 * address, folder, clean-up and CSV helpers directly, without a browser.
 */
#include "sync_tool/exporters/exporters.h"

#include <gtest/gtest.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "common/test_util.h"
#include "support/fixture_server.h"
#include "sync_tool/exporters/csv.h"

namespace quenlo::sync_tool::exporters {
namespace {

namespace fs = std::filesystem;
using namespace quenlo::testing;

// Each key also names its fixture page, key + ".html", and must have a plan file. An app added
// here still needs its own row in the table of expected CSVs to have its export checked.
const std::vector<std::string> kKeys = {"calendly", "chatgpt", "chatgpt_enterprise", "figma",
                                        "imagn",    "linear",  "parsely"};

// `text` against `shape`, where '9' stands for any ASCII digit.
bool shaped(const std::string& text, const std::string& shape) {
  // With equal lengths, one index is valid in both strings, and a surplus or absent digit fails at
  // once: "T99" accepts "T07" but neither "T7" nor "T007".
  if (text.size() != shape.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (shape[i] == '9' ? !(text[i] >= '0' && text[i] <= '9') : text[i] != shape[i]) return false;
  }
  return true;
}

// Reads the log as one JSON value per line. The newline that ends the last record yields no extra
// entry, while a blank or broken line makes parse throw and so fails the test.
std::vector<nlohmann::json> log_records(const std::string& key) {
  std::vector<nlohmann::json> out;
  std::istringstream in(slurp(export_log_path(key)));
  for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
  return out;
}

// Page settings of every app pointed at the loopback fixtures.
class ExportersTest : public quenlo::testing::BrowserTest {
 protected:
  void SetUp() override {
    // The base goes first because the addresses below are built from server().
    BrowserTest::SetUp();
    for (const auto& key : kKeys)
      env_.push_back(std::make_unique<EnvVar>(page_url_env_key(key), server().url("/sync_apps/" + key + ".html")));
    env_.push_back(std::make_unique<EnvVar>("QUENLO_IMAGN_USERS_URL", server().url("/sync_apps/imagn.html")));
    // {team_id} stays in the address as a literal placeholder; the id itself comes from the
    // separate variable set below.
    env_.push_back(std::make_unique<EnvVar>("QUENLO_FIGMA_ADMIN_MEMBERS_URL",
                                            server().url("/sync_apps/figma.html?team={team_id}")));
    // The blanks around the id are deliberate: the figma export has to succeed with them, so the
    // value must be trimmed before it is checked for digits.
    env_.push_back(std::make_unique<EnvVar>(std::string(FIGMA_TEAM_ID_ENV_KEY), " 1234567 "));
  }
  void TearDown() override {
    // The overrides go before the base is torn down, in the reverse order of SetUp.
    env_.clear();
    BrowserTest::TearDown();
  }
  // Keeps the overrides alive for the whole test. Growth of the vector moves only the pointers,
  // not the EnvVar objects.
  std::vector<std::unique_ptr<EnvVar>> env_;
};

// The expected texts are compared byte for byte: CRLF after each row, quotes only around fields
// that hold a comma or a quote, and inner quotes doubled. Jon's empty last_active still leaves its
// trailing comma.
TEST_F(ExportersTest, EachAppsTableBecomesAPrivateCsvAndOneLogRecord) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"calendly",
       "email,name,role,status\r\n"
       "ann@example.com,Ann Archer,Owner,Active\r\n"
       "bob@example.com,\"Bob \"\"Bobby\"\" Baker\",Admin,Active\r\n"
       "cy@example.com,\"Cy, Jr.\",User,Pending\r\n"},
      {"chatgpt",
       "email,name,role,date_added\r\n"
       "dana@example.com,Dana Dee,Owner,2024-01-05\r\n"
       "eli@example.com,Eli Eng,Member,2024-03-17\r\n"},
      {"chatgpt_enterprise",
       "email,name,role,status\r\n"
       "fay@corp.example,Fay Fox,Admin,Active\r\n"
       "gus@corp.example,Gus Gale,Member,Invited\r\n"
       "hal@corp.example,Hal Hu,Member,Active\r\n"},
      {"figma",
       "email,name,seat,last_active\r\n"
       "ida@example.com,Ida Ito,Full,2 days ago\r\n"
       "jon@example.com,Jon Jay,Viewer,\r\n"},
      {"imagn",
       "email,name,role\r\n"
       "kim@news.example,Kim Kane,Administrator\r\n"
       "lou@news.example,Lou Lam,Editor\r\n"},
      // Five members over three pages.
      {"linear",
       "email,name,role,status\r\n"
       "oda@example.com,Oda Orr,Admin,Active\r\n"
       "pia@example.com,Pia Poe,Member,Active\r\n"
       "quin@example.com,Quin Qi,Member,Suspended\r\n"
       "ray@example.com,Ray Roe,Guest,Active\r\n"
       "sue@example.com,Sue Sun,Member,Active\r\n"},
      {"parsely",
       "email,name,role\r\n"
       "max@media.example,Max Moe,Admin\r\n"
       "ned@media.example,Ned Noe,Analyst\r\n"},
  };
  for (const auto& [key, csv] : cases) {
    SCOPED_TRACE(key);
    ::testing::internal::CaptureStdout();
    const std::string path = export_users(key, driver());
    // The capture has to end before the assertions: an early return would leave it open, and
    // GoogleTest allows only one stdout capture at a time.
    const std::string out = ::testing::internal::GetCapturedStdout();
    // An empty path means the export failed, so the checks below would have no file to look at;
    // the captured output gives the reason.
    ASSERT_FALSE(path.empty()) << out;
    const fs::path p = path;
    EXPECT_TRUE(p.is_absolute());
    EXPECT_EQ(p.parent_path(), fs::absolute(download_dir(key)));
    EXPECT_TRUE(shaped(p.filename().string(), csv_prefix(key) + "99999999T999999.999999Z.csv")) << p.filename();
    EXPECT_EQ(slurp(p), csv);
    EXPECT_EQ(mode_of(p), 0600u);
    EXPECT_EQ(mode_of(p.parent_path()), 0700u);
    EXPECT_EQ(list_dir(p.parent_path()), std::vector<std::string>{p.filename().string()});  // no temporary left

    const auto records = log_records(key);
    ASSERT_EQ(records.size(), 1u);
    const auto& r = records[0];
    // The exact set of keys is compared, so a field added to the record fails here too. On success
    // "error" must be present as null, not left out.
    std::vector<std::string> keys;
    for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys,
              (std::vector<std::string>{"csv_path", "csv_size_bytes", "error", "status", "timestamp", "user_count"}));
    EXPECT_EQ(r["status"], "success");
    EXPECT_EQ(r["csv_path"], path);
    EXPECT_EQ(r["csv_size_bytes"], csv.size());
    // Rows are counted by line feeds, less one for the header: calendly has 4, so 3 users. This
    // holds because no field in these tables contains a line break.
    EXPECT_EQ(r["user_count"], std::count(csv.begin(), csv.end(), '\n') - 1);
    EXPECT_TRUE(r["error"].is_null());
    const std::string ts = r["timestamp"];
    // The fraction may be absent, but when present it has six digits; the offset is UTC in both
    // forms.
    EXPECT_TRUE(shaped(ts, "9999-99-99T99:99:99.999999+00:00") || shaped(ts, "9999-99-99T99:99:99+00:00")) << ts;
  }
}

// A failed export is reported by an empty return value, a console line and a "failed" record, not
// by an exception.
TEST_F(ExportersTest, AFailedExportWritesNoCsvAndLogsWhy) {
  // A page without the app's table: the plan finds no rows.
  EnvVar wrong(page_url_env_key("calendly"), server().url("/sync_apps/parsely.html"));
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(export_users("calendly", driver()), "");
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("  x Calendly export failed: No users found on "), std::string::npos) << out;
  // The folder may be missing or empty. The existence test comes first so that list_dir is not
  // asked for a missing folder.
  EXPECT_TRUE(!fs::exists(download_dir("calendly")) || list_dir(download_dir("calendly")).empty());
  auto records = log_records("calendly");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["status"], "failed");
  EXPECT_EQ(records[0]["error"], "No users found on " + server().url("/sync_apps/parsely.html"));
  EXPECT_TRUE(records[0]["csv_path"].is_null());

  // Figma without a usable team id never opens a page.
  for (const std::optional<std::string>& id : {std::optional<std::string>(), std::optional<std::string>("  "),
                                               std::optional<std::string>("12/../admin")}) {
    // Hides the fixture's valid id for one pass of the loop; nullopt stands for an unset variable.
    EnvVar team(std::string(FIGMA_TEAM_ID_ENV_KEY), id);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(export_users("figma", driver()), "");
    ::testing::internal::GetCapturedStdout();
  }
  records = log_records("figma");
  // One record per attempt, appended in the order the ids were tried.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0]["error"], "QUENLO_FIGMA_TEAM_ID not set");
  EXPECT_EQ(records[1]["error"], "QUENLO_FIGMA_TEAM_ID not set");
  // The third id is set but not numeric. Put into the address as it stands, its "/../" would
  // change the path, so it is refused with a message of its own.
  EXPECT_EQ(records[2]["error"], "QUENLO_FIGMA_TEAM_ID must be a numeric team id");
}

TEST(ExporterValuesTest, PagesNamesAndFolders) {
  quenlo::testing::TempHome home;
  // Both variables are unset first, so that values from the machine running the test can't replace
  // the built-in addresses.
  EnvVar page("QUENLO_LINEAR_MEMBERS_URL", std::nullopt);
  EnvVar members("QUENLO_FIGMA_ADMIN_MEMBERS_URL", std::nullopt);
  EXPECT_EQ(page_url("linear"), "https://linear.app/settings/members");
  EXPECT_EQ(_figma_admin_members_page("42"), "https://www.figma.com/files/team/42/admin?tab=members");
  EXPECT_EQ(FIGMA_TEAM_ID_ENV_KEY, "QUENLO_FIGMA_TEAM_ID");
  // Overrides the unset variable from above. Locals are destroyed in reverse order, so this one is
  // undone first. The blanks must be trimmed from the result.
  EnvVar set("QUENLO_LINEAR_MEMBERS_URL", " http://127.0.0.1:9/m ");
  EXPECT_EQ(page_url("linear"), "http://127.0.0.1:9/m");
  EXPECT_EQ(csv_prefix("figma"), "figma_members_");
  EXPECT_EQ(csv_prefix("chatgpt_enterprise"), "chatgpt_enterprise_users_");
  EXPECT_EQ(download_dir("imagn"), config::cfg().DATA_SYNC_DIR / "imagn");
  EXPECT_EQ(export_log_path("imagn"), config::cfg().LOGS_DIR / "imagn_export.jsonl");
  // Keys are case-sensitive, and an unknown one throws instead of becoming a folder name.
  EXPECT_THROW(download_dir("Imagn"), std::out_of_range);
  for (const auto& key : kKeys) EXPECT_TRUE(fs::is_regular_file(plan_path(key))) << plan_path(key);
}

// Five files of the app's own pattern survive. Of days 1 to 8, the first three go and names[3] to
// names[7], days 4 to 8, stay.
TEST(ExporterValuesTest, CleanupKeepsTheNewestOfItsOwnPattern) {
  quenlo::testing::TempHome home;
  const fs::path dir = download_dir("chatgpt");
  fs::create_directories(dir);
  std::vector<std::string> names;
  for (int day = 1; day <= 8; ++day) {
    // One-digit days keep the names equally long, so their text order is also their date order.
    // The files are written in that order too, so name and file time agree on which is newest.
    names.push_back("chatgpt_users_2026010" + std::to_string(day) + "T000000.000000Z.csv");
    write_file(dir / names.back(), "x");
  }
  // Near misses that must survive: another app whose key starts with "chatgpt", an unrelated CSV,
  // and a file with the right prefix but the wrong ending.
  for (const char* other : {"chatgpt_enterprise_users_20250101T000000.000000Z.csv", "notes.csv", "chatgpt_users_.txt"})
    write_file(dir / other, "y");
  cleanup_old_csvs("chatgpt");
  EXPECT_EQ(list_dir(dir), (std::vector<std::string>{"chatgpt_enterprise_users_20250101T000000.000000Z.csv",
                                                     "chatgpt_users_.txt", names[3], names[4], names[5], names[6],
                                                     names[7], "notes.csv"}));
  cleanup_old_csvs("linear");  // no folder: nothing happens
}

// Columns appear in the order their keys are first met: email, name and admin from the first user,
// then seats from the second. This needs ordered_json, since plain json sorts its keys.
TEST(ExporterValuesTest, CsvQuotesOnlyWhereNeeded) {
  std::vector<nlohmann::ordered_json> users = {
      nlohmann::ordered_json{{"email", "a@x"}, {"name", "Line\nBreak"}, {"admin", true}},
      nlohmann::ordered_json{{"email", "b@x"}, {"seats", 3}, {"name", nullptr}},
  };
  // The second row follows the header, not its own key order. A null name and an absent admin both
  // become empty fields, and the line break inside a name forces quotes.
  EXPECT_EQ(users_csv(users),
            "email,name,admin,seats\r\n"
            "a@x,\"Line\nBreak\",true,\r\n"
            "b@x,,,3\r\n");
}

}  // namespace
}  // namespace quenlo::sync_tool::exporters
