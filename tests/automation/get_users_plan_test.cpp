/*
 * Runs the plan that lists users, whose extraction, parsing and pagination steps are Python
 * snippets, against a paged table in a browser. For each page the extraction script leaves rows,
 * parse_user turns each row into a user, repeated emails are dropped, and the pagination script
 * moves on and says whether to continue. Tests put their pages into the start URL and compare
 * users, log lines and pauses; loops that read the log clear it before each case. The last tests
 * need no browser and check the interpreter's start-up and the expansion of the start URL.
 */
#include <gtest/gtest.h>

#include <csignal>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "automation/plan_runner.h"
#include "automation/plan_test_support.h"
#include "browser/webdriver.h"
#include "support/fixture_server.h"

namespace quenlo::automation {
namespace {

using nlohmann::json;
using spdlog::level::debug;
using spdlog::level::info;
using spdlog::level::warn;
using testing::HookClock;
using testing::LogCapture;

// The script answers through a variable: rows must be left as a list, here with one list of cell
// texts per table row. The runner supplies driver and By.
const char* const kExtract = R"PY(
rows = []
for tr in driver.find_elements(By.CSS_SELECTOR, "table#users tbody tr"):
    rows.append([td.text for td in tr.find_elements(By.TAG_NAME, "td")])
)PY";

// The unpacking demands exactly four cells; any other number raises, and the row is then skipped
// with a warning. An empty date becomes None, which arrives as JSON null.
const char* const kParse = R"PY(
def parse_user(cell_texts):
    name, email, role, added = [c.strip() for c in cell_texts]
    return {"name": name, "email": email, "role": role, "added_date": added or None}
)PY";

// get_attribute gives None for an absent attribute, so anything else means the button is disabled.
// The click has to happen here, because has_next only tells the runner that another page is ready
// to be read.
const char* const kPaginate = R"PY(
button = driver.find_element(By.CSS_SELECTOR, "#next")
if button.get_attribute("disabled") is not None:
    has_next = False
else:
    button.click()
    has_next = True
)PY";

json row(const std::string& name, const std::string& email) { return json::array({name, email, "Member", "2024-02-01"}); }

class GetUsersPlanTest : public testing::BrowserTest {
 protected:
  // Template relative to the connection's default URL, as plans are written.
  static std::string users_template(const json& pages, bool late = false) {
    // The whole table travels in the query, so it is encoded before it joins the template, which
    // is later expanded as a Python format string. With late=1 the page starts without rows.
    return "{connection[default_url]}/automation/users.html?data=" + testing::url_encode(pages.dump()) +
           (late ? "&late=1" : "");
  }
  // The data nests three deep: pages, rows, cell texts. One page with one row is json{{row(...)}}.
  GetUsersPlan plan(const json& pages, std::optional<std::string> pagination = kPaginate, bool late = false) {
    GetUsersPlan p;
    p.start_url_template = users_template(pages, late);
    p.extraction_code = kExtract;
    p.parsing_code = kParse;
    p.pagination_code = std::move(pagination);
    return p;
  }
  std::vector<nlohmann::ordered_json> run(const GetUsersPlan& p) {
    return execute_get_users_plan(driver(), p, server().base_url(), clock_);
  }
  static std::vector<std::string> emails(const std::vector<nlohmann::ordered_json>& users) {
    std::vector<std::string> out;
    for (const auto& u : users) out.push_back(u.value("email", ""));
    return out;
  }

  // Not replaced between runs, so pauses add up when a test runs several plans.
  HookClock clock_;
  LogCapture logs_;
};

// Page 1 adds Ann and Bob, whose address loses its spaces in parse_user. On page 2 the second Ann
// is a duplicate and only Cy is added. On page 3 the row without an email is dropped and only Dee
// is added, which makes four users from six rows.
TEST_F(GetUsersPlanTest, ScrapesPagedTableUntilNextIsDisabled) {
  json pages = {
      {row("Ann", "ann@example.com"), row("Bob", " bob@example.com ")},
      {row("Ann again", "ann@example.com"), row("Cy", "cy@example.com")},
      {row("Nobody", ""), row("Dee", "dee@example.com")},
  };
  GetUsersPlan p = plan(pages);
  auto users = run(p);

  EXPECT_EQ(emails(users), (std::vector<std::string>{"ann@example.com", "bob@example.com", "cy@example.com",
                                                     "dee@example.com"}));
  EXPECT_EQ(users[0], (nlohmann::ordered_json{{"name", "Ann"},
                                              {"email", "ann@example.com"},
                                              {"role", "Member"},
                                              {"added_date", "2024-02-01"}}));
  EXPECT_EQ(users[0]["name"], "Ann");  // the first sighting wins
  // Ten seconds for the first load, and no pause for turning pages.
  EXPECT_EQ(clock_.pauses(), (std::vector<double>{10}));

  std::string start_url = expand_start_url(p.start_url_template, server().base_url());
  EXPECT_EQ(logs_.at(info).front(), "Navigating to " + start_url);
  for (const char* line : {"Scraping page 1", "Found 2 user rows on page 1", "Added 2 new users from page 1",
                           "Scraping page 2", "Added 1 new users from page 2", "Scraping page 3",
                           "Added 1 new users from page 3", "No more pages after page 3"})
    EXPECT_TRUE(logs_.has(line)) << line;
  // The row dropped for its missing email leaves no trace at debug or warning level.
  EXPECT_EQ(logs_.at(debug), (std::vector<std::string>{"Skipping duplicate user: ann@example.com"}));
  EXPECT_EQ(logs_.at(info).back(), "Scraped 4 total users across 3 pages");
  EXPECT_TRUE(logs_.at(warn).empty());
}

TEST_F(GetUsersPlanTest, WithoutPaginationCodeOnlyTheFirstPageIsRead) {
  json pages = {{row("Ann", "ann@example.com")}, {row("Bob", "bob@example.com")}};
  // An unset script and an empty one mean the same.
  for (std::optional<std::string> code : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
    logs_.clear();
    auto users = run(plan(pages, code));
    EXPECT_EQ(emails(users), (std::vector<std::string>{"ann@example.com"}));
    auto lines = logs_.at(info);
    // Guards the size() - 2 index below, which would wrap around on a shorter list.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "No pagination code provided, done scraping");
    EXPECT_EQ(lines.back(), "Scraped 1 total users across 1 pages");
  }
}

TEST_F(GetUsersPlanTest, TableThatRendersLateIsRetried) {
  // The rows appear once six seconds have passed: during the second retry pause.
  clock_.on_sleep = [this](int n, Seconds) {
    // n counts from 1 and includes the ten-second load pause, so 3 is the second retry pause. The
    // first two reads find nothing and the third finds both rows.
    if (n == 3) driver().execute_script("window.renderRows()");
  };
  auto users = run(plan(json{{row("Ann", "ann@example.com"), row("Bob", "bob@example.com")}}, kPaginate, true));
  EXPECT_EQ(users.size(), 2u);
  EXPECT_EQ(logs_.at(warn), (std::vector<std::string>{"No rows found on page 1, retry 1/3",
                                                      "No rows found on page 1, retry 2/3"}));
  EXPECT_EQ(clock_.pauses(), (std::vector<double>{10, 3, 3}));
  EXPECT_TRUE(logs_.has("Found 2 user rows on page 1"));
}

// Three reads need only two pauses, since nothing is waited for after the last one. The page is
// then treated as an ordinary one with 0 users: pagination still runs, and no duplicate-page
// warning appears.
TEST_F(GetUsersPlanTest, EmptyTableIsGivenUpAfterThreeAttemptsAndPaginationStillRuns) {
  GetUsersPlan p = plan(json{{row("Ann", "ann@example.com")}}, std::string(R"PY(
driver.execute_script("window.paginated = (window.paginated || 0) + 1")
has_next = False
)PY"),
                        true);
  auto users = run(p);
  EXPECT_TRUE(users.empty());
  EXPECT_EQ(logs_.at(warn),
            (std::vector<std::string>{"No rows found on page 1, retry 1/3", "No rows found on page 1, retry 2/3",
                                      "No rows found after 3 retries on page 1"}));
  for (const char* line : {"Found 0 user rows on page 1", "Added 0 new users from page 1", "No more pages after page 1",
                           "Scraped 0 total users across 1 pages"})
    EXPECT_TRUE(logs_.has(line)) << line;
  EXPECT_EQ(clock_.pauses(), (std::vector<double>{10, 3, 3}));
  // The counter lives in the page's window object, so 1 shows that the script ran exactly once in
  // the page still loaded.
  EXPECT_EQ(driver().execute_script("return window.paginated"), 1);
}

// A page whose rows add no new user counts as a duplicate, whatever their order. The second in a
// row ends the run, and a new user resets the count: for pages a, a, b, a, b it goes 0, 1, 0, 1,
// 2, so page 5 is the last and c is not read.
TEST_F(GetUsersPlanTest, ConsecutiveDuplicatePagesStopTheRun) {
  struct Case {
    const char* label;
    json pages;
    std::vector<std::string> emails;
    int last_page;
    std::vector<std::string> warnings;
  };
  json a = row("A", "a@example.com"), b = row("B", "b@example.com"), c = row("C", "c@example.com");
  std::vector<Case> cases = {
      {"two_in_a_row",
       {{a, b}, {a, b}, {b, a}, {c}},
       {"a@example.com", "b@example.com"},
       3,
       {"Page 2 had no new users (duplicate page 1/2)", "Page 3 had no new users (duplicate page 2/2)"}},
      {"reset_by_new_user",
       {{a}, {a}, {b}, {a}, {b}, {c}},
       {"a@example.com", "b@example.com"},
       5,
       {"Page 2 had no new users (duplicate page 1/2)", "Page 4 had no new users (duplicate page 1/2)",
        "Page 5 had no new users (duplicate page 2/2)"}},
  };
  for (const auto& cs : cases) {
    logs_.clear();
    auto users = run(plan(cs.pages));
    EXPECT_EQ(emails(users), cs.emails) << cs.label;
    EXPECT_EQ(logs_.at(warn), cs.warnings) << cs.label;
    EXPECT_TRUE(logs_.has("Stopping: 2 consecutive pages with all duplicates")) << cs.label;
    // The data does contain this next page, so the missing line shows that the run stopped early
    // and did not just run out of pages.
    EXPECT_FALSE(logs_.has("Scraping page " + std::to_string(cs.last_page + 1))) << cs.label;
    EXPECT_EQ(logs_.at(info).back(), "Scraped 2 total users across " + std::to_string(cs.last_page) + " pages")
        << cs.label;
  }
}

TEST_F(GetUsersPlanTest, RowsThatCannotBeParsedAreSkipped) {
  // Three of the six rows survive. "Broken" raises and is logged with the Python form of its
  // cells, while a missing or empty email is dropped without a warning. Emails are compared with
  // their case, so ann and ANN are two users.
  GetUsersPlan p = plan(json{{row("Ann", "ann@example.com"), row("Broken", "b@example.com"),
                              row("NoEmail", "n@example.com"), row("Caps", "ANN@example.com"), row("Empty", ""),
                              row("Dee", "dee@example.com")}},
                        std::nullopt);
  p.parsing_code = R"PY(
def parse_user(cell_texts):
    name, email = cell_texts[0], cell_texts[1]
    if name == "Broken":
        raise ValueError("cannot parse " + email)
    if name == "NoEmail":
        return {"name": name}
    return {"name": name, "email": email, "extra": [1, 2.5, None, True]}
)PY";
  auto users = run(p);
  EXPECT_EQ(emails(users), (std::vector<std::string>{"ann@example.com", "ANN@example.com", "dee@example.com"}));
  // Fields beyond the usual four pass through, with None, numbers and booleans keeping their JSON
  // kinds.
  EXPECT_EQ(users[0]["extra"], nlohmann::ordered_json::parse("[1, 2.5, null, true]"));
  EXPECT_EQ(logs_.at(warn), (std::vector<std::string>{"Failed to parse user data from ['Broken', 'b@example.com', "
                                                      "'Member', '2024-02-01']: cannot parse b@example.com"}));
  EXPECT_TRUE(logs_.has("Added 3 new users from page 1"));
}

TEST_F(GetUsersPlanTest, PaginationAnswersDecideWhetherToGoOn) {
  // Sets only more, which the runner does not look at, so the cases using it choose which answer
  // variable to fill.
  const std::string click_next = R"PY(
b = driver.find_element(By.CSS_SELECTOR, "#next")
more = b.get_attribute("disabled") is None
if more:
    b.click()
)PY";
  struct Case {
    const char* label;
    std::string code;
    int pages_read;
    spdlog::level::level_enum level;
    std::string line;
  };
  // has_next comes first, and result counts only when has_next is missing or None; both are judged
  // by Python truth, so 0 means stop. A script that sets neither, raises, or gives a value whose
  // truth test raises ends the paging with a warning, and the users read so far are still
  // returned.
  std::vector<Case> cases = {
      {"result_true_then_false", click_next + "result = more\n", 3, info, "No more pages after page 3"},
      {"has_next_wins_over_result", "has_next = False\nresult = True\n", 1, info, "No more pages after page 1"},
      {"none_has_next_falls_back", "has_next = None\nresult = 0\n", 1, info, "No more pages after page 1"},
      {"neither_name", "answer = True\n", 1, warn, "pagination_code did not return has_next/result variable"},
      {"script_raises_on_page_2",
       "if 'Page 2' in driver.find_element(By.ID, 'page-label').text:\n    raise RuntimeError('pager broke')\n" +
           click_next + "has_next = more\n",
       2, warn, "Pagination failed: pager broke"},
      {"answer_without_truth_value",
       "class Odd:\n    def __bool__(self):\n        raise ValueError('no truth')\nhas_next = Odd()\n", 1, warn,
       "Pagination failed: no truth"},
      {"driver_error_in_script", "driver.find_element(By.CSS_SELECTOR, '#no-such-pager').click()\nhas_next = True\n",
       1, warn, "Pagination failed: "},
  };
  json pages = {{row("A", "a@example.com")}, {row("B", "b@example.com")}, {row("C", "c@example.com")}};
  for (const auto& c : cases) {
    logs_.clear();
    auto users = run(plan(pages, c.code));
    // Each page holds one new user, so the number of users equals the number of pages read.
    EXPECT_EQ(users.size(), static_cast<size_t>(c.pages_read)) << c.label;
    bool found = false;
    for (const auto& l : logs_.lines())
      if (l.level == c.level && l.text.rfind(c.line, 0) == 0) found = true;
    EXPECT_TRUE(found) << c.label << ": " << c.line;
    EXPECT_EQ(logs_.at(info).back(),
              "Scraped " + std::to_string(c.pages_read) + " total users across " + std::to_string(c.pages_read) +
                  " pages")
        << c.label;
  }
}

TEST_F(GetUsersPlanTest, FailingScriptsRaisePlanExecutionError) {
  const std::string count_run = "driver.execute_script('window.runs = (window.runs || 0) + 1')\n";
  struct Case {
    const char* label;
    std::string parsing;
    std::string extraction;
    std::string message;  // exact, or a prefix when it ends with ": "
    int extraction_runs;
  };
  // Parsing code is compiled before any extraction, so its errors leave 0 runs. Rows of the wrong
  // type fail on the first run, unlike an empty list, which is read again; even a subclass of list
  // is refused.
  std::vector<Case> cases = {
      {"rows_tuple", kParse, count_run + "rows = (['a'],)\n",
       "Failed to execute extraction_code: rows must be of type list, got tuple", 1},
      {"rows_list_subclass", kParse, count_run + "class L(list):\n    pass\nrows = L([['a']])\n",
       "Failed to execute extraction_code: rows must be of type list, got L", 1},
      {"rows_missing", kParse, count_run + "x = 1\n",
       "Failed to execute extraction_code: extraction_code must assign results to 'rows' variable", 1},
      {"rows_none", kParse, count_run + "rows = None\n",
       "Failed to execute extraction_code: extraction_code must assign results to 'rows' variable", 1},
      {"extraction_driver_error", kParse, count_run + "driver.find_element(By.CSS_SELECTOR, '#missing')\n",
       "Failed to execute extraction_code: ", 1},
      {"no_parse_user", "def parse(c):\n    return {}\n", count_run + "rows = []\n",
       "Failed to compile parsing_code: parsing_code must define a 'parse_user' function", 0},
      {"parse_user_none", "parse_user = None\n", count_run + "rows = []\n",
       "Failed to compile parsing_code: parsing_code must define a 'parse_user' function", 0},
      {"parsing_syntax_error", "def parse_user(c)\n    return {}\n", count_run, "Failed to compile parsing_code: ", 0},
      {"parsing_name_error", "undefined_name\n", count_run,
       "Failed to compile parsing_code: name 'undefined_name' is not defined", 0},
  };
  for (const auto& c : cases) {
    GetUsersPlan p = plan(json{{row("A", "a@example.com")}});
    p.parsing_code = c.parsing;
    p.extraction_code = c.extraction;
    try {
      run(p);
      ADD_FAILURE() << c.label << ": no error";
    } catch (const PlanExecutionError& e) {
      std::string msg = e.what();
      // The length check keeps size() - 2 from wrapping around.
      if (c.message.size() >= 2 && c.message.compare(c.message.size() - 2, 2, ": ") == 0) {
        EXPECT_EQ(msg.rfind(c.message, 0), 0u) << c.label << ": " << msg;
        EXPECT_GT(msg.size(), c.message.size()) << c.label;
      } else {
        EXPECT_EQ(msg, c.message) << c.label;
      }
    }
    // Each page load starts a new counter. A 0 straight after a case that left 1 therefore also
    // shows that the page was loaded before the parsing code was rejected.
    json runs = driver().execute_script("return window.runs || 0");
    EXPECT_EQ(runs, c.extraction_runs) << c.label;
  }
}

// KeyboardInterrupt and SystemExit do not derive from Python's Exception. From every stage they
// must leave the run as PlanInterrupted, and not become a PlanExecutionError, a skipped row or a
// "Pagination failed" warning, which is why the warning log has to stay empty.
TEST_F(GetUsersPlanTest, StopRequestsInScriptsAreNotWrapped) {
  struct Case {
    const char* label;
    std::string parsing;
    std::string extraction;
    std::string pagination;
  };
  std::vector<Case> cases = {
      {"interrupt_in_extraction", kParse, "raise KeyboardInterrupt()\n", kPaginate},
      {"exit_in_parsing", "raise SystemExit(3)\n", kExtract, kPaginate},
      {"interrupt_in_parse_user", "def parse_user(c):\n    raise KeyboardInterrupt()\n", kExtract, kPaginate},
      {"exit_in_pagination", kParse, kExtract, "raise SystemExit(0)\n"},
  };
  for (const auto& c : cases) {
    GetUsersPlan p = plan(json{{row("A", "a@example.com")}});
    p.parsing_code = c.parsing;
    p.extraction_code = c.extraction;
    p.pagination_code = c.pagination;
    logs_.clear();
    EXPECT_THROW(run(p), PlanInterrupted) << c.label;
    EXPECT_TRUE(logs_.at(warn).empty()) << c.label;
  }
}

TEST_F(GetUsersPlanTest, ScriptsGetTheUsualScriptingInterface) {
  GetUsersPlan p = plan(json{{row("A", "a@example.com")}, {row("B", "b@example.com")}});
  // Each probe entry is matched by position with the expected list below. The probe travels as the
  // second cell of a single row, so lists, None and booleans must reach parse_user intact. The
  // page label serves as the email and keeps the two pages' users apart. A row element fetched
  // before renderRows() must be stale after it.
  p.extraction_code = R"PY(
from quenlo_webdriver import NoSuchElementException, StaleElementReferenceException, WebDriverException
probe = []
try:
    driver.find_element(By.CSS_SELECTOR, "#does-not-exist")
except NoSuchElementException as e:
    probe.append(type(e).__name__)
probe.append(issubclass(NoSuchElementException, WebDriverException))
probe.append(driver.title)
probe.append(driver.current_url.startswith("http://127.0.0.1:"))
el = driver.execute_script("return document.querySelector('#next')")
probe.append(el.text)
probe.append(driver.find_element(By.ID, "next").get_attribute("data-missing"))
probe.append(driver.execute_script("return [1, 'two', arguments[0].id]", el))
probe.append([By.CSS_SELECTOR, By.XPATH, By.TAG_NAME, By.ID, By.CLASS_NAME, By.NAME, By.LINK_TEXT, By.PARTIAL_LINK_TEXT])
probe.append("probe_marker" in globals())
probe_marker = 1
old = driver.find_elements(By.XPATH, "//table[@id='users']/tbody/tr")[0]
driver.execute_script("window.renderRows()")
try:
    old.text
    probe.append("not stale")
except StaleElementReferenceException:
    probe.append("stale")
probe.append(len(driver.find_element(By.TAG_NAME, "table").find_elements(By.TAG_NAME, "th")))
probe.append("<table" in driver.page_source)
import json
probe.append(json.dumps({"k": len(abs.__name__)}))
rows = [[driver.find_element(By.ID, "page-label").text, probe]]
)PY";
  p.parsing_code = R"PY(
def parse_user(cell_texts):
    return {"email": cell_texts[0], "probe": cell_texts[1]}
)PY";
  auto users = run(p);
  ASSERT_EQ(users.size(), 2u);
  // The final entry holds 3, the length of the name "abs", and shows that built-ins and the
  // standard json module work in scripts.
  nlohmann::ordered_json expected = nlohmann::ordered_json::parse(R"([
    "NoSuchElementException", true, "Users", true, "Next", null, [1, "two", "next"],
    ["css selector", "xpath", "tag name", "id", "class name", "name", "link text", "partial link text"],
    false, "stale", 4, true, "{\"k\": 3}"])");
  EXPECT_EQ(users[0]["probe"], expected);
  EXPECT_EQ(users[1]["probe"], expected);  // the second page's namespace starts fresh too
}

TEST_F(GetUsersPlanTest, DriverIsOnlyLentForTheCall) {
  GetUsersPlan keep = plan(json{{row("A", "a@example.com")}}, std::nullopt);
  // The builtins module outlives a script's own namespace, and bare names are looked up there
  // last, so the second run finds kept_driver without setting it. The object still exists by then
  // but must refuse to work, although the browser is still open.
  keep.extraction_code = std::string("import builtins\nbuiltins.kept_driver = driver\n") + kExtract;
  EXPECT_EQ(run(keep).size(), 1u);

  GetUsersPlan use = keep;
  use.extraction_code = "rows = [[kept_driver.title]]\n";
  try {
    run(use);
    FAIL();
  } catch (const PlanExecutionError& e) {
    EXPECT_NE(std::string(e.what()).find("no longer available"), std::string::npos) << e.what();
  }
}

// connection is a dict, so reaching its key with a dot is an AttributeError. Expansion errors
// leave this plan as PythonError, not wrapped in PlanExecutionError, and the empty pause list
// shows that not even the load pause was reached.
TEST_F(GetUsersPlanTest, StartUrlFailureReachesTheCallerBeforeNavigation) {
  std::string before = driver().current_url();
  GetUsersPlan p = plan(json{{row("A", "a@example.com")}});
  p.start_url_template = "{connection.default_url}/users";
  try {
    run(p);
    FAIL();
  } catch (const PythonError& e) {
    EXPECT_EQ(e.type_name(), "AttributeError");
  }
  EXPECT_EQ(driver().current_url(), before);
  EXPECT_TRUE(clock_.pauses().empty());
}

TEST_F(GetUsersPlanTest, RunsOnWorkerThreads) {
  // Executors run on the worker pool; each thread takes the interpreter's lock in turn.
  std::vector<std::thread> threads;
  std::atomic<int> expanded{0};
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&expanded, i] {
      for (int k = 0; k < 50; ++k)
        if (expand_start_url("{connection[default_url]}/" + std::to_string(i), "u") == "u/" + std::to_string(i))
          ++expanded;
    });
  std::vector<nlohmann::ordered_json> users;
  // Only this thread uses the browser while the main thread waits in join(). That wait must not
  // hold the interpreter's lock, or the workers could never finish. The join also makes it correct
  // to read users afterwards.
  std::thread worker([&] { users = run(plan(json{{row("A", "a@example.com")}, {row("B", "b@example.com")}})); });
  worker.join();
  for (auto& t : threads) t.join();
  EXPECT_EQ(expanded.load(), 200);
  EXPECT_EQ(emails(users), (std::vector<std::string>{"a@example.com", "b@example.com"}));
}

// By default CPython's start-up installs its own SIGINT handler and ignores SIGPIPE and SIGXFSZ,
// which would change how the host process reacts to Ctrl-C or a closed pipe.
TEST(StartUrlTest, InterpreterLeavesSignalHandlersAlone) {
  expand_start_url("x", "");  // starts the interpreter in this process
  for (int sig : {SIGINT, SIGPIPE, SIGXFSZ, SIGTERM}) {
    struct sigaction sa {};
    // With a null new action, sigaction only reports the current one.
    ASSERT_EQ(sigaction(sig, nullptr, &sa), 0);
    EXPECT_EQ(sa.sa_handler, SIG_DFL) << "signal " << sig;
  }
}

TEST(StartUrlTest, FollowsPythonFormatRules) {
  struct Case {
    std::string tmpl;
    std::string url;       // expected expansion, when no error
    std::string error;     // expected Python error type
  };
  const std::string base = "http://127.0.0.1:9/app";
  // No positional arguments are supplied, so {} and {0} are IndexErrors, while unknown names and
  // keys are KeyErrors. Doubled braces come out as single ones, and a bare {connection} prints the
  // dict itself.
  std::vector<Case> cases = {
      {"{connection[default_url]}/users", base + "/users", ""},
      {"https://fixed.invalid/x", "https://fixed.invalid/x", ""},
      {"{{literal}}{connection[default_url]}", "{literal}" + base, ""},
      {"{connection}", "{'default_url': '" + base + "'}", ""},
      {"{connection.default_url}", "", "AttributeError"},
      {"{connection[other]}", "", "KeyError"},
      {"{other}", "", "KeyError"},
      {"{}", "", "IndexError"},
      {"{0}", "", "IndexError"},
      {"{connection[default_url]", "", "ValueError"},
  };
  for (const auto& c : cases) {
    if (c.error.empty()) {
      EXPECT_EQ(expand_start_url(c.tmpl, base), c.url) << c.tmpl;
    } else {
      try {
        expand_start_url(c.tmpl, base);
        ADD_FAILURE() << c.tmpl;
      } catch (const PythonError& e) {
        EXPECT_EQ(e.type_name(), c.error) << c.tmpl;
      }
    }
  }
  EXPECT_EQ(expand_start_url("{connection[default_url]}/x", ""), "/x");
  try {
    expand_start_url("{other}", base);
  } catch (const PythonError& e) {
    // This is KeyError's own text, the key in quotes, and the add-user plan reports it in the same
    // form.
    EXPECT_EQ(std::string(e.what()), "'other'");
  }
}

}  // namespace
}  // namespace quenlo::automation
