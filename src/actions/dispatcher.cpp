/*
 * Runs one cycle: fetches the pending runs, takes them one after another through a single shared
 * browser session, and returns the counts. run_one checks a record, claims it, drives the browser
 * and the workflow, reports the result to the platform and writes the audit line, while a
 * heartbeat task runs beside it. Blocking browser calls go through async::run_blocking. Errors and
 * cancellations are held as values or exception pointers until the clean-up that still has to
 * await is over, and only then raised again.
 */
#include "actions/dispatcher.h"

#include <chrono>
#include <cmath>

#include "actions/audit.h"
#include "actions/auth_check.h"
#include "automation/operation.h"
#include "automation/workflow.h"
#include "browser/browser_manager.h"
#include "common/config.h"
#include "common/errors.h"
#include "common/json_limits.h"
#include "common/report.h"
#include "common/text.h"
#include "common/timefmt.h"

namespace quenlo::actions {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

bool is_destructive_operation(const std::string& operation_key) {
  for (const char* k : DESTRUCTIVE_OPERATIONS)
    if (operation_key == k) return true;
  return false;
}

std::string integration_from_operation_key(const json& operation_key) {
  if (!operation_key.is_string())
    throw TypeError(std::string("operation_key: expected a string, received ") + operation_key.type_name());
  const std::string& key = operation_key.get_ref<const std::string&>();
  // "openai_delete_user" gives "openai". Without a "_" find returns npos, which substr takes as
  // "to the end".
  return key.substr(0, key.find('_'));
}

namespace {

// Forwards the browser steps to a BrowserManager it owns, so the pointer from manager() is good
// only while this session lives.
class ManagerSession final : public RunBrowser {
 public:
  browser::WebDriver* initialize(const std::string& integration, const fs::path& profile_dir) override {
    return &manager_.initialize(integration, profile_dir);
  }
  void cleanup_stale_overlay() override { manager_.cleanup_stale_overlay(); }
  void navigate_and_wait(const std::string& url) override { manager_.navigate_and_wait(url); }
  std::optional<std::string> check_auth(browser::WebDriver* driver, const std::string& integration) override {
    // Without a driver there is no page to read, which counts as signed in.
    if (!driver) return std::nullopt;
    return actions::check_auth(*driver, integration);
  }
  void set_interaction_lock(bool on) override { manager_.set_interaction_lock(on); }
  void capture_screenshot(const std::string& path) override { manager_.capture_screenshot(path); }
  void shutdown() override { manager_.shutdown(); }
  browser::BrowserManager* manager() override { return &manager_; }

 private:
  browser::BrowserManager manager_;
};

// Text comes out without quotes and anything else as its JSON form: "c1" gives c1, 7 gives 7, null
// gives null.
std::string text_of(const json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// Parameters that count as "none given".
bool is_empty_params(const ordered_json& p) {
  // null, false, 0, 0.0, "", {} and [] all count as empty; true, 1 or "0" do not.
  switch (p.type()) {
    case json::value_t::null: return true;
    case json::value_t::boolean: return !p.get<bool>();
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return p.get<double>() == 0;
    case json::value_t::string: return p.get_ref<const std::string&>().empty();
    default: return p.empty();
  }
}

// total is the number of runs fetched, not the sum of the other two: with 5 fetched and a stop
// after 2, completed and failed add up to 2.
ordered_json summary(std::size_t total, int completed, int failed) {
  ordered_json s;
  s["total"] = total;
  s["completed"] = completed;
  s["failed"] = failed;
  return s;
}

bool cancelled(const std::exception_ptr& e) { return async::is_cancellation(e); }

// The sign-in check's own message (two lines).
class SignedOut : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Counters {
  int completed = 0;
  int failed = 0;
};

// What the runs of one cycle share. It holds references into the frame of
// process_pending_operations, which awaits each run before going on, so counts needs no lock.
struct Cycle {
  QuenloPlatformClient& api;
  const json& metadata;
  RunBrowser& browser;
  const DispatchOptions& options;
  Counters counts;
};

// A fail report whose own failure is ignored (cancellation excepted).
async::awaitable<void> report_failure_quietly(QuenloPlatformClient& api, json id, std::string error) {
  try {
    co_await api.fail_operation(id, json(error));
  } catch (const std::exception&) {
    // A cancellation has to reach the caller, which turns it into the orderly closing sequence.
    if (cancelled(std::current_exception())) throw;
  }
}

// A member of `record` that holds no array or object, as text-safe JSON;
// `fallback` when missing or structured.
json flat_member(const ordered_json& record, const char* name, json fallback) {
  auto it = record.find(name);
  if (it == record.end() || it->is_structured()) return fallback;
  return json(*it);
}

// Invalid records, unknown operations and failed claims are counted as failed and return early,
// without an audit line. Once the claim has succeeded, control flows down to the closing steps
// whatever happens in between, and an exception leaves only at the very end.
async::awaitable<void> run_one(Cycle& cycle, const ordered_json& record, std::size_t position, std::size_t total) {
  auto& api = cycle.api;
  auto& browser = cycle.browser;
  const std::string pos = std::to_string(position) + "/" + std::to_string(total);

  // Records the cycle cannot work on are failed one by one, never claimed, so
  // one bad record does not stop every later cycle.
  std::string invalid;
  json id, key_value = "unknown", connection_id = "";
  ordered_json params = ordered_json::object();
  if (!record.is_object()) {
    invalid = std::string("expected an object, received ") + kind_name(record);
  } else if (json_deeper_than(record, MAX_JSON_DEPTH)) {
    // Copying or printing such a value recurses once per level: take only
    // the flat members the lines and the fail report need.
    key_value = flat_member(record, "operation_type", flat_member(record, "operation_key", "unknown"));
    connection_id = flat_member(record, "connection_id", "");
    id = flat_member(record, "id", nullptr);
    invalid = "nested deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels";
  } else {
    if (record.contains("operation_type"))
      key_value = record["operation_type"];
    else if (record.contains("operation_key"))
      key_value = record["operation_key"];
    if (record.contains("params")) params = record["params"];
    if (record.contains("connection_id")) connection_id = record["connection_id"];
    if (!record.contains("id")) {
      invalid = "missing \"id\"";
    } else {
      id = record["id"];
      // artifact_dir_for_operation raises TypeError for an id that is not text, and from there it
      // would end the whole cycle. Checking a destructive run's id here fails that one record
      // instead.
      if (!key_value.is_string())
        invalid = std::string("operation key is not a string (received ") + kind_name(key_value) + ")";
      else if (is_destructive_operation(key_value.get<std::string>()) && !id.is_string())
        invalid = std::string("\"id\" is not a string (received ") + kind_name(id) + ")";
    }
  }
  if (!invalid.empty()) {
    report::line("--- Operation " + pos + ": " + escape_control(text_of(key_value)) +
                 " (connection: " + escape_control(text_of(connection_id)) + ") ---");
    report::line("  x Invalid operation record: " + invalid);
    ++cycle.counts.failed;
    // Without a text id no fail report is sent; the record is only printed and counted.
    if (id.is_string()) co_await report_failure_quietly(api, id, "Invalid operation record: " + invalid);
    co_return;
  }

  const std::string key = key_value.get<std::string>();
  const std::string integration = integration_from_operation_key(key_value);

  // Start URL: the connection's default URL, else the integration's sign-in page.
  const std::string cid_text = text_of(connection_id);
  // The lookup uses the text form of the connection id, so a numeric id 12 finds the metadata
  // stored under "12". An unknown connection leaves the empty object and therefore the fallback
  // URL below.
  json meta = json::object();
  if (cycle.metadata.contains(cid_text)) meta = cycle.metadata[cid_text];
  if (!meta.is_object())
    throw TypeError("connection metadata for " + cid_text + ": expected an object, received " + kind_name(meta));
  // A default_url that is missing, empty or not text falls back to the integration's login URL. If
  // there is none either, the text stays empty, and both the navigation and the sign-in check are
  // skipped.
  std::string default_url;
  if (meta.contains("default_url") && meta["default_url"].is_string()) default_url = meta["default_url"];
  if (default_url.empty()) {
    const auto& urls = config::cfg().INTEGRATION_LOGIN_URLS;
    if (auto it = urls.find(integration); it != urls.end()) default_url = it->second;
  }

  std::optional<fs::path> artifact_dir;
  // The folder is created before the claim, so a file-system failure is raised while the run is
  // still unclaimed. It leaves run_one and ends the cycle.
  if (is_destructive_operation(key)) artifact_dir = artifact_dir_for_operation(id);
  // Taken before the claim, so the logged duration includes the time the claim needs.
  const auto started = std::chrono::steady_clock::now();

  // Values from the platform are printed escaped: a line break in one must
  // not forge a line of its own ("  OK: ...") in the console or daemon log.
  const std::string shown_key = escape_control(key);
  report::line("--- Operation " + pos + ": " + shown_key + " (connection: " + escape_control(cid_text) + ") ---");

  const automation::Operation* operation = nullptr;
  try {
    operation = &automation::get_operation(key);
  } catch (const automation::OperationNotFound&) {
  }
  // An unknown key is reported as failed without being claimed first.
  if (!operation) {
    report::line("  x Unknown operation: " + shown_key);
    co_await report_failure_quietly(api, id, "Unknown operation: " + key);
    ++cycle.counts.failed;
    co_return;
  }

  std::string claim_error;
  bool claim_failed = false;
  try {
    co_await api.claim_operation(id);
  } catch (const std::exception& e) {
    if (cancelled(std::current_exception())) throw;
    claim_failed = true;
    claim_error = e.what();
  }
  // After a failed claim nothing more is sent for this run, not even a fail report.
  if (claim_failed) {
    report::line("  x Claim failed: " + escape_control(claim_error));
    ++cycle.counts.failed;
    co_return;
  }

  auto ex = co_await asio::this_coro::executor;
  async::Event stop_event(ex);
  // From here on the heartbeat uses stop_event and api, so no path may leave this function before
  // the join loop below has seen the task end.
  async::Task hb_task = async::Task::start(ex, heartbeat_loop(api, id, stop_event));
  // Stays FAILED unless complete_operation has returned, so every other way out is logged as a
  // failure.
  std::string result_status = "FAILED";
  std::optional<std::string> result_error;

  // C++ forbids co_await inside a catch handler. The handlers below therefore only record what
  // happened, in escape or failure, and the awaiting is done after them.
  std::exception_ptr escape;  // a cancellation, carried past the closing steps
  std::optional<std::string> failure;
  bool failure_is_ours = false;  // a text of several lines, printed as such
  try {
    const fs::path profile = config::cfg().BROWSER_PROFILE_DIR;
    browser::WebDriver* driver =
        co_await async::run_blocking([&] { return browser.initialize(integration, profile); });
    co_await async::run_blocking([&] { browser.cleanup_stale_overlay(); });
    if (!default_url.empty()) {
      co_await async::run_blocking([&] { browser.navigate_and_wait(default_url); });
      std::optional<std::string> signed_out =
          co_await async::run_blocking([&] { return browser.check_auth(driver, integration); });
      // Thrown so that a signed-out browser takes the same path as other failures: fail report,
      // error.png for a destructive run, closing steps.
      if (signed_out) throw SignedOut(*signed_out);
    }
    // Switched on only after the sign-in check. The closing steps switch it off again whether or
    // not this line was reached.
    co_await async::run_blocking([&] { browser.set_interaction_lock(true); });
    // Only destructive runs have an artifact folder; it receives before.png here and later
    // after.png or error.png.
    if (artifact_dir) {
      const std::string shot = (*artifact_dir / "before.png").string();
      co_await async::run_blocking([&] { browser.capture_screenshot(shot); });
      report::line("  Screenshot saved: " + escape_control(shot));
    }
    automation::WorkflowContext context;
    context.connection_info = automation::ConnectionInfo{default_url, integration};
    context.driver = driver;
    context.browser = browser.manager();
    context.artifact_dir = artifact_dir;

    // Stays nullopt when the operation has no schema or the parameters are empty, so the workflow
    // gets "none" rather than an empty object. For {} model_validate is not called.
    std::optional<ordered_json> validated;
    if (operation->input_params_schema() && !is_empty_params(params))
      validated = operation->input_params_schema()->model_validate(params);

    automation::WorkflowResult result = co_await operation->workflow()(context, validated);
    if (result.success) {
      if (artifact_dir) {
        co_await async::sleep_for(async::Seconds(cycle.options.after_screenshot_pause_seconds));
        const std::string shot = (*artifact_dir / "after.png").string();
        co_await async::run_blocking([&] { browser.capture_screenshot(shot); });
        report::line("  Screenshot saved: " + escape_control(shot));
      }
      // The run is counted only after the platform has accepted the result. If this call throws,
      // the run goes through the failure path and is counted once, as failed. The failure branch
      // below keeps the same order for the same reason.
      co_await api.complete_operation(id, result.output);
      ++cycle.counts.completed;
      result_status = "COMPLETED";
      report::line("  OK: " + shown_key + " completed successfully");
    } else {
      // A missing and an empty error text are treated alike, so the fail report always carries
      // some text.
      result_error = (result.error && !result.error->empty()) ? *result.error : "Workflow returned success=False";
      co_await api.fail_operation(id, json(*result_error));
      ++cycle.counts.failed;
      report::line("  x " + shown_key + ": " + escape_control(*result_error));
    }
  } catch (const std::exception& e) {
    if (cancelled(std::current_exception())) {
      escape = std::current_exception();
    } else {
      failure = e.what();
      failure_is_ours = dynamic_cast<const SignedOut*>(&e) || dynamic_cast<const models::ValidationError*>(&e);
    }
  } catch (...) {
    // Something thrown that is not a std::exception has no text to report; it is carried to the
    // end like a cancellation.
    escape = std::current_exception();
  }

  // Handles failures that carry a text. A cancellation caught in here becomes escape, so the
  // closing steps still follow; a failing screenshot is only printed and does not replace the
  // original error.
  if (failure) {
    ++cycle.counts.failed;
    result_error = *failure;
    try {
      co_await report_failure_quietly(api, id, *failure);
      if (artifact_dir) {
        const std::string shot = (*artifact_dir / "error.png").string();
        std::optional<std::string> shot_error;
        try {
          co_await async::run_blocking([&] { browser.capture_screenshot(shot); });
        } catch (const std::exception& e) {
          if (cancelled(std::current_exception())) throw;
          shot_error = e.what();
        }
        if (shot_error) report::line("  ! Could not save " + escape_control(shot) + ": " + escape_control(*shot_error));
      }
      report::line("  x " + shown_key + ": exception " + (failure_is_ours ? *failure : escape_control(*failure)));
    } catch (...) {
      escape = std::current_exception();
    }
  }

  // Closing steps: every one runs, and the audit record is written, even when
  // an earlier step fails; the first failure is raised afterwards.
  // After a cancellation every further co_await of this coroutine chain would
  // throw at once; the closing steps still have to await, so they start from
  // a fresh state (a later cancellation still reaches them).
  if (escape) co_await asio::this_coro::reset_cancellation_state();
  // Keeps the first failure of the closing steps; later ones do not overwrite it.
  std::exception_ptr closing_error;
  try {
    co_await async::run_blocking([&] { browser.set_interaction_lock(false); });
  } catch (...) {
    closing_error = std::current_exception();
  }
  stop_event.set();
  hb_task.cancel();
  // The task refers to this frame's event: it must have ended before we leave.
  while (true) {
    std::exception_ptr join_error;
    try {
      co_await hb_task.join();
    } catch (...) {
      join_error = std::current_exception();
    }
    // done() tells two cases apart. If the task has ended, the error is its own, and a
    // cancellation is just the answer to cancel() above, so it is dropped. If the task still runs,
    // it was this coroutine's wait that was interrupted, and the loop joins again.
    if (hb_task.done()) {
      if (join_error && !cancelled(join_error) && !closing_error) closing_error = join_error;
      break;
    }
    // Our own wait was cancelled: keep the cancellation and wait again.
    if (!escape) escape = join_error;
    co_await asio::this_coro::reset_cancellation_state();
  }

  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ordered_json entry;
  entry["timestamp"] = iso_utc_now();
  entry["operation_run_id"] = id;
  entry["operation_key"] = key;
  entry["connection_id"] = connection_id;
  entry["integration"] = integration;
  entry["params"] = params;
  entry["status"] = result_status;
  // null for a completed run, but also for one cancelled inside its workflow, which is logged as
  // FAILED without an error text.
  entry["error"] = result_error ? ordered_json(*result_error) : ordered_json(nullptr);
  // Rounds to one decimal: 12.345 becomes 123.45, then 123, then 12.3.
  entry["duration_seconds"] = std::round(elapsed * 10.0) / 10.0;
  entry["artifacts"] = artifact_dir ? ordered_json(artifact_dir->string()) : ordered_json(nullptr);
  try {
    write_audit_entry(entry);
  } catch (...) {
    if (!closing_error) closing_error = std::current_exception();
  }

  // A carried cancellation goes before a failure of the closing steps; either one ends the
  // caller's loop.
  if (escape) std::rethrow_exception(escape);
  if (closing_error) std::rethrow_exception(closing_error);
}

}  // namespace

std::unique_ptr<RunBrowser> make_browser_manager_session() { return std::make_unique<ManagerSession>(); }

async::awaitable<ordered_json> process_pending_operations(QuenloPlatformClient& api, const json& connection_metadata) {
  co_return co_await process_pending_operations(api, connection_metadata, DispatchOptions{});
}

// options is taken by value so that it lives in this coroutine's frame, where Cycle refers to it.
// api and connection_metadata are references and must outlive the awaited call.
async::awaitable<ordered_json> process_pending_operations(QuenloPlatformClient& api, const json& connection_metadata,
                                                          DispatchOptions options) {
  if (!connection_metadata.is_object())
    throw TypeError(std::string("connection_metadata: expected an object (map), received ") +
                    kind_name(connection_metadata));
  report::line("Fetching pending operations...");
  ordered_json runs;
  std::optional<std::string> fetch_error;
  try {
    runs = co_await api.get_pending_operations();
  } catch (const std::exception& e) {
    if (cancelled(std::current_exception())) throw;
    fetch_error = e.what();
  }
  if (fetch_error) {
    report::line("ERROR: Failed to fetch operations: " + escape_control(*fetch_error));
    // A failed fetch is not raised; it shows as one failure with a total of 0.
    co_return summary(0, 0, 1);
  }
  if (runs.is_null() || runs.empty()) {
    report::line("No pending operations.");
    co_return summary(0, 0, 0);
  }
  const std::size_t total = runs.size();
  report::line("Found " + std::to_string(total) + " operation(s)");

  // Reached only when there are runs to process, so an idle cycle neither cleans up nor creates a
  // browser session.
  cleanup_old_artifacts();
  std::unique_ptr<RunBrowser> browser = options.make_browser ? options.make_browser() : make_browser_manager_session();
  Cycle cycle{api, connection_metadata, *browser, options, {}};

  std::exception_ptr loop_error;
  try {
    for (std::size_t i = 0; i < total; ++i) {
      // Checked between runs only. With 5 runs and the flag first seen at i = 2, the message says
      // that 3 were skipped.
      if (options.stop_requested && options.stop_requested->is_set()) {
        report::line("Stopping: " + std::to_string(total - i) + " remaining operation(s) skipped");
        break;
      }
      co_await run_one(cycle, runs[i], i + 1, total);
    }
  } catch (...) {
    // An exception out of run_one ends the loop, so the remaining runs are not started, but the
    // browser is still shut down below.
    loop_error = std::current_exception();
  }
  // Without the reset, awaiting the shutdown would throw at once and the browser would stay open.
  if (loop_error && cancelled(loop_error)) co_await asio::this_coro::reset_cancellation_state();
  std::exception_ptr shutdown_error;
  try {
    co_await async::run_blocking([&] { browser->shutdown(); });
  } catch (...) {
    shutdown_error = std::current_exception();
  }
  // The loop's error goes before a shutdown error. With either one there is no summary, only the
  // exception.
  if (loop_error) std::rethrow_exception(loop_error);
  if (shutdown_error) std::rethrow_exception(shutdown_error);

  report::line("Summary: " + std::to_string(cycle.counts.completed) + " completed, " +
               std::to_string(cycle.counts.failed) + " failed");
  co_return summary(total, cycle.counts.completed, cycle.counts.failed);
}

}  // namespace quenlo::actions
