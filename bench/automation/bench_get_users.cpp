// Users per second of execute_get_users_plan over 10 pages x 500 users on
// headless Chromium, pauses at zero: an extraction script that reads every
// cell through the WebDriver (one round trip per row and per cell) against
// one that reads the whole table with a single driver.execute_script.
//
//   bench_get_users [runs]      (default 3 runs per script; best run shown)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "automation/plan_runner.h"
#include "browser/browser_manager.h"
#include "common/clock.h"
#include "support/fixture_server.h"

using namespace quenlo;

namespace {

constexpr int kPages = 10;
constexpr int kPerPage = 500;

const char* const kParse = R"PY(
def parse_user(cell_texts):
    name, email, role, added = [c.strip() for c in cell_texts]
    return {"name": name, "email": email, "role": role, "added_date": added or None}
)PY";

const char* const kPaginate = R"PY(
button = driver.find_element(By.CSS_SELECTOR, "#next")
if button.get_attribute("disabled") is not None:
    has_next = False
else:
    button.click()
    has_next = True
)PY";

const char* const kElementByElement = R"PY(
rows = []
for tr in driver.find_elements(By.CSS_SELECTOR, "table#users tbody tr"):
    rows.append([td.text for td in tr.find_elements(By.TAG_NAME, "td")])
)PY";

const char* const kOneScript = R"PY(
rows = driver.execute_script(
    "return Array.from(document.querySelectorAll('table#users tbody tr'),"
    " tr => Array.from(tr.cells, td => td.innerText))")
)PY";

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  quenlo::testing::TempHome home;
  quenlo::testing::FixtureServer server;
  FakeClock clock(0.0);
  browser::BrowserManager manager(clock);
  browser::InitOptions options;
  options.headless = true;
  browser::WebDriver& driver = manager.initialize("bench", home.path() / "profile", options);

  automation::GetUsersPlan plan;
  plan.start_url_template = "{connection[default_url]}/automation/users.html?pages=" + std::to_string(kPages) +
                            "&per=" + std::to_string(kPerPage);
  plan.parsing_code = kParse;
  plan.pagination_code = kPaginate;

  struct Variant {
    const char* name;
    const char* extraction;
  };
  int status = 0;
  for (const Variant& v : {Variant{"element by element", kElementByElement}, Variant{"one execute_script", kOneScript}}) {
    plan.extraction_code = v.extraction;
    double best = 0;
    size_t users = 0;
    for (int i = 0; i < runs; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      auto result = automation::execute_get_users_plan(driver, plan, server.base_url(), clock);
      double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      users = result.size();
      best = std::max(best, static_cast<double>(users) / seconds);
    }
    std::printf("%-20s %6zu users  %10.1f users/s (best of %d)\n", v.name, users, best, runs);
    if (users != static_cast<size_t>(kPages * kPerPage)) status = 1;
  }
  // What one WebDriver round trip costs on the loaded 500-row page, to read
  // the element-by-element figure against.
  driver.get(server.url("/automation/users.html?pages=1&per=" + std::to_string(kPerPage)));
  auto cell = driver.find_element(browser::By::CSS_SELECTOR, "table#users tbody td");
  auto time_calls = [](auto&& call) {
    constexpr int n = 200;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) call();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / n;
  };
  double title_ms = time_calls([&] { driver.title(); });
  double text_ms = time_calls([&] { cell.text(); });
  std::printf("round trip: %.2f ms (title), %.2f ms (element text)\n", title_ms, text_ms);
  manager.shutdown();
  return status;
}
