// The dispatcher cycle end to end: the loopback platform stand-in, real
// headless Chromium through chromedriver on fixture pages, and test workflows
// in the operation registry.
#include "actions/async_test_util.h"  // first: see http_client.h
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "actions/audit.h"
#include "actions/dispatcher.h"
#include "automation/operation.h"
#include "browser/browser_manager.h"
#include "common/config.h"
#include "common/files.h"
#include "platform_stub/platform_stub.h"
#include "support/fixture_server.h"

using namespace quenlo;
using namespace quenlo::actions;
using quenlo::automation::WorkflowContext;
using quenlo::automation::WorkflowResult;
using quenlo::testing::PlatformStub;
using quenlo::testing::ScriptedReply;
namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Succeeds and echoes what it was handed, so that tests can read from the reported output which
// page, start URL, integration and params the cycle passed in.
asio::awaitable<WorkflowResult> ok_workflow(const WorkflowContext& ctx, std::optional<ordered_json> params) {
  // Reads the page through the session it was given, off the loop thread.
  auto* driver = ctx.driver;
  // The pointer is copied into the lambda, which runs on another thread while this coroutine is
  // suspended. Without a driver the title is empty.
  std::string title = co_await async::run_blocking([driver] { return driver ? driver->title() : std::string(); });
  WorkflowResult r;
  r.success = true;
  // Absent params are echoed as JSON null, which lets a test tell "none" from an empty map.
  r.output = {{"title", title}, {"start", ctx.connection_info.default_url},
              {"integration", ctx.connection_info.integration_key}, {"params", params ? json(*params) : json()}};
  co_return r;
}

asio::awaitable<WorkflowResult> unsuccessful_workflow(const WorkflowContext&, std::optional<ordered_json>) {
  WorkflowResult r;
  r.success = false;
  // The empty text makes the cycle supply its own message, "Workflow returned success=False".
  r.error = "";
  co_return r;
}

asio::awaitable<WorkflowResult> raising_workflow(const WorkflowContext&, std::optional<ordered_json>) {
  throw std::runtime_error("boom");
  // Never reached, but it makes this function a coroutine: the exception then surfaces when the
  // workflow is awaited, not at the call that creates it.
  co_return WorkflowResult{};
}

// Claims success with an output that isn't a map. The cycle must count this as a failure, because
// the completion can't be reported with a null output.
asio::awaitable<WorkflowResult> null_output_workflow(const WorkflowContext&, std::optional<ordered_json>) {
  WorkflowResult r;
  r.success = true;
  r.output = nullptr;
  co_return r;
}

// Blocks its worker for three heartbeat intervals, like a workflow that
// waits for a slow menu.
asio::awaitable<WorkflowResult> blocking_workflow(const WorkflowContext&, std::optional<ordered_json>) {
  // The extra 0.1 s lets the third beat fall inside the wait: with an interval of 0.3 s the
  // workflow blocks for 1.0 s and beats are due at about 0.3, 0.6 and 0.9 s.
  const double wait = 3 * config::cfg().HEARTBEAT_INTERVAL_SECONDS + 0.1;
  co_await async::run_blocking([wait] { std::this_thread::sleep_for(std::chrono::duration<double>(wait)); });
  WorkflowResult r;
  r.success = true;
  co_return r;
}

// A model with one required text field, enough to show a missing field being refused and an
// undeclared one being dropped.
models::ModelPtr email_model() {
  models::Field f;
  f.name = "email";
  f.kind = models::Kind::Text;
  f.required = true;
  return std::make_shared<models::Model>("EmailParams", std::vector<models::Field>{f});
}

// What one cycle left behind: its printed lines, its returned summary and the exception it threw.
// When `error` is set, `summary` was never filled, so tests check `error` first.
struct CycleRun {
  std::vector<std::string> lines;
  ordered_json summary;
  std::exception_ptr error;
};

class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = std::make_unique<quenlo::testing::TempHome>();
    auto& c = config::cfg();
    c.BROWSER_HEADLESS = true;
    // Long enough that beats stay out of the way in most tests; the two tests about heartbeats
    // lower it before they start a cycle.
    c.HEARTBEAT_INTERVAL_SECONDS = 30;
    c.MACHINE_ID = "test-machine";
    // Every start page the cycle may fall back to stays on this machine.
    c.INTEGRATION_LOGIN_URLS.clear();
    quenlo::testing::PlatformStubOptions o;
    o.static_dir = quenlo::testing::fixtures_dir() / "actions";
    stub_ = std::make_unique<PlatformStub>(o);
    metadata_ = {{"c1", {{"integration_key", "calendly"}, {"default_url", page("console.html")}, {"name", "Cal"}}},
                 {"c2", {{"integration_key", "calendly"}, {"default_url", page("signin.html")}, {"name", "Cal"}}}};
    // The registry is shared by the whole process, so it is emptied before and after each test.
    automation::clear_registry();
    using automation::Operation;
    automation::register_operation(Operation("test_ok", ok_workflow));
    automation::register_operation(Operation("test_schema", ok_workflow, email_model()));
    automation::register_operation(Operation("test_unsuccessful", unsuccessful_workflow));
    automation::register_operation(Operation("test_raise", raising_workflow));
    automation::register_operation(Operation("test_nulloutput", null_output_workflow));
    automation::register_operation(Operation("test_block", blocking_workflow));
    // These two keys get screenshots and an artifact folder from the cycle, unlike the "test_"
    // keys, so test workflows are registered under them to exercise that path without a real
    // console.
    automation::register_operation(Operation("calendly_remove_user", ok_workflow));
    automation::register_operation(Operation("openai_delete_user", raising_workflow));
  }

  void TearDown() override {
    automation::clear_registry();
    stub_.reset();
    // The profile path identifies this test's browser among the running processes. It is read and
    // checked before `home_` is released, since the profile belongs to that home.
    const std::string profile = config::cfg().BROWSER_PROFILE_DIR.string();
    EXPECT_TRUE(quenlo::testing::processes_matching(profile).empty()) << "a browser outlived the cycle";
    home_.reset();
  }

  std::string page(const std::string& name) const { return stub_->base_url() + "/static/" + name; }

  // Runs one full cycle on a fresh event loop and returns once that loop has no work left.
  // Exceptions are stored instead of thrown, so stdout capture is ended on every path and the
  // printed lines are available after a failure too.
  CycleRun cycle(DispatchOptions options = {}) {
    CycleRun run;
    ::testing::internal::CaptureStdout();
    try {
      run.summary = quenlo::testing::run_async<ordered_json>([&]() -> asio::awaitable<ordered_json> {
        // The client needs the loop's executor, which is available only inside the coroutine, so
        // it is built here and not in `SetUp`.
        QuenloPlatformClient api(co_await asio::this_coro::executor, stub_->base_url(), "key", "w");
        // The zero scale doesn't reach the printed text: the test with status 500 still expects
        // "retrying in 1s" for the second retry.
        api.set_retry_sleep_scale(0);
        std::exception_ptr err;
        ordered_json s;
        try {
          s = co_await process_pending_operations(api, metadata_, options);
        } catch (...) {
          // `co_await` isn't allowed inside a catch block, so the exception is parked here, the
          // client is closed below on both paths, and the error is rethrown after that.
          err = std::current_exception();
        }
        co_await api.aclose();
        if (err) std::rethrow_exception(err);
        co_return s;
      });
    } catch (...) {
      run.error = std::current_exception();
    }
    run.lines = quenlo::testing::split_lines(::testing::internal::GetCapturedStdout());
    return run;
  }

  std::vector<ordered_json> audit() const {
    std::vector<ordered_json> out;
    // A cycle that claimed nothing may leave no log file; that reads as no records.
    if (!fs::exists(audit_log_path())) return out;
    for (const auto& l : quenlo::testing::split_lines(read_text_file(audit_log_path())))
      out.push_back(ordered_json::parse(l));
    return out;
  }

  std::unique_ptr<quenlo::testing::TempHome> home_;
  std::unique_ptr<PlatformStub> stub_;
  json metadata_;
};

// The fields are added in the order the cycle returns them, because comparing two `ordered_json`
// objects also compares the order of their keys.
ordered_json summary(int total, int completed, int failed) {
  ordered_json s;
  s["total"] = total;
  s["completed"] = completed;
  s["failed"] = failed;
  return s;
}

// Compares the eight signature bytes. A missing or shorter file puts the stream in a failed state
// and gives false.
bool is_png(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  char magic[8] = {};
  in.read(magic, 8);
  return in && std::string(magic, 8) == "\x89PNG\r\n\x1a\n";
}

}  // namespace

TEST_F(DispatcherTest, FiveWaysARunEnds) {
  // r3 names two operations and runs as "test_ok", so `operation_type` wins over `operation_key`;
  // r4 has just the key, which then serves as the fallback.
  stub_->set_runs(json::parse(R"([
    {"id": "r1", "operation_type": "nope_x", "connection_id": "c1"},
    {"id": "r2", "operation_type": "test_ok", "connection_id": "c1"},
    {"id": "r3", "operation_type": "test_ok", "operation_key": "test_raise", "connection_id": "c1", "params": {"n": 1}},
    {"id": "r4", "operation_key": "test_unsuccessful", "connection_id": "c1"},
    {"id": "r5", "operation_type": "test_raise", "connection_id": "c1"},
    {"id": "r6", "operation_type": "test_nulloutput", "connection_id": "c1"}
  ])"));
  ScriptedReply conflict;
  conflict.method = "POST";
  conflict.path = "/r2/claim$";
  conflict.status = 409;
  stub_->add_reply(conflict);

  CycleRun run = cycle();
  ASSERT_FALSE(run.error);
  const std::string base = stub_->base_url();
  const std::vector<std::string> expected = {
      "Fetching pending operations...",
      "Found 6 operation(s)",
      "--- Operation 1/6: nope_x (connection: c1) ---",
      "  x Unknown operation: nope_x",
      "--- Operation 2/6: test_ok (connection: c1) ---",
      "  x Claim failed: Client error '409 Conflict' for url '" + base + "/agent-browser/operations/r2/claim'",
      "--- Operation 3/6: test_ok (connection: c1) ---",
      "  OK: test_ok completed successfully",
      "--- Operation 4/6: test_unsuccessful (connection: c1) ---",
      "  x test_unsuccessful: Workflow returned success=False",
      "--- Operation 5/6: test_raise (connection: c1) ---",
      "  x test_raise: exception boom",
      "--- Operation 6/6: test_nulloutput (connection: c1) ---",
      "  x test_nulloutput: exception output: expected an object (map), received null",
      "Summary: 1 completed, 5 failed",
  };
  EXPECT_EQ(run.lines, expected);
  // Just r3 completes; the unknown operation, the refused claim, the unsuccessful result, the
  // exception and the null output make five failures.
  EXPECT_EQ(run.summary, summary(6, 1, 5));

  auto states = stub_->run_states();
  EXPECT_EQ(states["r1"]["state"], "failed");
  EXPECT_EQ(states["r1"]["error"], "Unknown operation: nope_x");
  EXPECT_EQ(states["r2"]["state"], "pending");
  EXPECT_EQ(states["r3"]["state"], "completed");
  EXPECT_EQ(states["r3"]["worker_id"], "test-machine");
  EXPECT_EQ(states["r3"]["output"]["title"], "Admin console");
  EXPECT_EQ(states["r3"]["output"]["start"], page("console.html"));
  // The integration comes from the operation key, "test" out of "test_ok", and not from the
  // connection, whose metadata says calendly.
  EXPECT_EQ(states["r3"]["output"]["integration"], "test");
  EXPECT_EQ(states["r4"]["error"], "Workflow returned success=False");
  EXPECT_EQ(states["r5"]["error"], "boom");
  EXPECT_EQ(states["r6"]["error"], "output: expected an object (map), received null");
  // An unknown operation is failed on the platform without being claimed first.
  EXPECT_TRUE(stub_->requests_to("POST", "/r1/claim$").empty());

  // One audit line per claimed run, byte for byte.
  const auto lines = quenlo::testing::split_lines(read_text_file(audit_log_path()));
  // r1 and r2 were never claimed and leave no audit line, so index 0 below is r3.
  ASSERT_EQ(lines.size(), 4u);
  // Time and duration vary from run to run, so these patterns fix their form: UTC offset, a
  // fraction of six digits or none, and one decimal for the duration.
  const std::regex ts(R"re(^\{"timestamp": "(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00)", )re");
  const std::regex dur(R"re("duration_seconds": (\d+\.\d), )re");
  struct Want {
    const char* id;
    const char* key;
    const char* params;
    const char* status;
    const char* error;
  };
  const std::vector<Want> want = {
      {"r3", "test_ok", R"({"n": 1})", "COMPLETED", "null"},
      {"r4", "test_unsuccessful", "{}", "FAILED", R"("Workflow returned success=False")"},
      {"r5", "test_raise", "{}", "FAILED", R"("boom")"},
      {"r6", "test_nulloutput", "{}", "FAILED", R"("output: expected an object (map), received null")"},
  };
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::smatch m1, m2;
    ASSERT_TRUE(std::regex_search(lines[i], m1, ts)) << lines[i];
    ASSERT_TRUE(std::regex_search(lines[i], m2, dur)) << lines[i];
    // The line is rebuilt around the two captured values, so key order, spacing and every other
    // value are still compared exactly.
    const std::string line = std::string("{\"timestamp\": \"") + m1[1].str() + "\", \"operation_run_id\": \"" +
                             want[i].id + "\", \"operation_key\": \"" + want[i].key +
                             "\", \"connection_id\": \"c1\", \"integration\": \"test\", \"params\": " + want[i].params +
                             ", \"status\": \"" + want[i].status + "\", \"error\": " + want[i].error +
                             ", \"duration_seconds\": " + m2[1].str() + ", \"artifacts\": null}";
    EXPECT_EQ(lines[i], line);
  }
}

TEST_F(DispatcherTest, DestructiveRunsGetScreenshotsAndSignInPagesFail) {
  // d1 succeeds on the console page, d2 lands on the sign-in page, and d3 throws in its workflow.
  // The slash in the third id also tests how a folder name is formed from it.
  stub_->set_runs(json::parse(R"([
    {"id": "d1", "operation_type": "calendly_remove_user", "connection_id": "c1", "params": {"email": "bob@example.test"}},
    {"id": "d2", "operation_type": "calendly_remove_user", "connection_id": "c2"},
    {"id": "d3/x", "operation_type": "openai_delete_user", "connection_id": "c1"}
  ])"));
  CycleRun run = cycle();
  ASSERT_FALSE(run.error);
  auto folders = audit();
  ASSERT_EQ(folders.size(), 3u);
  // Folder names contain the time of the run, so the paths are taken from the audit records and
  // used to build the expected output.
  const fs::path d1 = folders[0]["artifacts"].get<std::string>();
  const fs::path d2 = folders[1]["artifacts"].get<std::string>();
  const fs::path d3 = folders[2]["artifacts"].get<std::string>();
  // The error screenshot is saved without a line of its own, so d2 prints no "Screenshot saved"
  // and d3 prints one, for before.png. The two-line sign-in message takes up two entries.
  const std::vector<std::string> expected = {
      "Fetching pending operations...",
      "Found 3 operation(s)",
      "--- Operation 1/3: calendly_remove_user (connection: c1) ---",
      "  Screenshot saved: " + (d1 / "before.png").string(),
      "  Screenshot saved: " + (d1 / "after.png").string(),
      "  OK: calendly_remove_user completed successfully",
      "--- Operation 2/3: calendly_remove_user (connection: c2) ---",
      "  x calendly_remove_user: exception Not authenticated to calendly. Browser is on login page: " +
          page("signin.html"),
      "  Run 'quenlo-agent login' to authenticate first.",
      "--- Operation 3/3: openai_delete_user (connection: c1) ---",
      "  Screenshot saved: " + (d3 / "before.png").string(),
      "  x openai_delete_user: exception boom",
      "Summary: 1 completed, 2 failed",
  };
  EXPECT_EQ(run.lines, expected);
  EXPECT_EQ(run.summary, summary(3, 1, 2));

  const fs::path root = config::cfg().ARTIFACTS_DIR;
  EXPECT_EQ(d1.parent_path(), root);
  EXPECT_EQ(d3.parent_path(), root);
  EXPECT_TRUE(std::regex_match(d1.filename().string(), std::regex(R"(\d{8}_\d{6}_d1)")));
  // The slash of "d3/x" has become an underscore, so the folder sits directly under the root like
  // the others.
  EXPECT_TRUE(std::regex_match(d3.filename().string(), std::regex(R"(\d{8}_\d{6}_d3_x)")));
  EXPECT_TRUE(is_png(d1 / "before.png"));
  EXPECT_TRUE(is_png(d1 / "after.png"));
  EXPECT_FALSE(fs::exists(d1 / "error.png"));
  EXPECT_FALSE(fs::exists(d2 / "before.png"));  // the check comes before the first screenshot
  // The sign-in check fails after the page has loaded, so there is still a page to photograph for
  // the error.
  EXPECT_TRUE(is_png(d2 / "error.png"));
  EXPECT_TRUE(is_png(d3 / "before.png"));
  EXPECT_TRUE(is_png(d3 / "error.png"));
  EXPECT_EQ(folders[1]["error"], "Not authenticated to calendly. Browser is on login page: " + page("signin.html") +
                                     "\n  Run 'quenlo-agent login' to authenticate first.");
  EXPECT_EQ(folders[0]["integration"], "calendly");
  EXPECT_EQ(folders[0]["params"], json::parse(R"({"email": "bob@example.test"})"));
  // The platform receives the same text as the audit log, line break included.
  EXPECT_EQ(stub_->run_states()["d2"]["error"], folders[1]["error"]);
  // after.png exists before the completion is reported, 2 s after the workflow.
  EXPECT_EQ(stub_->run_states()["d1"]["state"], "completed");
}

TEST_F(DispatcherTest, MalformedRecordsAreFailedOneByOne) {
  // The first five records are unusable in different ways: no object, no id, a null operation
  // type, and two numeric ids. The last three are well formed and differ in their params: empty,
  // with an undeclared field, and without the required one.
  stub_->set_runs(json::parse(R"([
    42,
    {"operation_type": "test_ok"},
    {"id": "m3", "operation_type": null, "operation_key": "test_ok"},
    {"id": 7, "operation_type": "calendly_remove_user"},
    {"id": 8, "operation_type": "test_ok"},
    {"id": "m6", "operation_type": "test_schema", "params": {}},
    {"id": "m7", "operation_type": "test_schema", "params": {"email": "ada@example.test", "extra": 1}},
    {"id": "m8", "operation_type": "test_schema", "params": {"name": "no email"}}
  ])"));
  CycleRun run = cycle();
  ASSERT_FALSE(run.error);
  // The null type of m3 isn't replaced by its valid `operation_key`; falling back needs the type
  // to be absent. The numeric ids stop at different points: 7, whose operation needs an artifact
  // folder, is refused as a record, while 8 gets as far as the claim call.
  const std::vector<std::string> head = {
      "Fetching pending operations...",
      "Found 8 operation(s)",
      "--- Operation 1/8: unknown (connection: ) ---",
      "  x Invalid operation record: expected an object, received a number",
      "--- Operation 2/8: test_ok (connection: ) ---",
      "  x Invalid operation record: missing \"id\"",
      "--- Operation 3/8: null (connection: ) ---",
      "  x Invalid operation record: operation key is not a string (received null)",
      "--- Operation 4/8: calendly_remove_user (connection: ) ---",
      "  x Invalid operation record: \"id\" is not a string (received a number)",
      "--- Operation 5/8: test_ok (connection: ) ---",
      "  x Claim failed: operation_run_id: expected a string, received a number",
      "--- Operation 6/8: test_schema (connection: ) ---",
      "  OK: test_schema completed successfully",
      "--- Operation 7/8: test_schema (connection: ) ---",
      "  OK: test_schema completed successfully",
      "--- Operation 8/8: test_schema (connection: ) ---",
      // The validation failure's own (multi-line) text.
      "  x test_schema: exception 1 validation error for EmailParams",
      "email",
      "  Field required",
      "Summary: 2 completed, 6 failed",
  };
  EXPECT_EQ(run.lines, head);
  // m6 and m7 complete; the five unusable records and m8 fail, and none of them keeps the next
  // from running.
  EXPECT_EQ(run.summary, summary(8, 2, 6));

  auto states = stub_->run_states();
  EXPECT_EQ(states["m3"]["state"], "failed");
  EXPECT_EQ(states["m3"]["error"], "Invalid operation record: operation key is not a string (received null)");
  // No start page: the workflow got an empty URL; no params or an empty map give none.
  EXPECT_EQ(states["m6"]["output"]["start"], "");
  // An empty map counts as no params, so the model isn't applied and its required email isn't
  // missed.
  EXPECT_TRUE(states["m6"]["output"]["params"].is_null());
  // Validation drops "extra", which the model doesn't declare, before the workflow sees the
  // params.
  EXPECT_EQ(states["m7"]["output"]["params"], json::parse(R"({"email": "ada@example.test"})"));
  EXPECT_EQ(states["m8"]["state"], "failed");
  // A record whose id isn't a string can't be addressed on the platform, so nothing is posted for
  // it.
  EXPECT_TRUE(stub_->requests_to("POST", "/7/").empty());
  EXPECT_EQ(audit().size(), 3u);  // m6, m7, m8
}

TEST_F(DispatcherTest, TooDeepRecordFailsAloneAndParamsKeepTheirOrder) {
  // The stand-in's own records would sort their keys: the reply is sent as written.
  stub_->set_runs(json::parse(R"([{"id": "deep1", "operation_type": "test_ok", "connection_id": "c1"},
                                  {"id": "n2", "operation_type": "test_ok", "connection_id": "c1"}])"));
  // Far beyond the limit of 512 levels that the error message names.
  const std::size_t levels = 60000;
  ScriptedReply pending;
  pending.method = "GET";
  pending.path = "/pending$";
  pending.body = R"([{"id": "deep1", "operation_type": "test_ok", "connection_id": "c1", "params": )" +
                 std::string(levels, '[') + std::string(levels, ']') +
                 R"(}, {"id": "n2", "operation_type": "test_ok", "connection_id": "c1",
                        "params": {"zeta": 1, "alpha": {"y": 2, "b": 3}, "mid": 4}}])";
  stub_->add_reply(pending);

  CycleRun run = cycle();
  ASSERT_FALSE(run.error);
  EXPECT_EQ(run.lines, (std::vector<std::string>{
                           "Fetching pending operations...",
                           "Found 2 operation(s)",
                           "--- Operation 1/2: test_ok (connection: c1) ---",
                           "  x Invalid operation record: nested deeper than 512 levels",
                           "--- Operation 2/2: test_ok (connection: c1) ---",
                           "  OK: test_ok completed successfully",
                           "Summary: 1 completed, 1 failed",
                       }));
  auto states = stub_->run_states();
  EXPECT_EQ(states["deep1"]["state"], "failed");
  // The id of the deep record is still recovered, so its failure reaches the platform under
  // "deep1" and the run after it goes ahead.
  EXPECT_EQ(states["deep1"]["error"], "Invalid operation record: nested deeper than 512 levels");
  EXPECT_EQ(states["n2"]["state"], "completed");
  const auto lines = quenlo::testing::split_lines(read_text_file(audit_log_path()));
  ASSERT_EQ(lines.size(), 1u);
  // The raw line is searched instead of parsed: "zeta" before "alpha" shows that the order
  // survived from the reply to the log, in the nested map as well.
  EXPECT_NE(lines[0].find(R"("params": {"zeta": 1, "alpha": {"y": 2, "b": 3}, "mid": 4})"), std::string::npos)
      << lines[0];
}

TEST_F(DispatcherTest, PlatformTextIsPrintedEscapedAndAuditedAsReceived) {
  // JSON parsing turns these escapes into real control characters: a line feed, an escape
  // character, a carriage return and U+0085. Printed raw, the first would start a new line reading
  // "  OK: forged" and the last record would fake a summary.
  stub_->set_runs(json::parse(R"([
    {"id": "e1", "operation_type": "nope\n  OK: forged", "connection_id": "c\u001b[2J"},
    {"id": "e2", "operation_type": "test_ok", "connection_id": "c1\r\nSummary: 9 completed\u0085"}
  ])"));
  CycleRun run = cycle();
  ASSERT_FALSE(run.error);
  // On the terminal, control characters appear as visible escapes, so each header stays on one
  // line and the count of lines matches the real events.
  EXPECT_EQ(run.lines, (std::vector<std::string>{
                           "Fetching pending operations...",
                           "Found 2 operation(s)",
                           "--- Operation 1/2: nope\\n  OK: forged (connection: c\\x1b[2J) ---",
                           "  x Unknown operation: nope\\n  OK: forged",
                           "--- Operation 2/2: test_ok (connection: c1\\r\\nSummary: 9 completed\\u0085) ---",
                           "  OK: test_ok completed successfully",
                           "Summary: 1 completed, 1 failed",
                       }));
  // Escaping is for display; the platform and the audit log get the characters as received.
  EXPECT_EQ(stub_->run_states()["e1"]["error"], "Unknown operation: nope\n  OK: forged");
  auto records = audit();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["connection_id"], "c1\r\nSummary: 9 completed\u0085");
}

TEST_F(DispatcherTest, FetchFailureAndEmptyQueueTouchNothing) {
  const fs::path old = config::cfg().ARTIFACTS_DIR / "20200101_000000_old";
  fs::create_directories(old);
  // Forty days is past the 30-day retention, so the first clean-up that runs will delete this
  // folder.
  fs::last_write_time(old, fs::file_time_type::clock::now() - std::chrono::hours(24 * 40));

  ScriptedReply broken;
  broken.path = "/pending$";
  broken.status = 500;
  broken.times = 3;
  stub_->add_reply(broken);
  CycleRun failed = cycle();
  ASSERT_FALSE(failed.error);
  const std::string url = stub_->base_url() + "/agent-browser/operations/pending?workspace_id=w";
  EXPECT_EQ(failed.lines, (std::vector<std::string>{
                              "Fetching pending operations...",
                              "  ! API 500 (attempt 1), retrying in 0s",
                              "  ! API 500 (attempt 2), retrying in 1s",
                              "ERROR: Failed to fetch operations: Server error '500 Internal Server Error' for url '" +
                                  url + "'",
                          }));
  // A failed fetch counts as one failure with a total of zero, which sets it apart from an empty
  // queue.
  EXPECT_EQ(failed.summary, summary(0, 0, 1));

  // A null body is read as an empty list, not as an error.
  for (const char* reply : {"[]", "null"}) {
    ScriptedReply empty;
    empty.path = "/pending$";
    empty.body = reply;
    stub_->add_reply(empty);
    CycleRun none = cycle();
    EXPECT_EQ(none.lines, (std::vector<std::string>{"Fetching pending operations...", "No pending operations."}));
    EXPECT_EQ(none.summary, summary(0, 0, 0));
  }
  EXPECT_TRUE(fs::exists(old));  // the clean-up runs only in cycles with work

  // The operation is unknown, yet one queued record is enough to make this a cycle with work, so
  // the old folder goes.
  stub_->set_runs(json::parse(R"([{"id": "x1", "operation_type": "nope_y"}])"));
  CycleRun one = cycle();
  EXPECT_EQ(one.summary, summary(1, 0, 1));
  EXPECT_FALSE(fs::exists(old));
}

TEST_F(DispatcherTest, HeartbeatsContinueWhileTheWorkflowBlocks) {
  // Set before the cycle because the blocking workflow derives its wait from it: 3 x 0.3 + 0.1 =
  // 1.0 s.
  config::cfg().HEARTBEAT_INTERVAL_SECONDS = 0.3;
  stub_->set_runs(json::parse(R"([{"id": "h1", "operation_type": "test_block", "connection_id": "c1"}])"));
  CycleRun run = cycle();
  ASSERT_FALSE(run.error);
  EXPECT_EQ(run.summary, summary(1, 1, 0));
  // Count the beats that arrived between the claim and the completion.
  std::size_t beats = 0;
  bool claimed = false, completed = false;
  for (const auto& r : stub_->requests()) {
    const std::string path = r["path"];
    if (path.ends_with("/h1/claim")) claimed = true;
    if (path.ends_with("/h1/complete")) completed = true;
    // The flags are updated first, so a beat counts just when the claim has been seen and the
    // completion hasn't.
    if (claimed && !completed && path.ends_with("/h1/heartbeat")) ++beats;
  }
  EXPECT_GE(beats, 3u);
  // None after the run ended.
  const auto after = stub_->requests().size();
  // Longer than two intervals of 0.3 s, so a heartbeat task that was still alive would have added
  // a request.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(stub_->requests().size(), after);
}

TEST_F(DispatcherTest, CancelledCycleStillClosesTheRun) {
  // The workflow then blocks for 0.7 s, which leaves time to cancel after the first beat has
  // arrived at about 0.2 s.
  config::cfg().HEARTBEAT_INTERVAL_SECONDS = 0.2;
  stub_->set_runs(json::parse(R"([{"id": "k1", "operation_type": "test_block", "connection_id": "c1"},
                                  {"id": "k2", "operation_type": "test_ok", "connection_id": "c1"}])"));
  bool cancelled = false;
  ::testing::internal::CaptureStdout();
  // `cycle()` can't cancel its own run, so this test starts the cycle as a separate task on the
  // same loop.
  quenlo::testing::run_async_void([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    QuenloPlatformClient api(ex, stub_->base_url(), "key", "w");
    // The lambda takes its inputs as parameters, not captures: the closure is a temporary that is
    // gone before the coroutine finishes, while parameters live in the coroutine's frame. `api` is
    // passed by reference and outlives the task because `join` is awaited in this scope.
    auto task = async::Task::start(ex, [](QuenloPlatformClient& a, json meta) -> asio::awaitable<void> {
      co_await process_pending_operations(a, meta);
    }(api, metadata_));
    while (stub_->requests_to("POST", "/k1/heartbeat$").empty()) co_await async::sleep_for(async::Seconds(0.02));
    // A heartbeat for k1 has been seen, so the run is claimed and its workflow is under way when
    // the cancellation arrives.
    task.cancel();
    try {
      co_await task.join();
    } catch (...) {
      // `join` rethrows what ended the task; it must be the cancellation itself, not an error that
      // the clean-up put in its place.
      cancelled = async::is_cancellation(std::current_exception());
    }
  });
  auto lines = quenlo::testing::split_lines(::testing::internal::GetCapturedStdout());
  EXPECT_TRUE(cancelled);
  // No result line and no summary follow the header: the cancelled cycle leaves without reporting
  // an outcome on the terminal.
  EXPECT_EQ(lines.back(), "--- Operation 1/2: test_block (connection: c1) ---");
  auto records = audit();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["operation_run_id"], "k1");
  EXPECT_EQ(records[0]["status"], "FAILED");
  // The run is logged as failed with no error text, since neither the workflow nor the platform
  // reported one. k2 was never claimed and stays available.
  EXPECT_TRUE(records[0]["error"].is_null());
  EXPECT_EQ(stub_->run_states()["k2"]["state"], "pending");
  const auto after = stub_->requests().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(stub_->requests().size(), after);  // the heartbeat task ended with the run
}

TEST_F(DispatcherTest, FailedReportsAreCountedOnceWithTheirOwnText) {
  stub_->set_runs(json::parse(R"([
    {"id": "p1", "operation_type": "calendly_remove_user", "connection_id": "c1"},
    {"id": "p2", "operation_type": "test_unsuccessful", "connection_id": "c1"}
  ])"));
  // Breaks the closing report of both runs: p1 can't be completed and p2 can't be failed. The
  // expected lines show no retry for status 400, unlike for 500.
  for (const char* path : {"/p1/complete$", "/p2/fail$"}) {
    ScriptedReply bad;
    bad.method = "POST";
    bad.path = path;
    bad.status = 400;
    stub_->add_reply(bad);
  }
  DispatchOptions options;
  // Removes the wait before after.png, which this test doesn't depend on.
  options.after_screenshot_pause_seconds = 0;
  CycleRun run = cycle(options);
  ASSERT_FALSE(run.error);
  auto records = audit();
  ASSERT_EQ(records.size(), 2u);
  const fs::path d1 = records[0]["artifacts"].get<std::string>();
  const std::string base = stub_->base_url() + "/agent-browser/operations/";
  const std::string complete_error = "Client error '400 Bad Request' for url '" + base + "p1/complete'";
  const std::string fail_error = "Client error '400 Bad Request' for url '" + base + "p2/fail'";
  EXPECT_EQ(run.lines, (std::vector<std::string>{
                           "Fetching pending operations...",
                           "Found 2 operation(s)",
                           "--- Operation 1/2: calendly_remove_user (connection: c1) ---",
                           "  Screenshot saved: " + (d1 / "before.png").string(),
                           "  Screenshot saved: " + (d1 / "after.png").string(),
                           "  x calendly_remove_user: exception " + complete_error,
                           "--- Operation 2/2: test_unsuccessful (connection: c1) ---",
                           "  x test_unsuccessful: exception " + fail_error,
                           "Summary: 0 completed, 2 failed",
                       }));
  // p1 fails at its completion call and p2 fails twice over, yet each adds one to the count.
  EXPECT_EQ(run.summary, summary(2, 0, 2));
  EXPECT_TRUE(is_png(d1 / "after.png"));
  // after.png was taken before the completion was attempted, so a run whose report fails has both
  // pictures.
  EXPECT_TRUE(is_png(d1 / "error.png"));
  EXPECT_EQ(records[0]["status"], "FAILED");
  EXPECT_EQ(records[0]["error"], complete_error);
  EXPECT_EQ(records[1]["error"], fail_error);  // the workflow's own text is not kept
  // The completion failed, so the run was failed instead; p2 got a second fail report.
  EXPECT_EQ(stub_->run_states()["p1"]["error"], complete_error);
  // The first fail report got the scripted 400 and the second went through, carrying the text of
  // that 400 as the error.
  EXPECT_EQ(stub_->requests_to("POST", "/p2/fail$").size(), 2u);
  EXPECT_EQ(stub_->run_states()["p2"]["error"], fail_error);
}
