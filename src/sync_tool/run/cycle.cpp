// One sync cycle: app selection, the single-run lock, the network probe, one
// visible browser for every app, the per-app syncs and the summary.
#include "sync_tool/run/run.h"  // first: it brings Asio in before any standard header

#include <signal.h>

#include <exception>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "browser/browser_manager.h"
#include "common/config.h"
#include "common/files.h"
#include "common/report.h"
#include "common/text.h"
#include "common/timefmt.h"
#include "sync_tool/core/guard.h"
#include "sync_tool/core/registry.h"
#include "sync_tool/core/settings.h"

namespace quenlo::sync_tool {

void CycleInterrupt::request() {
  // The flag is set before the signal goes out, so when the stopped browser makes a running step
  // throw, check_interrupt already sees the request and no crash is recorded.
  requested_.store(true);
  const int group = browser_group_.load();
  // A negative pid addresses a whole process group. The guard matters: the idle value -1 would
  // turn into kill(1), which targets process 1, and 0 would reach this process's own group.
  if (group > 0) ::kill(-group, SIGTERM);
}

namespace {

std::string join(const std::vector<std::string>& items, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) out += (i ? sep : "") + items[i];
  return out;
}

// nullopt after printing the unknown-app line.
std::optional<std::vector<std::string>> select_apps(const std::optional<std::string>& app_filter) {
  if (!app_filter || app_filter->empty()) return get_configured_sync_apps();
  // The filter is matched in lower case, so "Figma" selects figma; the error line shows it as
  // typed.
  const std::string key = ascii_lower(*app_filter);
  if (!find_sync_app(key)) {
    report::line("ERROR: Unknown app '" + *app_filter + "'. Available: " + join(registry_keys(), ", "));
    return std::nullopt;
  }
  return std::vector<std::string>{key};
}

// Create it only once _acquire_sync_lock has succeeded, else the destructor would release a lock
// this run does not hold.
class SyncLockHold {
 public:
  ~SyncLockHold() { _release_sync_lock(); }
};

class BrowserHold {
 public:
  BrowserHold(browser::BrowserManager& b, CycleInterrupt* interrupt) : browser_(b), interrupt_(interrupt) {}
  ~BrowserHold() {
    // The group is forgotten first: after the shutdown its id may belong to other processes, and a
    // late request() would signal those.
    if (interrupt_) interrupt_->set_browser_group(-1);
    browser_.shutdown();
  }

 private:
  browser::BrowserManager& browser_;
  CycleInterrupt* interrupt_;
};

void record_network_unavailable(const std::vector<std::string>& apps) {
  // Taken once, so the records of one outage share the same timestamp.
  const std::string timestamp = iso_utc_now();
  for (const auto& key : apps) {
    nlohmann::ordered_json a4;
    a4["timestamp"] = timestamp;
    a4["app"] = key;
    a4["status"] = "failed";
    a4["error"] = "Network unavailable";
    append_jsonl(AUDIT_LOG_PATH(), a4);
  }
}

void record_crash(const std::string& key, const std::string& display, const std::string& what) {
  report::line("\n" + display + " sync crashed: " + what);
  nlohmann::ordered_json a5;
  a5["timestamp"] = iso_utc_now();
  a5["app"] = key;
  a5["status"] = "failed";
  a5["error"] = "Unhandled exception: " + what;
  append_jsonl(AUDIT_LOG_PATH(), a5);
}

void print_banner(const std::string& started_at, const std::vector<std::string>& apps) {
  const std::string label = apps.size() == 1 ? display_name(apps.front()) : "all apps";
  const std::string rule(60, '=');
  report::line("\n" + rule);
  report::line("Data sync started at " + started_at + " (" + label + ")");
  report::line(rule);
  std::vector<std::string> names;
  for (const auto& key : apps) names.push_back(display_name(key));
  report::line("Running " + join(names, ", ") + " in headed mode for stability.");
}

void check_interrupt(const CycleInterrupt* interrupt) {
  if (interrupt && interrupt->requested()) throw CycleInterrupted();
}

// The per-app syncs in the cycle's browser: one result per app attempted.
std::vector<bool> sync_apps(const std::vector<std::string>& apps, const std::string& started_at,
                            CycleInterrupt* interrupt) {
  std::vector<bool> results;
  browser::BrowserManager browser;
  // Declared after the browser, so it is destroyed first, while the browser still exists; declared
  // before initialize, so a start that throws is followed by a shutdown too.
  BrowserHold hold(browser, interrupt);
  browser::InitOptions options;
  options.headless = false;
  options.download_dir = config::cfg().DATA_SYNC_DIR;
  browser::WebDriver& driver = browser.initialize("sync-chatgpt", config::cfg().BROWSER_PROFILE_DIR, options);
  // A request made while the browser was starting found no group and only set the flag; the check
  // at the top of the loop picks it up.
  if (interrupt) interrupt->set_browser_group(browser.chromedriver_pid());

  for (const auto& key : apps) {
    check_interrupt(interrupt);
    const SyncApp* app = find_sync_app(key);
    const std::string display = display_name(key);
    try {
      results.push_back(
          _sync_app(display, app->export_users, app->cleanup_old_csvs, started_at, driver, true, interrupt));
    } catch (const CycleInterrupted&) {
      // A stop ends the cycle for the remaining apps too; unwinding shuts the browser down and
      // releases the lock.
      throw;
    } catch (const std::exception& e) {
      check_interrupt(interrupt);  // the stopped browser made it fail: no crash record
      // One app's crash counts as a failure, and the loop goes on to the next app in the same
      // browser.
      record_crash(key, display, e.what());
      results.push_back(false);
    }
  }
  return results;
}

}  // namespace

bool run_sync(const std::optional<std::string>& app_filter, CycleInterrupt* interrupt) {
  const auto apps = select_apps(app_filter);
  if (!apps) return false;
  // A lock that is not obtained counts as success, so the daemon sleeps its normal interval and a
  // one-shot run exits with 0.
  if (!_acquire_sync_lock()) return true;
  SyncLockHold lock;

  if (!_check_network()) {
    report::line("Network is not available — sync skipped.");
    record_network_unavailable(*apps);
    return false;
  }

  const std::string started_at = iso_utc_now();
  print_banner(started_at, *apps);
  const std::vector<bool> results = sync_apps(*apps, started_at, interrupt);

  size_t ok = 0;
  for (bool r : results) ok += r ? 1 : 0;
  report::line("\nSync cycle finished — " + std::to_string(ok) + "/" + std::to_string(results.size()) +
               " succeeded");
  // Two successes out of three print 2/3 and return false, which makes the daemon use its retry
  // interval.
  return ok == results.size();
}

}  // namespace quenlo::sync_tool
