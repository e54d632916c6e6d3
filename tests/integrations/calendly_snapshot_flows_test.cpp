// The Calendly snapshot flows (change role, remove user) on real headless
// Chromium against the fixture console, with instant pauses.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/config.h"
#include "common/files.h"
#include "integrations/calendly/legacy_change_role.h"
#include "integrations/calendly/legacy_remove_user.h"
#include "support/fixture_server.h"

namespace {

using namespace quenlo;
using namespace quenlo::calendly::legacy;
namespace fs = std::filesystem;
using quenlo::testing::BrowserTest;

// Runs one flow to its end on an event loop of its own. The completion handler only stores the
// outcome; an exception is rethrown after io.run() has returned, so the test sees it as from a
// plain call. Without an error, out has been filled, which makes the final dereference valid.
ordered_json await_flow(asio::awaitable<ordered_json> flow) {
  asio::io_context io;
  std::optional<ordered_json> out;
  std::exception_ptr error;
  asio::co_spawn(io, std::move(flow), [&](std::exception_ptr e, ordered_json r) {
    error = e;
    if (!e) out = std::move(r);
  });
  io.run();
  if (error) std::rethrow_exception(error);
  return *out;
}

// Every UTC time text in `s` ("2026-01-02T03:04:05[.123456]+00:00") as "<ts>".
std::string masked(const std::string& s) {
  // In these patterns 'd' stands for any digit and every other character for itself. The shape
  // starts with the opening quote, so only a JSON string that begins with a time can match.
  const std::string shape = "\"dddd-dd-ddTdd:dd:dd";
  // Checks the remaining length first, so a pattern running past the end of the text is a mismatch
  // and not an out-of-range read.
  auto fits = [&](size_t at, const std::string& pattern) {
    if (at + pattern.size() > s.size()) return false;
    for (size_t k = 0; k < pattern.size(); ++k) {
      const char want = pattern[k], got = s[at + k];
      if (want == 'd' ? !std::isdigit(static_cast<unsigned char>(got)) : want != got) return false;
    }
    return true;
  };
  std::string out;
  for (size_t i = 0; i < s.size();) {
    if (fits(i, shape)) {
      size_t j = i + shape.size();
      // The fraction is optional but must have six digits; the dot and the digits make 7
      // characters.
      if (fits(j, ".dddddd")) j += 7;
      // The offset and closing quote are 7 characters too. For "2026-01-02T03:04:05.123456+00:00"
      // the match covers 20 + 7 + 7 = 34 characters, quotes included, and one "<ts>" takes their
      // place.
      if (fits(j, "+00:00\"")) {
        out += "\"<ts>\"";
        i = j + 7;
        continue;
      }
    }
    // Reached also when the start fits but the offset doesn't. Such a text is copied unchanged, so
    // a time in another form makes the comparison fail instead of being hidden.
    out += s[i++];
  }
  return out;
}

// Uses lstat(), so a symbolic link is judged by its own mode and not its target's. The -1 for a
// missing file can't equal any expected mode.
int mode_of(const fs::path& p) {
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// Compares the full 8-byte signature. A file shorter than that sets the stream's fail state and
// gives false.
bool is_png(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  char sig[8] = {};
  in.read(sig, 8);
  return in && std::string(sig, 8) == "\x89PNG\r\n\x1a\n";
}

class SnapshotFlowTest : public BrowserTest {
 protected:
  // Seeds the console's users and binds the page to its users URL.
  CalendlyAdminPage& console(const std::string& query = "") {
    // Only the first URL carries reset=1. The page object gets the URL without it, because a flow
    // that reloads the page through that URL would otherwise bring the old users back and undo its
    // own change before verifying it.
    const std::string extra = query.empty() ? "" : "&" + query;
    driver().get(server().url("/calendly/users.html?reset=1&instant=1" + extra));
    page_ = std::make_unique<CalendlyAdminPage>(driver(), server().url("/calendly/users.html?instant=1" + extra),
                                                clock());
    return *page_;
  }
  // console() has to be called first, since it creates the page_ used here. The task id becomes
  // the name of the artifact folder.
  ordered_json change(const std::string& email, const std::string& role, const std::string& task = "task-1",
                      bool ready = false) {
    return await_flow(change_calendly_role(*page_, email, role, task, ready));
  }
  ordered_json remove(const std::string& email, const std::string& task = "task-1", bool ready = false) {
    return await_flow(remove_calendly_user(*page_, email, task, ready));
  }
  // Local storage belongs to the page's origin, so the browser has to be on a console page. A key
  // that was never written reads as an empty array.
  nlohmann::json stored(const char* key) {
    return driver().execute_script("return JSON.parse(localStorage.getItem(arguments[0]) || '[]');",
                                   nlohmann::json::array({key}));
  }
  // email -> role as the console stores them.
  std::map<std::string, std::string> users() {
    // Keyed by address: two stored users with the same address would appear as one entry, with the
    // role of the later one.
    std::map<std::string, std::string> out;
    for (const auto& u : stored("console-fixture-users")) out[u["email"]] = u["role"];
    return out;
  }
  nlohmann::json decoy_clicks() { return stored("console-fixture-decoy-clicks"); }
  fs::path artifacts() const { return config::cfg().ARTIFACTS_DIR; }
  std::string audit_lines() {
    // An absent log reads as empty text, so a search for a status in it fails as an expectation
    // instead of throwing.
    return fs::exists(AUDIT_LOG_PATH()) ? read_text_file(AUDIT_LOG_PATH()) : std::string();
  }
  // "message" of each event of an audit document.
  static std::vector<std::string> messages(const fs::path& audit_file) {
    std::vector<std::string> out;
    const auto doc = nlohmann::ordered_json::parse(read_text_file(audit_file));
    for (const auto& e : doc["events"]) out.push_back(e["message"]);
    return out;
  }

  std::unique_ptr<CalendlyAdminPage> page_;
};

// Compares the result, the audit document and the log line as whole texts. This pins the order of
// the keys and the layout as well as the values, so adding a field or an event to the flow means
// changing the expected text here.
TEST_F(SnapshotFlowTest, ChangeRoleChangesTheUserAndWritesItsRecords) {
  console();
  ::testing::internal::CaptureStdout();
  const ordered_json r = change("dana@example.com", "Admin");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "\n  Changing role for dana@example.com to Admin in Calendly...\n");
  EXPECT_EQ(users().at("dana@example.com"), "Admin");
  // ann and joann keep their starting roles: changing dana's row has to leave the others alone.
  EXPECT_EQ(users().at("ann@example.com"), "Admin");
  EXPECT_EQ(users().at("joann@example.com"), "User");

  const fs::path dir = artifacts() / "task-1" / "dana@example.com";
  const std::string d = dir.string();
  EXPECT_EQ(masked(r.dump()),
            R"({"status":"changed","email":"dana@example.com","role":"Admin","timestamp":"<ts>","verified":true,)"
            R"("artifacts":{"audit_file":")" + d + R"(/audit.json","before_screenshot":")" + d +
                R"(/before.png","after_screenshot":")" + d + R"(/after.png"}})");

  // The events follow the order of the steps, and the document ends with a line break after its
  // closing brace. The target role appears at the top and again in the role_selected event.
  EXPECT_EQ(masked(read_text_file(dir / "audit.json")), R"({
  "task_id": "task-1",
  "email": "dana@example.com",
  "integration": "calendly",
  "action": "change_role",
  "target_role": "Admin",
  "started_at": "<ts>",
  "artifact_dir": ")" + d + R"(",
  "events": [
    {
      "ts": "<ts>",
      "message": "search_completed"
    },
    {
      "ts": "<ts>",
      "message": "before_screenshot_captured"
    },
    {
      "ts": "<ts>",
      "message": "menu_opened"
    },
    {
      "ts": "<ts>",
      "message": "change_role_dialog_opened"
    },
    {
      "ts": "<ts>",
      "message": "dropdown_opened"
    },
    {
      "ts": "<ts>",
      "message": "role_selected",
      "role": "Admin"
    },
    {
      "ts": "<ts>",
      "message": "apply_clicked"
    },
    {
      "ts": "<ts>",
      "message": "page_refreshed",
      "success": true
    },
    {
      "ts": "<ts>",
      "message": "post_change_verification",
      "role_matches": true
    },
    {
      "ts": "<ts>",
      "message": "after_screenshot_captured"
    }
  ],
  "ended_at": "<ts>"
}
)");
  // The log gets one line per run, with a space after each comma and colon, unlike the compact
  // text from r.dump() above.
  EXPECT_EQ(masked(audit_lines()),
            R"({"task_id": "task-1", "email": "dana@example.com", "integration": "calendly", "action": "change_role", )"
            R"("target_role": "Admin", "ended_at": "<ts>", "status": "changed", "artifact_dir": ")" + d +
                R"(", "audit_file": ")" + d + "/audit.json\"}\n");
  // The pauses ran on the test clock: 1 + 2 + 1 + 1 + 3 seconds.
  EXPECT_GE(clock().slept().count(), 8.0);

  // Records and screenshots can be read by their owner only, and both folder levels below are
  // closed to others in the same way.
  for (const char* f : {"audit.json", "before.png", "after.png"}) EXPECT_EQ(mode_of(dir / f), 0600) << f;
  EXPECT_TRUE(is_png(dir / "before.png"));
  EXPECT_TRUE(is_png(dir / "after.png"));
  EXPECT_EQ(mode_of(dir), 0700);
  EXPECT_EQ(mode_of(dir.parent_path()), 0700);
}

// Runs with an empty task id: the folder is then called "no-task", while the audit document and
// the log line keep the empty id.
TEST_F(SnapshotFlowTest, RemoveUserRemovesTheUserAndWritesItsRecords) {
  console();
  ::testing::internal::CaptureStdout();
  const ordered_json r = remove("brian.okafor@example.com", "");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "\n  Removing brian.okafor@example.com from Calendly...\n");
  EXPECT_FALSE(users().count("brian.okafor@example.com"));
  EXPECT_EQ(users().size(), 4u);

  const std::string d = (artifacts() / "no-task" / "brian.okafor@example.com").string();
  EXPECT_EQ(masked(r.dump()), R"({"status":"removed","email":"brian.okafor@example.com","timestamp":"<ts>",)"
                              R"("verified":true,"artifacts":{"audit_file":")" + d + R"(/audit.json",)"
                              R"("before_screenshot":")" + d + R"(/before.png","after_screenshot":")" + d +
                                  R"(/after.png"}})");
  const std::string doc = masked(read_text_file(d + "/audit.json"));
  // Only the part before the events is compared here; the two blanks at the end of the expected
  // text are the indentation of the "events" key. There is no target_role, which belongs to role
  // changes.
  EXPECT_EQ(doc.substr(0, doc.find("\"events\"")), R"({
  "task_id": "",
  "email": "brian.okafor@example.com",
  "integration": "calendly",
  "action": "remove_user",
  "started_at": "<ts>",
  "artifact_dir": ")" + d + R"(",
  )");
  EXPECT_NE(doc.find(R"(      "message": "post_removal_verification",
      "still_present": false
    },)"), std::string::npos) << doc;
  // Pins the order of the steps. The before screenshot comes ahead of the menu and the after
  // screenshot follows the verification, so the pair shows the page on both sides of the removal.
  EXPECT_EQ(messages(d + "/audit.json"),
            (std::vector<std::string>{"search_completed", "before_screenshot_captured", "menu_opened",
                                      "remove_option_clicked", "remove_confirmed", "page_refreshed",
                                      "post_removal_verification", "after_screenshot_captured"}));
  EXPECT_EQ(masked(audit_lines()),
            R"({"task_id": "", "email": "brian.okafor@example.com", "integration": "calendly", )"
            R"("action": "remove_user", "ended_at": "<ts>", "status": "removed", "artifact_dir": ")" + d +
                R"(", "audit_file": ")" + d + "/audit.json\"}\n");
  EXPECT_TRUE(is_png(d + "/after.png"));
}

TEST_F(SnapshotFlowTest, RemoveUserReportsEachFailedStep) {
  struct Case {
    const char* scenario;
    const char* result;  // the result map, timestamps masked, artifacts left out
    const char* last_event;
    const char* status;
  };
  // The first two cases end at a step that can't be done and give no timestamp. The stuck case
  // goes through all the steps and fails in the verification, so its result has a timestamp and
  // its last event is the after screenshot.
  const Case cases[] = {
      {"scenario=noremove", R"({"status":"error","error":"Could not find Remove option in menu","email":"dana@example.com"})",
       R"("message": "remove_option_not_found")", "error"},
      {"scenario=noconfirm", R"({"status":"error","error":"Could not click Remove confirm button","email":"dana@example.com"})",
       R"("message": "confirm_remove_failed",
      "output": "button_not_found")", "error"},
      {"scenario=stuck", R"({"status":"error","error":"User still present after removal attempt","email":"dana@example.com","timestamp":"<ts>"})",
       R"("message": "after_screenshot_captured")", "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    console(c.scenario);
    // The log is shared by all runs. Removing it makes sure that the status found below comes from
    // this case.
    fs::remove(AUDIT_LOG_PATH());
    // The scenario text doubles as the task id, which gives each case a folder of its own.
    ordered_json r = remove("dana@example.com", c.scenario);
    EXPECT_TRUE(users().count("dana@example.com"));
    const fs::path dir = artifacts() / c.scenario / "dana@example.com";
    // The paths depend on the temporary home, so they are checked here and taken out before the
    // comparison with the fixed text.
    if (r.contains("artifacts")) {
      EXPECT_EQ(r["artifacts"]["after_screenshot"], (dir / "after.png").string());
      r.erase("artifacts");
    }
    EXPECT_EQ(masked(r.dump()), c.result);
    const std::string doc = read_text_file(dir / "audit.json");
    // The closing brace followed by the closing bracket ties the match to the last event of the
    // list; the same message earlier in the list wouldn't match.
    EXPECT_NE(doc.find(std::string(c.last_event) + "\n    }\n  ],"), std::string::npos) << doc;
    EXPECT_NE(audit_lines().find(std::string("\"status\": \"") + c.status + "\""), std::string::npos);
    EXPECT_TRUE(is_png(dir / "before.png"));
  }
}

// Unknown, look-alike and ambiguous addresses: nobody is touched.
TEST_F(SnapshotFlowTest, OnlyTheWholeAddressOfOneRowIsActedOn) {
  struct Case {
    const char* scenario;
    const char* email;
    const char* expect;  // "skipped" or the address whose row is acted on
  };
  const Case cases[] = {
      {"", "nobody@example.com", "skipped"},
      {"", "nn@example.com", "skipped"},             // inside ann@ and joann@
      {"", "ann@example.co", "skipped"},             // a shorter domain
      {"", "ANN@Example.COM", "ann@example.com"},    // letter case does not matter
      {"scenario=duplicate", "ann@example.com", "skipped"},  // two rows hold it
  };
  for (const auto& c : cases) {
    for (const bool removing : {false, true}) {
      SCOPED_TRACE(std::string(c.scenario) + " " + c.email + (removing ? " remove" : " change"));
      console(c.scenario);
      // Read after console() has reseeded the users, so the comparison at the end is with this
      // run's own start.
      const auto before = users();
      fs::remove(AUDIT_LOG_PATH());
      const ordered_json r = removing ? remove(c.email, "t") : change(c.email, "User", "t");
      const fs::path dir = artifacts() / "t" / c.email;
      auto after = users();
      if (std::string(c.expect) == "skipped") {
        // An address held by two rows gives the same answer as an unknown one: the flow doesn't
        // choose between them.
        EXPECT_EQ(masked(r.dump()), std::string(R"({"status":"skipped","reason":"User not found in Calendly","email":")") +
                                        c.email + R"(","timestamp":"<ts>"})");
        EXPECT_EQ(after, before);
        EXPECT_EQ(messages(dir / "audit.json"), (std::vector<std::string>{"search_completed", "user_not_found"}));
        // The flow ends after the search, before the first screenshot, but still writes its audit
        // document and log line.
        EXPECT_FALSE(fs::exists(dir / "before.png"));
        EXPECT_NE(audit_lines().find("\"status\": \"skipped\""), std::string::npos);
      } else {
        EXPECT_EQ(r["status"], removing ? "removed" : "changed") << r.dump();
        if (removing) {
          EXPECT_FALSE(after.count(c.expect));
          // Puts the removed user back into the copy, so the one comparison below covers everybody
          // else. The other branch does the same with the old role: ann goes from User back to
          // Admin in the copy, which then has to equal the users before the run.
          after[c.expect] = before.at(c.expect);
        } else {
          EXPECT_EQ(after.at(c.expect), "User");
          EXPECT_EQ(r["verified"], true);
          after[c.expect] = before.at(c.expect);
        }
        EXPECT_EQ(after, before);  // everyone else as they were
      }
    }
  }
}

// Being signed out is found before the records are begun, so neither an audit document nor a log
// line is left, unlike a user who isn't found.
TEST_F(SnapshotFlowTest, SignedOutRunsEndAtTheSignInCheckWithoutRecords) {
  for (const bool removing : {false, true}) {
    SCOPED_TRACE(removing ? "remove" : "change");
    console("auth=required");
    const ordered_json r = removing ? remove("ann@example.com") : change("ann@example.com", "User");
    EXPECT_EQ(r.dump(), R"({"status":"error","error":"Not signed in to Calendly: the browser shows the sign-in page. )"
                        R"(Run 'quenlo-agent login' first.","email":"ann@example.com"})");
    EXPECT_FALSE(fs::exists(artifacts() / "task-1" / "ann@example.com" / "audit.json"));
    EXPECT_FALSE(fs::exists(AUDIT_LOG_PATH()));
  }
}

// Page controls labelled like the dialog's (a navigation "User" and "Admin",
// a "User" column header, an "Apply" filter button) are never clicked.
TEST_F(SnapshotFlowTest, RoleDialogLabelsAreLookedUpInsideTheDialog) {
  struct Case {
    const char* scenario;
    const char* email;
    const char* role;
    const char* error;  // empty: the change succeeds
  };
  // Scenarios can be combined with a comma. In the last two cases the dialog lacks a control while
  // the page around it has labels like those wanted, so a search over the whole page would click a
  // decoy instead of reporting the error.
  const Case cases[] = {
      {"scenario=decoys", "dana@example.com", "Admin", ""},
      {"scenario=decoys", "ann@example.com", "User", ""},
      {"scenario=decoys,plainlistbox", "chen.wei@example.com", "User", ""},
      {"scenario=decoys,nocombobox", "dana@example.com", "Admin", "Could not find role dropdown in dialog"},
      {"scenario=decoys,noapply", "dana@example.com", "Admin", "Could not find Apply button"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.scenario) + " " + c.email);
    console(c.scenario);
    // Read before the run, because the users in these cases don't all start with the same role.
    const std::string old_role = users().at(c.email);
    const ordered_json r = change(c.email, c.role);
    EXPECT_EQ(decoy_clicks(), nlohmann::json::array());
    // Looks at the first character: an empty text starts with its terminating zero and so selects
    // the success branch.
    if (*c.error) {
      EXPECT_EQ(r.dump(), std::string(R"({"status":"error","error":")") + c.error + R"(","email":")" + c.email + "\"}");
      EXPECT_EQ(users().at(c.email), old_role);
      EXPECT_NE(audit_lines().find("\"status\": \"error\""), std::string::npos);
    } else {
      EXPECT_EQ(r["status"], "changed") << r.dump();
      EXPECT_EQ(r["verified"], true);
      EXPECT_EQ(users().at(c.email), c.role);
    }
    // Keeps the "error" status of one case from satisfying the check of the next.
    fs::remove(AUDIT_LOG_PATH());
  }
}

// A change that did not take is reported as changed but not verified: the
// user's own row is read, not a neighbour's role or a longer role name.
TEST_F(SnapshotFlowTest, VerificationReadsTheUsersOwnRoleCell) {
  console();
  // Chen's role contains the word Admin, and Ann's row just below shows exactly Admin. A search by
  // substring or over the whole table would therefore wrongly confirm Admin for Chen.
  const std::string snapshot =
      "- table \"Users\" [ref=e1]\n"
      "  - row \"Chen Wei chen.wei@example.com Group Admin\" [ref=e2]\n"
      "    - text \"Chen Wei\"\n    - text \"chen.wei@example.com\"\n    - text \"Group Admin\"\n"
      "  - row \"Ann Lee ann@example.com Admin\" [ref=e3]\n"
      "    - text \"Ann Lee\"\n    - text \"ann@example.com\"\n    - text \"Admin\"\n";
  EXPECT_FALSE(row_shows_role(snapshot, "chen.wei@example.com", "Admin"));
  EXPECT_TRUE(row_shows_role(snapshot, "chen.wei@example.com", "Group Admin"));
  // Letter case is ignored in the address but counts in the role, as the next line shows.
  EXPECT_TRUE(row_shows_role(snapshot, "ANN@example.com", "Admin"));
  EXPECT_FALSE(row_shows_role(snapshot, "ann@example.com", "admin"));

  // In the browser: "admin" finds no option by its label, the script selects
  // the "Admin" option by its lower-cased text, and the row shows "Admin",
  // which is not the role as given.
  const ordered_json r = change("dana@example.com", "admin");
  EXPECT_EQ(r["status"], "changed") << r.dump();
  // "changed" says that the steps were carried out; "verified" says whether the row then shows the
  // requested text. Here it shows "Admin" and not "admin", so the two differ although the stored
  // role was updated.
  EXPECT_EQ(r["verified"], false);
  EXPECT_EQ(users().at("dana@example.com"), "Admin");
  EXPECT_NE(read_text_file(artifacts() / "task-1" / "dana@example.com" / "audit.json")
                .find("\"message\": \"post_change_verification\",\n      \"role_matches\": false"),
            std::string::npos);
}

// An error the flow does not expect (here the caller cancelling it during the
// first search) still leaves the records, with the status "unknown".
TEST_F(SnapshotFlowTest, AnInterruptedRunStillWritesItsRecords) {
  for (const bool removing : {false, true}) {
    SCOPED_TRACE(removing ? "remove" : "change");
    console();
    fs::remove(AUDIT_LOG_PATH());
    // await_flow() offers no way to cancel, so the loop is set up by hand here.
    asio::io_context io;
    asio::cancellation_signal cancel;
    std::exception_ptr error;
    // Only the chosen flow is created. It refers to *page_, which stays alive until io.run() has
    // returned.
    auto flow = removing ? remove_calendly_user(*page_, "ann@example.com", "cut", true)
                         : change_calendly_role(*page_, "ann@example.com", "User", "cut", true);
    // Binding the slot to the completion handler is what connects the signal to the flow; without
    // it emit() would have no effect.
    asio::co_spawn(io, std::move(flow),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, ordered_json) { error = e; }));
    // Posted and not emitted directly, so it fires inside io.run(), behind the flow that was
    // queued first. The terminal type is the one a spawned coroutine reacts to by default.
    asio::post(io, [&] { cancel.emit(asio::cancellation_type::terminal); });
    io.run();
    ASSERT_TRUE(error);
    EXPECT_TRUE(async::is_cancellation(error));
    const fs::path dir = artifacts() / "cut" / "ann@example.com";
    const std::string doc = masked(read_text_file(dir / "audit.json"));
    // No step was finished, so the list of events is empty, yet the document is closed with its
    // end time.
    EXPECT_NE(doc.find("  \"events\": [],\n  \"ended_at\": \"<ts>\"\n}\n"), std::string::npos) << doc;
    EXPECT_NE(audit_lines().find("\"status\": \"unknown\""), std::string::npos) << audit_lines();
    EXPECT_EQ(users().at("ann@example.com"), "Admin");
  }
}

TEST_F(SnapshotFlowTest, HostileTaskIdsAndAddressesStayInsideTheArtifactsFolder) {
  const std::string long_id(300, 'x');
  // Covers parent paths, bare dots, both kinds of slash, control characters and names that are too
  // long. The text with the zero byte needs its length given, or it would end at "nul".
  const std::pair<std::string, std::string> cases[] = {
      {"../../outside", "../../../etc/passwd"},
      {"..", "."},
      {"a/b\\c", "x@y/../z"},
      {std::string("nul\0id", 6), "tab\there\nnew\x7f"},
      {long_id, std::string(150, 'e') + "\xc3\xa9"},
  };
  for (const auto& [task, email] : cases) {
    const fs::path dir = artifact_dir_for_task(task, email);
    SCOPED_TRACE(dir.string());
    // Exactly two levels below the artifacts folder, one for the task and one for the address. A
    // separator or ".." that survived the cleaning would change this.
    EXPECT_EQ(dir.parent_path().parent_path(), artifacts());
    for (const fs::path& component : {dir.filename(), dir.parent_path().filename()}) {
      const std::string name = component.string();
      EXPECT_NE(name, ".");
      EXPECT_NE(name, "..");
      // The limit counts bytes, not characters, and includes the suffix added to altered names.
      EXPECT_LE(name.size(), 100u);
      // The length 6 is needed because the set holds a zero byte: slash, backslash, zero, tab,
      // line break and delete.
      EXPECT_EQ(name.find_first_of(std::string("/\\\0\t\n\x7f", 6)), std::string::npos);
    }
    EXPECT_EQ(mode_of(dir), 0700);
    EXPECT_EQ(mode_of(dir.parent_path()), 0700);
  }
  // A name that needs no cleaning is kept as it is, without a suffix; an empty one becomes
  // "no-task".
  EXPECT_EQ(artifact_component("ann@example.com"), "ann@example.com");
  EXPECT_EQ(artifact_component(""), "no-task");
  // Both dots are replaced, and a suffix of eight hexadecimal digits marks the name as altered.
  EXPECT_THAT(artifact_component(".."), ::testing::MatchesRegex("__-[0-9a-f]{8}"));
  EXPECT_THAT(artifact_component("a/b\\c\x01"), ::testing::MatchesRegex("a_b_c_-[0-9a-f]{8}"));
  // Ids that clean to the same text keep folders of their own.
  EXPECT_NE(artifact_component("a/b"), artifact_component("a_b"));
  // Both clean to "a_b", so only the suffix keeps them apart; it has to depend on the text before
  // cleaning.
  EXPECT_NE(artifact_component("a/b"), artifact_component("a\\b"));
  // A cut never splits a UTF-8 sequence.
  EXPECT_THAT(artifact_component(std::string(99, 'e') + "\xc3\xa9"),
              ::testing::MatchesRegex("e{91}-[0-9a-f]{8}"));
  // The suffix takes 9 of the 100 bytes and leaves 91. Byte 91 would be the first half of the
  // two-byte letter, so the cut moves back to 90. In the check above, byte 91 is a plain letter
  // and all 91 stay.
  EXPECT_THAT(artifact_component(std::string(90, 'e') + "\xc3\xa9" + std::string(10, 'e')),
              ::testing::MatchesRegex("e{90}-[0-9a-f]{8}"));

  // A folder that is a link is refused; files planted as links are replaced,
  // and what they point to is left alone.
  const fs::path outside = home_->path() / "outside";
  fs::create_directories(outside);
  // The loop above has already created the artifacts folder, which the link needs as its parent.
  fs::create_directory_symlink(outside, artifacts() / "linked");
  EXPECT_THROW(artifact_dir_for_task("linked", "ann@example.com"), std::system_error);

  console();
  // Created ahead of the run so that links can be planted in it. The flow below gets the same task
  // id and address and therefore uses this folder.
  const fs::path dir = artifact_dir_for_task("planted", "ann@example.com");
  std::ofstream(outside / "target") << "keep";
  fs::create_symlink(outside / "target", dir / "audit.json");
  fs::create_symlink(outside / "target", dir / "before.png");
  const ordered_json r = remove("ann@example.com", "planted");
  EXPECT_EQ(r["status"], "removed") << r.dump();
  // Writing through a planted link would have replaced this text.
  EXPECT_EQ(read_text_file(outside / "target"), "keep");
  for (const char* f : {"audit.json", "before.png"}) {
    // symlink_status() looks at the entry itself. A check that followed links would see a regular
    // file in both cases.
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(dir / f))) << f;
    EXPECT_EQ(mode_of(dir / f), 0600) << f;
  }

  // A whole flow run with hostile values writes only inside the folder.
  const ordered_json again = change("nobody@example.com/../../../x", "User", "../..");
  // Nobody has this address, so the run is skipped, but its audit document is still written, which
  // shows where the flow puts its files.
  EXPECT_EQ(again["status"], "skipped");
  EXPECT_TRUE(fs::exists(artifacts() / artifact_component("../..") /
                         artifact_component("nobody@example.com/../../../x") / "audit.json"));
  EXPECT_THAT(artifact_component("nobody@example.com/../../../x"),
              ::testing::MatchesRegex("nobody@example\\.com_\\.\\._\\.\\._\\.\\._x-[0-9a-f]{8}"));
}

// The pure pieces: overlay lookups, command error texts, the document form.
TEST(SnapshotFlowText, LookupsErrorsAndDocumentForm) {
  // "Admin", "User" and "Apply" each appear in the page outside the dialog as well as in an
  // overlay, so the ref returned tells which one the lookup chose.
  const std::string page =
      "- navigation \"Sections\" [ref=e1]\n"
      "  - link \"Admin\" [ref=e2]\n"
      "  - link \"User\" [ref=e3]\n"
      "- button \"Apply\" [ref=e4]\n"
      "- dialog \"Change role\" [ref=e5]\n"
      "  - heading \"Change role\" [ref=e6] [level=2]\n"
      "  - combobox \"Role\" [ref=e7] text=\"User\" [haspopup]\n"
      "  - button \"Apply now\" [ref=e8]\n"
      "  - button \"Apply\" [ref=e9] [disabled]\n"
      "- listbox \"Role\" [ref=e10]\n"
      "  - option \"Admin\" [ref=e11]\n"
      "  - option \"Group Admin\" [ref=e12]\n";
  // The combobox is called "Role" and is found by its text. The link "User" (e3) comes earlier but
  // lies outside the dialog.
  EXPECT_EQ(find_overlay_ref(page, "User"), "e7");
  // Options in a listbox count as overlay content even though the listbox stands beside the dialog
  // and not in it.
  EXPECT_EQ(find_overlay_ref(page, "Admin"), "e11");
  // The exact name wins over "Apply now", which comes first, and a disabled button is still
  // returned.
  EXPECT_EQ(find_overlay_ref(page, "Apply"), "e9");
  EXPECT_EQ(find_overlay_ref(page, "Sections"), std::nullopt);
  // With the dialog and the listbox cut off, the lookup finds nothing and doesn't fall back to the
  // page's own controls.
  const std::string closed = page.substr(0, page.find("- dialog"));
  EXPECT_EQ(find_overlay_ref(closed, "Admin"), std::nullopt);
  EXPECT_EQ(find_overlay_ref(closed, "Apply"), std::nullopt);

  // Texts come back without JSON quotes, and true is written with a capital letter.
  EXPECT_EQ(error_text(ordered_json(5)), "5");
  EXPECT_EQ(error_text(ordered_json("boom")), "boom");
  EXPECT_EQ(error_text(ordered_json(true)), "True");

  ordered_json doc = ordered_json::object();
  // An accented letter and a character beyond 16 bits. The document is written in ASCII, so the
  // first becomes one escape (00e9) and the second a pair of them (d83d and de00).
  doc["email"] = "z\xc3\xa9\xf0\x9f\x98\x80";
  doc["events"] = ordered_json::array();
  EXPECT_EQ(audit_document_text(doc), "{\n  \"email\": \"z\\u00e9\\ud83d\\ude00\",\n  \"events\": []\n}\n");

  // The label is put into the script as a string literal. The quote and the accented letter have
  // to be escaped, or the quote would end the literal early and break the script.
  EXPECT_EQ(js_select("Ad\"m\xc3\x89n"),
            "(() => {  const target = \"ad\\\"m\\u00c9n\";  const options = document.querySelectorAll('[role=\"option\"], "
            "[role=\"menuitem\"], li');  for (const opt of options) {    if ((opt.textContent || '').trim().toLowerCase() "
            "=== target) {      opt.click();      return 'selected';    }  }  return 'not_found';})()");
}

}  // namespace
