// WebDriver round trips against one chromedriver session on a loopback
// fixture page: our client vs the same requests over a raw keep-alive HTTP
// connection vs python3-selenium; and reading a 2,000-row table in one script
// call vs one call per cell.
//
//   bench_browser [--iterations N] [--cells N] [--no-selenium]
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "browser/browser_manager.h"
#include "support/fixture_server.h"

namespace qt = quenlo::testing;
namespace browser = quenlo::browser;
using nlohmann::json;
using Steady = std::chrono::steady_clock;

namespace {

// Takes a copy because it sorts. An even count yields the upper of the two middle values (index 2
// of 4), and an empty list yields 0, which main relies on when there are no selenium samples.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Median seconds of `fn`, after a warm-up.
double timed(const std::function<void()>& fn, int n) {
  // Ten uncounted calls let connections and caches settle before sampling.
  for (int i = 0; i < 10; ++i) fn();
  std::vector<double> samples;
  samples.reserve(n);
  for (int i = 0; i < n; ++i) {
    const auto t = Steady::now();
    fn();
    samples.push_back(std::chrono::duration<double>(Steady::now() - t).count());
  }
  return median(samples);
}

// libcurl aborts the transfer if the callback returns anything but the number of bytes it was
// handed.
size_t sink(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// The floor: the same HTTP requests on one kept-alive connection, with no
// JSON built or parsed.
class RawHttp {
 public:
  // Options set here stay on the handle, so later requests change only URL, method and body, and
  // reuse the open connection. The handle stores the address of body_, so the object must stay
  // where it was built.
  RawHttp(const std::string& base, const std::string& session) : prefix_(base + "/session/" + session) {
    curl_ = curl_easy_init();
    headers_ = curl_slist_append(headers_, "Content-Type: application/json");
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(curl_, CURLOPT_PROXY, "");
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, sink);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &body_);
  }
  ~RawHttp() {
    // The handle refers to the header list, so it goes first.
    curl_easy_cleanup(curl_);
    curl_slist_free_all(headers_);
  }
  // libcurl copies the URL string but not the POSTFIELDS data; payload therefore has to live until
  // perform returns, which it does because the call is synchronous.
  void post(const std::string& path, const std::string& payload) {
    curl_easy_setopt(curl_, CURLOPT_URL, (prefix_ + path).c_str());
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, payload.c_str());
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
    perform();
  }
  void get(const std::string& path) {
    curl_easy_setopt(curl_, CURLOPT_URL, (prefix_ + path).c_str());
    // Switches the shared handle back to GET after an earlier post.
    curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
    perform();
  }

 private:
  // Clearing body_ stops replies from piling up over many calls. The check covers transport
  // errors, which end the whole benchmark because a partial figure would mislead.
  void perform() {
    body_.clear();
    if (curl_easy_perform(curl_) != CURLE_OK) {
      std::fprintf(stderr, "raw request failed\n");
      std::exit(1);
    }
  }
  CURL* curl_;
  curl_slist* headers_ = nullptr;
  std::string prefix_, body_;
};

// Five rows of two cells, so "#small td" matches ten elements.
std::string small_page() {
  std::string html = "<!doctype html><title>Bench</title><table id=small>";
  for (int r = 0; r < 5; ++r) html += "<tr><td>a" + std::to_string(r) + "</td><td>b</td></tr>";
  return html + "</table>";
}

// Builds predictable rows of four cells: row 0 is Admin, rows 1 and 2 are User, and the day runs
// from 1 to 28 before starting again at row 28.
std::string big_page(int rows) {
  std::ostringstream html;
  html << "<!doctype html><title>Big</title><table id=big>";
  for (int r = 0; r < rows; ++r)
    html << "<tr><td>user" << r << "@example.com</td><td>User " << r << "</td><td>" << (r % 3 ? "User" : "Admin")
         << "</td><td>2026-01-" << (r % 28 + 1) << "</td></tr>";
  html << "</table>";
  return html.str();
}


}  // namespace

int main(int argc, char** argv) {
  int iterations = 200;
  int cells = 1000;  // per-cell reads take ~8 ms each: sample, then scale (-1: all)
  bool selenium = true;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // An option given last without its value fails the i + 1 test, falls through to the usage text
    // and returns 2.
    if (a == "--iterations" && i + 1 < argc) iterations = std::atoi(argv[++i]);
    else if (a == "--cells" && i + 1 < argc) cells = std::atoi(argv[++i]);
    else if (a == "--no-selenium") selenium = false;
    else {
      std::fprintf(stderr, "usage: %s [--iterations N] [--cells N] [--no-selenium]\n", argv[0]);
      return 2;
    }
  }

  qt::TempHome home;
  qt::FixtureServer server;
  const int rows = 2000;
  const std::string small = small_page(), big = big_page(rows);
  server.server().Get("/bench/small.html", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(small, "text/html");
  });
  server.server().Get("/bench/big.html", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(big, "text/html");
  });

  browser::BrowserManager manager;
  browser::InitOptions opts;
  opts.headless = true;
  browser::WebDriver& d = manager.initialize("bench", home.path() / "profile", opts);
  d.get(server.url("/bench/small.html"));

  const std::string driver_url = manager.chromedriver_url();
  // Must name the same selector as the find_elements call below, or the raw and client figures
  // would measure different searches.
  const std::string find_body = R"({"using":"css selector","value":"#small td"})";
  // Joins the session the manager opened, so all clients drive the same browser and page.
  RawHttp raw(driver_url, d.session_id());

  // python3-selenium on the same session: one child run per round; its own
  // timings exclude the interpreter's start.
  auto selenium_round = [&](int n, double& find_s, double& title_s) {
    const std::string script = std::string(QUENLO_BENCH_DIR) + "/selenium_side.py";
    const std::string cmd = "/usr/bin/python3 " + script + " " + driver_url + " " + d.session_id() + " " +
                            std::to_string(n);
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[512];
      while (std::fgets(buf, sizeof buf, p)) out += buf;
      ::pclose(p);
    }
    // With exceptions off, bad or empty output parses to a discarded value. The is_object test
    // thus also catches a child that failed to start or crashed.
    const json j = json::parse(out, nullptr, false);
    if (!j.is_object()) {
      std::fprintf(stderr, "python3-selenium side failed: %s\n", out.c_str());
      return false;
    }
    find_s = j.value("find_elements", 0.0);
    title_s = j.value("title", 0.0);
    return true;
  };

  // Interleaved rounds, so drift in machine load hits every client alike.
  std::vector<double> raw_find, ours_find, raw_title, ours_title, sel_find, sel_title;
  // The 200 default iterations become 5 rounds of 40. The division truncates, so 12 iterations
  // give 2 per round, and small values still give 1.
  const int rounds = 5, per = std::max(1, iterations / rounds);
  for (int r = 0; r < rounds; ++r) {
    // Each round contributes its own median and the final figure is the median of those, so one
    // disturbed round has little pull.
    raw_find.push_back(timed([&] { raw.post("/elements", find_body); }, per));
    ours_find.push_back(timed([&] { (void)d.find_elements(browser::By::CSS_SELECTOR, "#small td"); }, per));
    raw_title.push_back(timed([&] { raw.get("/title"); }, per));
    ours_title.push_back(timed([&] { (void)d.title(); }, per));
    double f = 0, t = 0;
    // A failed selenium round adds no sample; if none succeeds, its median is 0.
    if (selenium && selenium_round(per, f, t)) {
      sel_find.push_back(f);
      sel_title.push_back(t);
    }
  }
  const double rf = median(raw_find), of = median(ours_find), rt = median(raw_title), ot = median(ours_title);
  const double sf = median(sel_find), st = median(sel_title);

  auto ms = [](double s) { return s * 1000.0; };
  std::printf("\nWebDriver round trips on one session, median seconds per command (%d calls each)\n", iterations);
  std::printf("%-14s %10s %10s %10s %12s %14s\n", "command", "raw ms", "ours ms", "selenium", "ours/raw",
              "selenium/raw");
  // A selenium time of 0 means no samples, and its ratio is then printed as 0 too.
  auto row = [&](const char* name, double raw_s, double ours_s, double sel_s) {
    std::printf("%-14s %10.3f %10.3f %10.3f %12.3f %14.3f\n", name, ms(raw_s), ms(ours_s), ms(sel_s),
                ours_s / raw_s, sel_s > 0 ? sel_s / raw_s : 0.0);
  };
  row("find_elements", rf, of, sf);
  row("get_title", rt, ot, st);

  // One script call for the whole table against one call per cell.
  d.get(server.url("/bench/big.html"));
  auto t0 = Steady::now();
  const json table = d.execute_script(
      "return Array.from(document.querySelectorAll('#big tr'), r => Array.from(r.cells, c => c.innerText));");
  const double one_call = std::chrono::duration<double>(Steady::now() - t0).count();
  size_t script_cells = 0;
  // Counts what the script really returned: 2,000 rows of 4 cells make 8,000.
  for (const auto& r : table) script_cells += r.size();

  t0 = Steady::now();
  auto tds = d.find_elements(browser::By::CSS_SELECTOR, "#big td");
  // A negative count reads all cells; otherwise the sample is capped at the number found.
  const size_t n = cells < 0 ? tds.size() : std::min(tds.size(), static_cast<size_t>(cells));
  size_t chars = 0;
  for (size_t i = 0; i < n; ++i) chars += tds[i].text().size();
  double per_cell = std::chrono::duration<double>(Steady::now() - t0).count();
  // Scales the sample to the full table: 1,000 of 8,000 cells multiplies the time by 8. That time
  // includes the single find_elements call. The lower bound of 1 avoids dividing by zero for
  // --cells 0.
  const double per_cell_full = per_cell * static_cast<double>(tds.size()) / static_cast<double>(std::max<size_t>(n, 1));

  std::printf("\nReading a %d-row, 4-column table (%zu cells)\n", rows, script_cells);
  std::printf("  one script call:         %9.3f s\n", one_call);
  std::printf("  one call per cell:       %9.3f s  (%zu cells read%s)\n", per_cell_full, n,
              n < tds.size() ? ", scaled to all" : "");
  std::printf("  per-cell / one call:     %9.1fx\n", per_cell_full / one_call);
  (void)chars;
  // Ends the browser while the fixture server and its profile folder still exist; d must not be
  // used afterwards.
  manager.shutdown();
  return 0;
}
