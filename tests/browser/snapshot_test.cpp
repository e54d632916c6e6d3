// Snapshot commands on real headless Chromium, and the pure text helpers.
#include <gtest/gtest.h>

#include <fstream>

#include "browser/snapshot.h"
#include "support/fixture_server.h"

namespace quenlo::browser {
namespace {

using nlohmann::json;
using testing::BrowserTest;

// Checks the text picture of a page and the commands that act on it. A browser test opens a
// fixture page, takes a snapshot, finds a ref by its label in the text and hands that ref to
// run(). Refs belong to the document they came from, so a test takes a new snapshot once a click
// or navigation has changed what it needs to see. Commands report failure under "error" in their
// json result, whereas snapshot() throws. The lookup and text conversion helpers are also tested
// on fixed input, with no browser.
class SnapshotTest : public BrowserTest {
 protected:
  // Starts the browser, loads the page and only then builds the AgentBrowser. A second call in the
  // same test replaces agent_, which leaves the reference from the first call dangling.
  AgentBrowser& open(const std::string& page) {
    driver();
    browser().navigate_and_wait(server().url("/browser/" + page));
    agent_ = std::make_unique<AgentBrowser>(browser());
    return *agent_;
  }
  // Being a member of the derived class, it is destroyed before the base fixture and the manager
  // it was built on.
  std::unique_ptr<AgentBrowser> agent_;
};

// A plain substring search, so part need not be a whole line. Leading blanks in part do count, and
// the tests use them to check that an element is nested under another.
bool has_line(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(SnapshotTest, SnapshotListsVisibleElementsWithRefs) {
  AgentBrowser& ab = open("menu.html");
  const Snapshot s = ab.snapshot();
  EXPECT_EQ(s.title, "Users");
  // rfind with position 0 can match only at the start, so this checks that the text begins with
  // the title and address lines.
  EXPECT_EQ(s.text.rfind("Page: Users\nURL: " + server().url("/browser/menu.html") + "\n", 0), 0u) << s.text;
  for (const char* part : {"- heading \"Users\" [ref=", "- searchbox \"Search users\" [ref=", "value=\"\"",
                           "- row \"ada@example.com Admin ...\" [ref=", "  - text \"ada@example.com\"",
                           "  - button \"More options\" [ref=", "text=\"...\" [haspopup]", "- text \"idle\""})
    EXPECT_TRUE(has_line(s.text, part)) << part << "\n" << s.text;
  // Hidden menu and dialog are not part of the picture.
  EXPECT_FALSE(has_line(s.text, "menuitem")) << s.text;
  EXPECT_FALSE(has_line(s.text, "dialog")) << s.text;
  EXPECT_GT(s.refs, 5);
  // The same nodes keep their refs in the next snapshot.
  EXPECT_EQ(find_ref_by_text(ab.snapshot().text, "More options"), find_ref_by_text(s.text, "More options"));
}

TEST_F(SnapshotTest, RefsAreClickedThroughMenuAndDialog) {
  AgentBrowser& ab = open("menu.html");
  auto kebab = find_ref_by_text(ab.snapshot().text, "More options");
  ASSERT_TRUE(kebab);
  EXPECT_FALSE(ab.run({"click", *kebab}).contains("error"));

  const std::string menu = ab.snapshot().text;
  EXPECT_TRUE(has_line(menu, "- menu \"Remove Change Role\" [ref=")) << menu;
  // The menu's own label, "Remove Change Role", contains the word too. The lookup must prefer the
  // item whose label is exactly "Remove", which the next check confirms.
  auto remove_item = find_ref_by_text(menu, "Remove");
  ASSERT_TRUE(remove_item);
  EXPECT_TRUE(has_line(menu, "menuitem \"Remove\" [ref=" + *remove_item + "]")) << menu;
  EXPECT_FALSE(ab.run({"click", *remove_item}).contains("error"));

  const std::string dialog = ab.snapshot().text;
  EXPECT_TRUE(has_line(dialog, "- dialog \"Remove user\" [ref=")) << dialog;
  auto confirm = find_ref_by_text(dialog, "Remove");
  ASSERT_TRUE(confirm);
  // The same label now leads to the dialog's button. Were the menu item's ref returned again, the
  // click would go to the wrong element.
  EXPECT_NE(confirm, remove_item);
  EXPECT_TRUE(has_line(dialog, "  - button \"Remove\" [ref=" + *confirm + "]")) << dialog;
  EXPECT_FALSE(ab.run({"click", *confirm}).contains("error"));
  // The page's own status text shows that the click ran its handler; a result without "error"
  // would not prove that by itself.
  EXPECT_EQ(ab.run({"eval", "document.getElementById('status').textContent"})["output"], "removed");
  EXPECT_FALSE(has_line(ab.snapshot().text, "ada@example.com"));
}

TEST_F(SnapshotTest, EvalReturnsTextOrError) {
  AgentBrowser& ab = open("menu.html");
  struct Case {
    const char* source;
    const char* output;  // nullptr: an error containing `error`
    const char* error;
  };
  // Source may be an expression, with or without a final semicolon, or statements that use return,
  // and a promise is awaited. Objects come back as JSON text, while undefined and null both give
  // empty output.
  const Case cases[] = {
      {"(() => { return document.title; })()", "Users", nullptr},
      {"document.title;", "Users", nullptr},
      {"40 + 2", "42", nullptr},
      {"({a: 1, b: [true, null]})", "{\"a\":1,\"b\":[true,null]}", nullptr},
      {"undefined", "", nullptr},
      {"null", "", nullptr},
      {"new Promise(r => setTimeout(() => r('later'), 50))", "later", nullptr},
      {"const a = 20; return a + 1;", "21", nullptr},
      {"(() => { throw new Error('bad thing'); })()", nullptr, "bad thing"},
      {"document.querySelector('#nope').click()", nullptr, "null"},
      {"this is not javascript (", nullptr, ""},
  };
  for (const auto& c : cases) {
    const json r = ab.run({"eval", c.source});
    if (c.output) {
      EXPECT_FALSE(r.contains("error")) << c.source << " -> " << r.dump();
      // The "?" default makes a missing "output" key fail the comparison, since no case expects
      // that value.
      EXPECT_EQ(r.value("output", "?"), c.output) << c.source;
    } else {
      // Has to stop the test here: r is const, and reading an absent key from a const json object
      // with [] is undefined behaviour.
      ASSERT_TRUE(r.contains("error")) << c.source << " -> " << r.dump();
      EXPECT_FALSE(r["error"].get<std::string>().empty()) << c.source;
      EXPECT_NE(r["error"].get<std::string>().find(c.error), std::string::npos) << c.source << " -> " << r.dump();
      EXPECT_EQ(r["output"], "");
    }
  }
  // This promise never settles, so only the limit of 0.3 ends the command, and running out of time
  // must come back as an error result, not an exception.
  const json slow = ab.run({"eval", "new Promise(() => {})"}, 0.3);
  EXPECT_NE(slow.value("error", "").find("did not finish within"), std::string::npos) << slow.dump();
}

TEST_F(SnapshotTest, BadCommandsGiveErrorsNotExceptions) {
  AgentBrowser& ab = open("menu.html");
  const std::string old_ref = *find_ref_by_text(ab.snapshot().text, "More options");
  // Covers an unknown ref, an empty one, the verb hover, too few and too many arguments, and a
  // command with no words at all.
  const std::vector<std::vector<std::string>> bad = {
      {"click", "e99999"}, {"click", ""}, {"hover", "e1"}, {"click"}, {"eval", "1", "2"}, {},
  };
  for (const auto& cmd : bad) {
    const json r = ab.run(cmd);
    EXPECT_TRUE(r.contains("error") && !r["error"].get<std::string>().empty()) << json(cmd).dump();
  }
  // A ref from the previous document does not click something on the new one.
  browser().navigate_and_wait(server().url("/browser/menu.html"));
  // The reloaded page looks the same and has the same labels, but its nodes are new. The old ref
  // must be refused, not matched to the similar button.
  const json stale = ab.run({"click", old_ref});
  EXPECT_NE(stale.value("error", "").find("take a new snapshot"), std::string::npos) << stale.dump();
  const std::string fresh = ab.snapshot().text;
  // Refs do not start over with a new document. If they did, an old ref could silently name a
  // different element.
  EXPECT_NE(find_ref_by_text(fresh, "More options"), old_ref);
  // Without a browser the commands report an error; a snapshot raises.
  browser().shutdown();
  EXPECT_TRUE(ab.run({"eval", "1"}).contains("error"));
  EXPECT_THROW(ab.snapshot(), InvalidSessionError);
}

TEST_F(SnapshotTest, AwaitableFormsRunOnTheEventLoop) {
  AgentBrowser& ab = open("menu.html");
  testing::TempDir dir;
  const std::string png = (dir.path() / "after.png").string();
  json clicked, shot;
  std::string text;
  // The coroutine writes its results into the locals captured by reference, and they are checked
  // once run_main has returned.
  async::run_main(
      [&](async::Event&) -> async::awaitable<int> {
        Snapshot s = co_await ab.take_snapshot();
        text = snapshot_text(s);
        // If the label is not found, the ref becomes an empty string, which run() answers with an
        // error. The failure then shows up in the checks below, not as an exception inside the
        // coroutine.
        std::vector<std::string> cmd = {"click", find_ref_by_text(text, "More options").value_or("")};
        clicked = co_await ab.run_agent_browser(std::move(cmd), 15);
        shot = co_await ab.capture_screenshot(png);
        co_return 0;
      },
      false);
  EXPECT_TRUE(has_line(text, "button \"More options\""));
  EXPECT_FALSE(clicked.contains("error")) << clicked.dump();
  EXPECT_EQ(shot["output"], png);
  std::ifstream in(png, std::ios::binary);
  std::string head(8, '\0');
  in.read(head.data(), 8);
  EXPECT_EQ(head, std::string("\x89PNG\r\n\x1a\n", 8));
  // Directories cannot be created under /proc, so this forces a write failure, which must be
  // reported in the result.
  EXPECT_TRUE(ab.screenshot("/proc/no-such-dir/x.png").contains("error"));
}

TEST(FindRefByText, RanksExactInteractiveOverlayAndEnabledFirst) {
  const std::string page =
      "Page: Users\n"
      "URL: http://127.0.0.1:1/users\n"
      "- heading \"Remove\" [ref=e1] [level=2]\n"
      "- row \"ada@example.com Admin\" [ref=e2]\n"
      "  - button \"Remove user\" [ref=e3]\n"
      "  - button \"Remove\" [ref=e4] [disabled]\n"
      "  - button \"Remove\" [ref=e5]\n"
      "- combobox \"Role\" [ref=e6] text=\"Admin\" [haspopup]\n"
      "- button \"Say \\\"hi\\\"\" [ref=e7]\n"
      "- text \"Apply\"\n"
      "- dialog \"Confirm\" [ref=e8]\n"
      "  - button \"Remove\" [ref=e9]\n"
      "- link \"Change role\" [ref=e10]\n";
  // "Remove" is the exact label of e1, e4, e5 and e9: e1 is a heading, e4 is disabled, and e9
  // beats e5 by lying inside the dialog. For "Admin", row e2 merely contains the word, so the
  // exact shown text of e6 wins.
  const std::pair<const char*, const char*> cases[] = {
      {"Remove", "e9"},        // exact, interactive, inside the dialog
      {"  Remove ", "e9"},     // surrounding blanks ignored
      {"Admin", "e6"},         // the combobox's shown text
      {"Say \"hi\"", "e7"},    // escaped quotes
      {"Remove user", "e3"},   // exact beats containment
      {"ada@example.com Admin", "e2"},  // a row by its whole label
      {"Change Role", nullptr},         // case-sensitive
      {"Change role", "e10"},
      {"Apply", nullptr},               // plain text has no ref
      {"", nullptr},
      {"user", "e3"},                   // containment, interactive only
  };
  for (const auto& [label, ref] : cases) {
    auto got = find_ref_by_text(page, label);
    if (ref)
      EXPECT_EQ(got, std::optional<std::string>(ref)) << label;
    else
      EXPECT_EQ(got, std::nullopt) << label;
  }
  // Without the dialog, the enabled row button wins over the disabled one.
  const std::string no_dialog = page.substr(0, page.find("- dialog"));
  // Cutting at the dialog leaves e4 and e5 as the buttons labelled exactly "Remove". The disabled
  // e4 comes first, so taking the first match would give the wrong answer.
  EXPECT_EQ(find_ref_by_text(no_dialog, "Remove"), "e5");
}

TEST(SnapshotText, AcceptsSnapshotsAndMapsThatCarryOne) {
  // The values follow the member order: address, title, text and number of refs.
  Snapshot s{"http://127.0.0.1/x", "X", "Page: X\n- button \"Go\" [ref=e1]", 1};
  EXPECT_EQ(snapshot_text(s), s.text);
  EXPECT_EQ(snapshot_text(s.to_json()), s.text);
  // The snapshot may sit one level down under "snapshot", as an object or as bare text, and a null
  // "error" beside it changes nothing. Input that carries no text, such as 42 or an empty object,
  // gives an empty string and does not throw.
  EXPECT_EQ(snapshot_text(json{{"snapshot", s.to_json()}, {"error", nullptr}}), s.text);
  EXPECT_EQ(snapshot_text(json{{"snapshot", "raw text"}}), "raw text");
  EXPECT_EQ(snapshot_text(json("plain")), "plain");
  EXPECT_EQ(snapshot_text(json(42)), "");
  EXPECT_EQ(snapshot_text(json::object()), "");
}

}  // namespace
}  // namespace quenlo::browser
