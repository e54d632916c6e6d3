// The WebDriver client against real headless Chromium on fixture pages.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "browser/webdriver.h"
#include "support/fixture_server.h"

namespace quenlo::browser {
namespace {

using testing::BrowserTest;

// Tests using this fixture reach the session through driver(), and open() hands back that same
// session rather than a new one. A second open() or get() in a test therefore leaves elements
// found earlier stale.
class WebDriverTest : public BrowserTest {
 protected:
  WebDriver& open(const std::string& page) {
    WebDriver& d = driver();
    d.get(server().url("/browser/" + page));
    return d;
  }
};

TEST_F(WebDriverTest, NavigationTitleUrlAndSource) {
  WebDriver& d = open("basic.html");
  EXPECT_EQ(d.title(), "Basic fixture");
  EXPECT_EQ(d.current_url(), server().url("/browser/basic.html"));
  EXPECT_NE(d.page_source().find("id=\"intro\""), std::string::npos);
  // No wait stands between the click and the title check, so the title must already be the new
  // page's when click() returns.
  d.find_element(By::ID, "next").click();
  EXPECT_EQ(d.title(), "Second fixture");
  d.back();
  EXPECT_EQ(d.title(), "Basic fixture");
}

TEST_F(WebDriverTest, LookupsInPageAndInsideElements) {
  WebDriver& d = open("basic.html");
  struct Case {
    const char* by;
    const char* value;
    size_t count;
  };
  // The row expecting 0 holds the rule that find_elements gives an empty list when nothing
  // matches, where find_element throws.
  const Case page_cases[] = {
      {By::CSS_SELECTOR, "span.item", 2}, {By::XPATH, "//span[@class='item']", 2}, {By::TAG_NAME, "input", 5},
      {By::ID, "intro", 1},               {By::NAME, "nothing", 0},               {By::CLASS_NAME, "box", 1},
  };
  for (const auto& c : page_cases) EXPECT_EQ(d.find_elements(c.by, c.value).size(), c.count) << c.by << " " << c.value;

  WebElement box = d.find_element(By::CSS_SELECTOR, "#box");
  auto items = box.find_elements(By::CSS_SELECTOR, ".item");
  // Fatal on purpose: items[0] and items[1] are indexed below, and a shorter list would be read
  // out of range.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].text(), "one");
  EXPECT_EQ(items[0].get_attribute("data-k"), "1");
  EXPECT_EQ(items[1].get_attribute("data-k"), std::nullopt);
  // The leading dot ties the XPath to the box. Without it, "//span[2]" would search from the
  // document root even when called on an element.
  EXPECT_EQ(box.find_element(By::XPATH, ".//span[2]").text(), "two");
  EXPECT_EQ(items[0].tag_name(), "span");
  // Inside the element only: the heading is outside #box.
  EXPECT_TRUE(box.find_elements(By::TAG_NAME, "h1").empty());
  EXPECT_THROW(box.find_element(By::CSS_SELECTOR, "h1"), NoSuchElementError);
  EXPECT_EQ(d.find_element(By::ID, "intro").text(), "Hello fixture world");
  EXPECT_EQ(d.find_element(By::XPATH, "//*[text()=" + xpath_literal("Increment") + "]").get_attribute("id"), "inc");
}

TEST_F(WebDriverTest, ClickTypingClearAndScripts) {
  WebDriver& d = open("basic.html");
  WebElement inc = d.find_element(By::ID, "inc");
  inc.click();
  // Two separate ways of clicking. The page's counter must end at 2, so either one missing or
  // firing twice shows up.
  inc.pointer_click();
  EXPECT_EQ(d.find_element(By::ID, "count").text(), "2");

  WebElement name = d.find_element(By::ID, "name");
  name.clear();
  name.send_keys("Zoë O'Neil");
  // The property holds the live value of the field, while the attribute would still give the one
  // from the markup. The text mixes a non-ASCII letter and a quote to check that both survive the
  // JSON on the way.
  EXPECT_EQ(name.get_property("value"), "Zoë O'Neil");

  // The element travels as a JSON reference and arrives in the script as a DOM node, so .id works
  // on it. Adding the number 7 to a string joins them: "inc" + 7 is "inc7".
  EXPECT_EQ(d.execute_script("return arguments[0].id + arguments[1];", {inc.to_json(), 7}), "inc7");
  auto back = d.element_from_json(d.execute_script("return document.getElementById('box');"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->get_attribute("id"), "box");
  // The driver appends its callback as the last script argument. With no arguments of our own it
  // is arguments[0], and what it is called with, 42, becomes the result.
  EXPECT_EQ(d.execute_async_script("arguments[arguments.length - 1](40 + 2);"), 42);
  EXPECT_TRUE(d.find_element(By::ID, "name").is_displayed());
  EXPECT_FALSE(d.find_element(By::ID, "hidden-input").is_displayed());
  EXPECT_FALSE(d.find_element(By::ID, "disabled-input").is_enabled());
}

// Attribute and property names come from plans: each stays one path segment
// whatever it holds.
TEST_F(WebDriverTest, AttributeAndPropertyNamesStayOneSegment) {
  WebDriver& d = open("basic.html");
  WebElement box = d.find_element(By::ID, "box");
  const char* names[] = {"a/b", "q?x=1", "frag#x", "..", ".", "50%", "sp ace", "data-k"};
  // The names go in as script arguments, not pasted into the source, so the page sets exactly
  // these properties whatever characters they hold.
  for (const char* n : names)
    d.execute_script("arguments[0][arguments[1]] = 'v:' + arguments[1];", nlohmann::json::array({box.to_json(), n}));
  // The value repeats the name, so a lookup that was split at "/", cut at "?" or "#", or collapsed
  // at ".." gives a mismatch here.
  for (const char* n : names) EXPECT_EQ(box.get_property(n), std::string("v:") + n) << n;
  d.execute_script("arguments[0].setAttribute('data-q', 'yes');", nlohmann::json::array({box.to_json()}));
  EXPECT_EQ(box.get_attribute("data-q"), "yes");
  // Resolved as a path this would turn into "id" and return "box". Getting nothing shows that the
  // name was asked for as it stands.
  EXPECT_EQ(box.get_attribute("data-q/../id"), std::nullopt);
  EXPECT_EQ(box.get_attribute(".."), std::nullopt);
}

// No scheme means https: the driver's plain http port never sees a request.
TEST(WebDriverUrl, NoSchemeIsNotPlainHttp) {
  testing::FixtureServer server;
  // Atomic because the handler runs on one of the server's threads while the test reads the count
  // on its own.
  std::atomic<int> hits = 0;
  server.server().Post("/session", [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    // A complete new-session reply: if a plain http request did arrive, the constructor could
    // succeed and both checks below would fail.
    res.set_content(R"({"value": {"sessionId": "s1", "capabilities": {}}})", "application/json");
  });
  EXPECT_THROW(WebDriver("127.0.0.1:" + std::to_string(server.port()), SessionOptions{}), SessionNotCreatedError);
  EXPECT_EQ(hits, 0);
}

TEST_F(WebDriverTest, DriverErrorsAreTypedAndKeepTheMessage) {
  WebDriver& d = open("basic.html");
  // Written as try and catch because the error code and the message are checked too, not just the
  // type.
  try {
    d.execute_script("throw new Error('boom from page');");
    FAIL() << "no error";
  } catch (const JavascriptError& e) {
    EXPECT_EQ(e.error(), "javascript error");
    EXPECT_NE(std::string(e.what()).find("boom from page"), std::string::npos) << e.what();
  }
  EXPECT_THROW(d.find_element(By::CSS_SELECTOR, "#nope"), NoSuchElementError);
  // A malformed selector throws even from find_elements, so it can't be mistaken for a search
  // without matches.
  EXPECT_THROW(d.find_elements(By::CSS_SELECTOR, "a[[["), InvalidSelectorError);
  EXPECT_THROW(d.find_element(By::ID, "covered").click(), ElementClickInterceptedError);
  EXPECT_THROW(d.find_element(By::ID, "hidden-input").send_keys("x"), ElementNotInteractableError);

  // Looked up before the navigation on purpose: the reference belongs to the first document and
  // must be refused once the second is loaded.
  WebElement intro = d.find_element(By::ID, "intro");
  d.get(server().url("/browser/second.html"));
  EXPECT_THROW(intro.text(), StaleElementReferenceError);

  // Has to come last, since the session is gone for the rest of the test.
  d.quit();
  EXPECT_THROW(d.title(), InvalidSessionError);
}

TEST_F(WebDriverTest, WaitThatTimesOutUsesTheClock) {
  WebDriver& d = open("basic.html");
  const struct {
    const char* selector;
    Condition condition;
  } cases[] = {
      {"#never", Condition::Present},
      {"#hidden-input", Condition::Visible},
      {"#disabled-input", Condition::Clickable},
  };
  for (const auto& c : cases) {
    // slept() keeps adding up over the cases, so each one is measured as a difference. The
    // tolerance of 0.51 admits one 0.5 s poll more or less, that is 4.5 to 5.5 s.
    const auto before = clock().slept();
    EXPECT_THROW(d.wait_for(By::CSS_SELECTOR, c.selector, c.condition, 5), TimeoutError) << c.selector;
    // Polled every 0.5 s of (fake) time until the 5 s were used up.
    EXPECT_NEAR((clock().slept() - before).count(), 5.0, 0.51) << c.selector;
  }
  EXPECT_EQ(d.wait_for(By::CSS_SELECTOR, "#name", Condition::Clickable, 5).get_attribute("id"), "name");
  WebElement box = d.find_element(By::ID, "box");
  EXPECT_EQ(d.wait_for_in(box, By::CSS_SELECTOR, "button", Condition::Visible, 1).text(), "Increment");
  // The page does have an h1, but outside the box, so a wait that searched the whole document
  // would wrongly succeed.
  EXPECT_THROW(d.wait_for_in(box, By::CSS_SELECTOR, "h1", Condition::Present, 1), TimeoutError);
}

TEST_F(WebDriverTest, WaitThatSucceedsLate) {
  // Real time here: the element is added by the page 1.5 s after loading.
  browser_ = std::make_unique<BrowserManager>(system_clock());
  WebDriver& d = open("late.html");
  // The late element must still be absent here, or the wait below would prove nothing. This needs
  // the page to be open in under 1.5 s.
  EXPECT_TRUE(d.find_elements(By::ID, "late").empty());
  EXPECT_EQ(d.wait_for(By::ID, "late", Condition::Visible, 30, 0.1).text(), "arrived");
}

TEST_F(WebDriverTest, FileInputTakesAnAbsolutePath) {
  testing::TempDir dir;
  const auto csv = dir.path() / "users.csv";
  {
    // The inner block closes the stream, so the whole text is written out before the browser reads
    // the file.
    std::ofstream out(csv);
    out << "email\nada@example.com\n";
  }
  WebDriver& d = open("upload.html");
  d.find_element(By::CSS_SELECTOR, "input[type=\"file\"]").send_keys(csv.string());
  EXPECT_EQ(d.find_element(By::ID, "picked").text(), "users.csv:22");
}

TEST_F(WebDriverTest, ScreenshotIsPng) {
  WebDriver& d = open("basic.html");
  const std::string png = d.screenshot_png();
  ASSERT_GT(png.size(), 1000u);
  // WebDriver sends screenshots as base64 text. Comparing the eight signature bytes shows that the
  // result has been decoded.
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  const std::string el = d.find_element(By::ID, "box").screenshot_png();
  EXPECT_EQ(el.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
}

TEST(XPathLiteral, QuotesAnyText) {
  // XPath 1.0 strings have no escapes, so the quote kind not found in the text is used. With both
  // kinds present the text is cut at the single quote: it's "x" becomes 'it', "'" and 's "x"'
  // inside concat(). A lone single quote needs only double quotes.
  const std::pair<const char*, const char*> cases[] = {
      {"plain", "'plain'"},
      {"it's", "\"it's\""},
      {"say \"hi\"", "'say \"hi\"'"},
      {"it's \"x\"", "concat('it', \"'\", 's \"x\"')"},
      {"'", "\"'\""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(xpath_literal(in), out) << in;
}

TEST(ChromeArguments, FixedFlagsSandboxOnlyAsRootHeadlessOnlyWhenAsked) {
  SessionOptions o;
  o.user_data_dir = "/tmp/profile-x";
  o.headless = false;
  auto args = chrome_arguments(o);
  for (const char* flag : {"--disable-background-networking", "--disable-component-update", "--disable-sync",
                           "--no-first-run", "--disable-quic", "--user-data-dir=/tmp/profile-x"})
    EXPECT_NE(std::find(args.begin(), args.end(), flag), args.end()) << flag;
  EXPECT_EQ(std::find(args.begin(), args.end(), "--headless=new"), args.end());
  // Compares two booleans, so the flag must be there for root and must be missing for other users.
  // A single run covers the side it runs as.
  EXPECT_EQ(std::find(args.begin(), args.end(), "--no-sandbox") != args.end(), ::geteuid() == 0);
  o.headless = true;
  o.download_dir = "/tmp/dl";
  args = chrome_arguments(o);
  EXPECT_NE(std::find(args.begin(), args.end(), "--headless=new"), args.end());
  // Held by value, so the nested object does not depend on how long the result of
  // session_capabilities lives.
  auto caps = session_capabilities(o)["capabilities"]["alwaysMatch"]["goog:chromeOptions"];
  EXPECT_EQ(caps["prefs"]["download.default_directory"], "/tmp/dl");
  EXPECT_EQ(caps["prefs"]["download.prompt_for_download"], false);
}

}  // namespace
}  // namespace quenlo::browser
