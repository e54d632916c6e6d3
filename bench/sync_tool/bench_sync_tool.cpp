// 1. The overdue check (_is_sync_overdue over all seven apps) on a 1 MB and a
//    200 MB audit log whose newest lines hold every app's latest success:
//    the cost should not depend on the file's size.
// 2. One export (plan run, CSV, export-log record) of a 5,000-user table
//    generated on the fly and served on loopback, on headless Chromium.
//
//   bench_sync_tool [runs]      (default 20 overdue checks, 3 exports; best shown)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "browser/browser_manager.h"
#include "common/clock.h"
#include "common/config.h"
#include "common/timefmt.h"
#include "support/fixture_server.h"
#include "sync_tool/core/overdue.h"
#include "sync_tool/core/registry.h"
#include "sync_tool/exporters/exporters.h"

using namespace quenlo;
namespace fs = std::filesystem;

namespace {

std::string record(const std::string& app, const std::string& status, const std::string& ts) {
  return R"({"timestamp": ")" + ts + R"(", "app": ")" + app + R"(", "status": ")" + status +
         R"(", "csv_uploaded": "/home/u/.quenlo/data-sync/)" + app + R"(/x.csv"})" + "\n";
}

// Old records up to `bytes`, then one fresh success per app at the end.
void write_audit_log(const fs::path& path, size_t bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  const auto keys = sync_tool::registry_keys();
  const std::string old_ts = "2025-01-01T00:00:00.123456+00:00";
  size_t written = 0, i = 0;
  std::string chunk;
  while (written < bytes) {
    chunk.clear();
    for (int k = 0; k < 1000; ++k, ++i)
      chunk += record(keys[i % keys.size()], i % 5 == 0 ? "failed" : "success", old_ts);
    out << chunk;
    written += chunk.size();
  }
  const std::string now = iso_utc_now();
  for (const auto& k : keys) out << record(k, "success", now);
}

double best_seconds(int runs, const auto& fn) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    fn();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

std::string users_page(int n) {
  std::string html = "<!doctype html><html><body><table class=\"users-table\"><thead><tr><th>Name</th><th>Email</th>"
                     "<th>Role</th><th>Status</th></tr></thead><tbody>";
  for (int i = 0; i < n; ++i)
    html += "<tr><td>User " + std::to_string(i) + "</td><td>user" + std::to_string(i) +
            "@example.com</td><td>Member</td><td>Active</td></tr>";
  return html + "</tbody></table></body></html>";
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  quenlo::testing::TempHome home;
  config::cfg().SYNC_INTERVAL_SECONDS = 3600;
  int status = 0;

  for (size_t mb : {1, 200}) {
    write_audit_log(sync_tool::AUDIT_LOG_PATH(), mb * 1024 * 1024);
    const auto size = fs::file_size(sync_tool::AUDIT_LOG_PATH());
    bool overdue = true;
    const double s = best_seconds(runs, [&] { overdue = sync_tool::_is_sync_overdue(); });
    std::printf("overdue check, %4zu MB audit log (%zu bytes): %9.1f us (best of %d)\n", mb,
                static_cast<size_t>(size), s * 1e6, runs);
    if (overdue) status = 1;  // every app has a fresh success
  }
  fs::remove(sync_tool::AUDIT_LOG_PATH());

  constexpr int kUsers = 5000;
  quenlo::testing::FixtureServer server;
  const std::string page = users_page(kUsers);
  server.server().Get("/bench/users.html", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(page, "text/html");
  });
  ::setenv(sync_tool::exporters::page_url_env_key("calendly").c_str(), server.url("/bench/users.html").c_str(), 1);
  FakeClock clock(0.0);
  browser::BrowserManager manager(clock);
  browser::InitOptions options;
  options.headless = true;
  browser::WebDriver& driver = manager.initialize("bench", home.path() / "profile", options);
  std::string path;
  const int export_runs = argc > 1 ? runs : 3;
  std::fflush(stdout);
  const double s = best_seconds(export_runs, [&] { path = sync_tool::exporters::export_users("calendly", driver); });
  manager.shutdown();
  if (path.empty()) return 1;
  std::printf("export of %d users: %.3f s (%.0f users/s, best of %d), CSV %zu bytes\n", kUsers, s, kUsers / s,
              export_runs, static_cast<size_t>(fs::file_size(path)));
  return status;
}
