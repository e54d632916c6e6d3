// Uploads one CSV file to the app's connection in the platform's web app:
// connections page, session check, search, row, action menu, then the file
// dialog (upload_dialog.cpp).
#include <optional>

#include "common/config.h"
#include "common/errors.h"
#include "common/report.h"
#include "common/text.h"
#include "sync/quenlo_upload.h"
#include "sync/upload_internal.h"
#include "sync/url_split.h"

namespace quenlo::upload {

using browser::By::XPATH;
using browser::Condition;
using browser::NoSuchElementError;
using browser::TimeoutError;
using browser::WebDriver;
using browser::WebElement;

namespace {

// In XPath 1.0, contains(text(), ...) looks at an element's first own text node, so the containers
// around a label do not match merely because the label is inside them.
const char* const PAGE_READY_XPATH = "//*[contains(text(),'Connections')]";
// A union is searched in document order, so the earliest matching element on the page is taken,
// whichever branch it fits. The same holds for the other joined queries below.
const char* const CONNECTIONS_LINK_XPATH =
    "//a[contains(.,'Connections')] | //button[contains(.,'Connections')] | //*[contains(text(),'Connections')]";
const char* const SEARCH_BOX_XPATH =
    "//input[contains(@placeholder,'Search connections')] | //input[contains(@placeholder,'Search')]";
// Serves as a sign that the connection's page has rendered, not as proof of its status: "Not
// Connected" matches too. The strict test is _shows_connected.
const char* const CONNECTED_XPATH = "//*[contains(text(),'Connected')]";
const char* const UPDATE_OPTION_XPATH =
    "//*[contains(text(),'Update with new CSV file')] | //*[contains(text(),'Update with new CSV')]";

// XPath 1.0 has no lower-case function, so translate() maps letters by position; both alphabets
// must keep the same order and length. The inner quotes make them XPath string literals.
const char* const FOLD_FROM = "'ABCDEFGHIJKLMNOPQRSTUVWXYZ'";
const char* const FOLD_TO = "'abcdefghijklmnopqrstuvwxyz'";

void pause(const WebDriver& driver, double seconds) { driver.clock().sleep(Seconds(seconds)); }

// `value` is an XPath expression, not plain text. Spaces are trimmed and collapsed as well, so "
// ChatGPT  Enterprise " compares as "chatgpt enterprise".
std::string fold(const std::string& value) {
  return std::string("translate(normalize-space(") + value + "), " + FOLD_FROM + ", " + FOLD_TO + ")";
}

// The port counts as written: an address with ":443" and one without a port are different origins,
// because SplitUrl::port() fills in no default.
struct Origin {
  std::string scheme;
  std::string host;
  std::optional<int> port;
  bool operator==(const Origin&) const = default;
};

// Both split_url and port() can throw on a malformed address; nullopt lets on_platform answer
// false instead.
std::optional<Origin> origin_of(const std::string& url) {
  try {
    const SplitUrl s = split_url(url);
    return Origin{s.scheme, s.hostname().value_or(""), s.port()};
  } catch (const ValueError&) {
    return std::nullopt;
  }
}

// Compares parsed origins rather than searching the address text, so a login page elsewhere that
// carries the app's address in its query does not count as the platform.
bool on_platform(const std::string& current_url) {
  const auto here = origin_of(current_url);
  const auto target = origin_of(get_sync_app_base_url());
  return here && target && *here == *target;
}

// Up to 90 lookups with a one-second pause after each miss, so about 90 s plus the lookup time. A
// hit returns at once.
std::optional<WebElement> find_connections_link(WebDriver& driver) {
  for (int attempt = 0; attempt < QUENLO_INITIAL_LOAD_TIMEOUT_SECONDS; ++attempt) {
    try {
      return driver.find_element(XPATH, CONNECTIONS_LINK_XPATH);
    } catch (const NoSuchElementError&) {
      pause(driver, 1);
    }
  }
  return std::nullopt;
}

// One lookup without a polling loop; callers pause beforehand to let the page render. Driver
// errors other than a missing element propagate.
std::optional<WebElement> find_if_present(WebDriver& driver, const std::string& xpath) {
  try {
    return driver.find_element(XPATH, xpath);
  } catch (const NoSuchElementError&) {
    return std::nullopt;
  }
}

// Query order outranks page order: a match of an earlier query wins even when a later query would
// match an element higher up.
std::optional<WebElement> find_row(WebDriver& driver, const std::string& app_name) {
  for (const std::string& query : _row_queries(app_name)) {
    if (auto row = find_if_present(driver, query)) return row;
  }
  return std::nullopt;
}

}  // namespace

nlohmann::json _fail(const std::string& msg) { return {{"status", "failed"}, {"error", msg}}; }

// Builds six queries: for each of the three kinds of element, an exact match and then a "contains"
// match. The name is lowercased here because fold() lowercases the page's side of the comparison.
std::vector<std::string> _row_queries(const std::string& app_name) {
  const std::string name = ascii_lower(app_name);
  const std::string literal = browser::xpath_literal(name);
  // Names of other connections that contain this one: a row showing one of
  // them is never this app's row ("ChatGPT" inside "ChatGPT Enterprise").
  std::vector<std::string> longer;
  // For "chatgpt" this collects "chatgpt enterprise"; for "chatgpt enterprise" it stays empty,
  // since the name itself is skipped and no other entry contains it.
  for (std::string_view other : CONNECTION_DISPLAY_NAMES) {
    const std::string o = ascii_lower(other);
    if (o != name && o.find(name) != std::string::npos) longer.push_back(browser::xpath_literal(o));
  }
  struct Kind {
    std::string scope;  // which elements may be a row
    std::string value;  // the text compared
  };
  // From narrow to broad. "." compares an element's whole text, descendants included, while
  // "text()" takes its first own text node. "true()" admits any element and keeps the "and" that
  // follows valid.
  const Kind kinds[] = {
      {"contains(@href,'/connections')", "."},
      {"(contains(@class,'authorized') or contains(@class,'connection'))", "."},
      {"true()", "text()"},
  };
  std::vector<std::string> queries;
  for (const Kind& k : kinds) {
    const std::string folded = fold(k.value);
    const std::string exact = k.scope + " and " + folded + " = " + literal;
    std::string contains = k.scope + " and contains(" + folded + ", " + literal + ")";
    // A row reading "ChatGPT Enterprise Connected" contains "chatgpt", but the added not(...)
    // rules it out when the app is "ChatGPT".
    for (const std::string& l : longer) contains += " and not(contains(" + folded + ", " + l + "))";
    // The innermost match: a list that holds the row matches as well.
    for (const std::string& cond : {exact, contains})
      queries.push_back("//*[" + cond + "][not(descendant::*[" + cond + "])]");
  }
  return queries;
}

// Each step works on the page the previous one left, so the order is fixed. Expected failures
// return _fail at once, and the browser stays on the page where the run stopped.
nlohmann::json upload_csv_to_quenlo(WebDriver& driver, const std::string& csv_path, const std::string& app_name) {
  report::line("");
  report::line("=== Quenlo: Uploading CSV for " + app_name + " ===");

  // Without an id, get_workspace_connections_url would give the bare origin, which is not the
  // connections page.
  if (config::cfg().WORKSPACE_ID.empty()) {
    report::failed("QUENLO_WORKSPACE_ID not set");
    return _fail("QUENLO_WORKSPACE_ID not set");
  }

  const std::string target_url = get_workspace_connections_url();
  report::line("  Opening " + target_url + "...");
  driver.get(target_url);
  // A time-out is not final here: a login page may never show "Connections", and the origin check
  // below then gives the more precise error.
  try {
    driver.wait_for(XPATH, PAGE_READY_XPATH, Condition::Present, QUENLO_INITIAL_LOAD_TIMEOUT_SECONDS);
  } catch (const TimeoutError&) {
  }
  pause(driver, 2);

  const std::string current_url = driver.current_url();
  if (!on_platform(current_url)) {
    report::failed("Not on Quenlo (at " + current_url + "). Session may have expired.");
    report::line("  Run 'quenlo-sync setup' to re-authenticate.");
    return _fail("Not on Quenlo \u2013 session may have expired");
  }

  const std::optional<WebElement> link = find_connections_link(driver);
  if (!link) {
    report::failed("Could not find 'Connections' in sidebar");
    return _fail("Could not find Connections in sidebar");
  }
  report::line("  Found Connections link");
  link->click();

  // Clickable, not just present, because the box is cleared and typed into right away. Clearing
  // first keeps leftover text from joining the app name.
  std::optional<WebElement> search;
  try {
    search = driver.wait_for(XPATH, SEARCH_BOX_XPATH, Condition::Clickable, QUENLO_SEARCH_BAR_TIMEOUT_SECONDS);
  } catch (const TimeoutError&) {
    report::failed("Could not find search bar on connections page");
    return _fail("Could not find search bar on connections page");
  }
  report::line("  Found search bar");
  search->clear();
  search->send_keys(app_name);
  pause(driver, 2);

  const std::optional<WebElement> row = find_row(driver, app_name);
  if (!row) {
    report::failed("Could not find " + app_name + " in connections list");
    return _fail("Could not find " + app_name + " in connections list");
  }
  report::line("  Found " + app_name + " row");
  row->click();
  // A time-out is tolerated again; whether the page is usable shows when the action menu is
  // opened.
  try {
    driver.wait_for(XPATH, CONNECTED_XPATH, Condition::Present, QUENLO_INITIAL_LOAD_TIMEOUT_SECONDS);
  } catch (const TimeoutError&) {
  }

  pause(driver, 2);
  if (!_click_users_action_menu(driver)) return _fail("Could not click action menu on Users object row");

  pause(driver, 2);
  const std::optional<WebElement> option = find_if_present(driver, UPDATE_OPTION_XPATH);
  if (!option) {
    report::failed("Could not find 'Update with new CSV file' option");
    return _fail("Could not find 'Update with new CSV file' option");
  }
  report::line("  Found 'Update with new CSV file'");
  option->click();
  pause(driver, 2);

  return _upload_file(driver, csv_path);
}

}  // namespace quenlo::upload
