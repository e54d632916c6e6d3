// The CSV upload on real headless Chromium against the web-app fixture.
// The clock runs 50 times faster than real time: fixed pauses and the waits
// that run out cost little, while the page's own timers still get to run.
#include <cstdlib>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/config.h"
#include "support/fixture_server.h"
#include "support/webapp_fixture.h"
#include "sync/quenlo_upload.h"

namespace quenlo::upload {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::FileInput;
using testing::RowStyle;
using testing::WebappConnection;
using testing::WebappOptions;

// Bytes a careless attachment would change: CRLF, quotes, UTF-8, no final newline.
const std::string kCsv =
    "email,name,role\r\n\"ann@example.com\",\"Ann \"\"A\"\" O'Neil\",admin\r\nb\xc3\xb8rge@example.com,B\xc3\xb8rge,member";

// The fixture gives a test its own browser manager on the fast clock, its own web-app fixture and
// a CSV file in a temporary directory. A test normally shapes the page with set_options, runs
// upload, and then compares three things: the returned JSON, the printed text in output_, and what
// the web app recorded in webapp_->uploads().
class UploadTest : public testing::BrowserTest {
 protected:
  // The base SetUp has to run first, because server() is used right after it. The app URL and the
  // workspace id are process-wide, so they are set again for each test; that also undoes the empty
  // id left behind by WithoutAWorkspaceIdNothingIsOpened.
  void SetUp() override {
    BrowserTest::SetUp();
    browser_ = std::make_unique<browser::BrowserManager>(fast_clock_);
    webapp_ = testing::install_webapp_fixture(server());
    ::setenv("QUENLO_SYNC_APP_URL", server().base_url().c_str(), 1);
    config::cfg().WORKSPACE_ID = "ws-42";
    csv_path_ = (dir_.path() / "calendly_users.csv").string();
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before an upload reads it. Binary mode keeps the \r\n pairs as written.
    std::ofstream(csv_path_, std::ios::binary) << kCsv;
  }

  // Starts from default options on every call, so a change made by an earlier call is not carried
  // into the next one.
  void set_options(const std::function<void(WebappOptions&)>& change) {
    WebappOptions o;
    change(o);
    webapp_->set_options(o);
  }

  // Captures stdout around the call and leaves the text in output_, replacing that of the previous
  // upload. Assertions can stream output_ as their message because gtest evaluates it after the
  // comparison, when upload has already filled it.
  nlohmann::json upload(const std::string& app_name) {
    ::testing::internal::CaptureStdout();
    nlohmann::json result = upload_csv_to_quenlo(driver(), csv_path_, app_name);
    output_ = ::testing::internal::GetCapturedStdout();
    return result;
  }

  // The whole object is compared, so an additional key in the result fails the test as well as a
  // different error text.
  static nlohmann::json failed(const std::string& error) { return {{"status", "failed"}, {"error", error}}; }

  // The factor is real time per unit of clock time: 1 / 50 = 0.02, so a pause of 5 seconds costs
  // about 0.1.
  FakeClock fast_clock_{0.02};
  testing::TempDir dir_;
  std::unique_ptr<testing::WebappFixture> webapp_;
  std::string csv_path_;
  std::string output_;
};

TEST_F(UploadTest, UploadsTheExactBytesToTheNamedConnection) {
  EXPECT_EQ(upload("Figma Professional"), nlohmann::json({{"status", "connected"}})) << output_;
  const auto uploads = webapp_->uploads();
  // ASSERT rather than EXPECT, since uploads[0] below would read past the end of an empty list.
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].connection_name, "Figma Professional");
  EXPECT_EQ(uploads[0].connection_id, "figma-professional");
  EXPECT_EQ(uploads[0].file_name, "calendly_users.csv");
  EXPECT_EQ(uploads[0].bytes, kCsv);
  EXPECT_TRUE(uploads[0].saved);
  EXPECT_THAT(output_, HasSubstr("\n=== Quenlo: Uploading CSV for Figma Professional ===\n"
                                 "  Opening " + server().base_url() + "/ws-42/connections...\n"));
  EXPECT_THAT(output_, HasSubstr("  CSV file attached via file input\n"));
  EXPECT_THAT(output_, HasSubstr("  Status: Connected\n"));
  EXPECT_THAT(driver().current_url(), HasSubstr("/ws-42/connections/figma-professional"));
}

TEST_F(UploadTest, WithoutAWorkspaceIdNothingIsOpened) {
  config::cfg().WORKSPACE_ID = "";
  // Taken before the call so that the last check can show that the browser did not navigate.
  const std::string before = driver().current_url();
  EXPECT_EQ(upload("Calendly"), failed("QUENLO_WORKSPACE_ID not set"));
  EXPECT_THAT(output_, HasSubstr("  x QUENLO_WORKSPACE_ID not set\n"));
  EXPECT_EQ(driver().current_url(), before);
}

TEST_F(UploadTest, ARedirectToAnotherOriginIsAnExpiredSession) {
  // The sign-in page is on another origin than base_url(), and that difference is what the upload
  // has to notice after opening the connections page.
  set_options([&](WebappOptions& o) { o.redirect_to = webapp_->login_url(); });
  EXPECT_EQ(upload("Calendly"), failed("Not on Quenlo \u2013 session may have expired"));
  EXPECT_THAT(output_, HasSubstr("  x Not on Quenlo (at " + webapp_->login_url() +
                                 "). Session may have expired.\n  Run 'quenlo-sync setup' to re-authenticate.\n"));
  EXPECT_TRUE(webapp_->uploads().empty());
}

TEST_F(UploadTest, AMissingConnectionIsReportedByItsName) {
  // The list holds a longer name that contains the wanted one. A substring match would open
  // "ChatGPT Enterprise" and upload there instead of failing.
  set_options([](WebappOptions& o) { o.connections = {{"Calendly"}, {"ChatGPT Enterprise"}}; });
  EXPECT_EQ(upload("ChatGPT"), failed("Could not find ChatGPT in connections list"));
  EXPECT_THAT(output_, HasSubstr("  x Could not find ChatGPT in connections list\n"));
  EXPECT_TRUE(webapp_->uploads().empty());
}

// "ChatGPT" is inside "ChatGPT Enterprise": each lands on its own row, in
// either order and whatever the rows are made of.
TEST_F(UploadTest, LookAlikeNamesLandOnTheirOwnConnection) {
  const std::vector<WebappConnection> orders[] = {
      {{"ChatGPT"}, {"ChatGPT Enterprise"}},
      {{"ChatGPT Enterprise"}, {"ChatGPT"}},
  };
  // Three styles, two orders and two names give 12 uploads through one browser and one fixture.
  for (RowStyle style : {RowStyle::Links, RowStyle::Cards, RowStyle::Table}) {
    for (const auto& order : orders) {
      for (const std::string name : {"ChatGPT", "ChatGPT Enterprise"}) {
        // order[0] is the first row of the list, not necessarily the row before the target. The
        // trace names the failing combination, as the assertions below look the same in all of
        // them.
        SCOPED_TRACE(name + " after " + order[0].name + ", style " + std::to_string(static_cast<int>(style)));
        set_options([&](WebappOptions& o) {
          o.connections = order;
          o.row_style = style;
        });
        // The fixture lives through the whole loop, so without this the second round would find
        // two uploads and fail the size check.
        webapp_->clear_uploads();
        EXPECT_EQ(upload(name)["status"], "connected") << output_;
        const auto uploads = webapp_->uploads();
        ASSERT_EQ(uploads.size(), 1u);
        EXPECT_EQ(uploads[0].connection_name, name);
      }
    }
  }
}

TEST_F(UploadTest, NoFileInputFailsWithoutUploading) {
  // The second initializer is the file_input field, and the rest of the connection keeps its
  // defaults.
  set_options([](WebappOptions& o) { o.connections = {{"Linear", FileInput::Missing}}; });
  EXPECT_EQ(upload("Linear"), failed("Could not upload CSV file"));
  EXPECT_THAT(output_, HasSubstr("  x Could not upload CSV file\n"));
  EXPECT_THAT(output_, Not(HasSubstr("Save clicked")));
  EXPECT_TRUE(webapp_->uploads().empty());
}

TEST_F(UploadTest, AFileInputFoundLateIsUsedOnTheSecondTry) {
  set_options([](WebappOptions& o) { o.connections = {{"Linear", FileInput::Late}}; });
  EXPECT_EQ(upload("Linear"), nlohmann::json({{"status", "connected"}})) << output_;
  // The "(JS-found)" suffix tells this path from the direct one, whose line ends right after "file
  // input".
  EXPECT_THAT(output_, HasSubstr("  CSV file attached via file input (JS-found)\n"));
  const auto uploads = webapp_->uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].bytes, kCsv);
}

TEST_F(UploadTest, NoSaveButtonFailsAfterTheUploadPoll) {
  set_options([](WebappOptions& o) {
    WebappConnection c{"Imagn"};
    c.save_button = false;
    o.connections = {c};
  });
  EXPECT_EQ(upload("Imagn"), failed("Could not find Save button after upload"));
  EXPECT_THAT(output_, HasSubstr("  x Could not find Save button\n"));
  const auto uploads = webapp_->uploads();
  // The page has already received the file when the missing button is noticed, so one upload is
  // recorded although the call fails; its saved flag stays false.
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_FALSE(uploads[0].saved);
}

// The page ends on "Not Connected": that is no success.
TEST_F(UploadTest, NeverConnectedTimesOutAfterThirtyPolls) {
  set_options([](WebappOptions& o) {
    WebappConnection c{"Parse.ly"};
    c.connects = false;
    o.connections = {c};
  });
  // Measured as a difference, so that sleeps made before the upload do not count.
  const auto before = fast_clock_.slept();
  EXPECT_EQ(upload("Parse.ly"), failed("Timed out waiting for Connected status after upload"));
  EXPECT_THAT(output_, HasSubstr("  ... waiting for status update (attempt 30)\n  ! Timed out waiting for Connected status\n"));
  // 150 over 30 polls is an average of 5 per poll. The lower bound leaves room for the other
  // pauses of the upload.
  EXPECT_GE((fast_clock_.slept() - before).count(), 150.0);
  ASSERT_EQ(webapp_->uploads().size(), 1u);
  EXPECT_TRUE(webapp_->uploads()[0].saved);
}

TEST_F(UploadTest, AnAppNameWithBothQuotesIsMatchedLiterally) {
  const std::string name = "Bob's \"Tools\"";
  // A name with both kinds of quotes cannot simply be wrapped in either kind when an element is
  // looked up. The neighbours "Bob" and "Tools" are pieces of the name, so a partial match would
  // show up as the wrong connection_name.
  set_options([&](WebappOptions& o) { o.connections = {{"Bob"}, {name}, {"Tools"}}; });
  EXPECT_EQ(upload(name), nlohmann::json({{"status", "connected"}})) << output_;
  const auto uploads = webapp_->uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].connection_name, name);
  EXPECT_EQ(uploads[0].bytes, kCsv);
}

}  // namespace
}  // namespace quenlo::upload
