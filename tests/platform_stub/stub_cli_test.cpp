// The quenlo-platform-stub program as other tests and the main-job script use
// it: one "listening on" line, API key check, recorded requests, static files,
// clean exit on SIGTERM.
#include "common/async.h"  // first: see actions/http_client.h
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>

#include "actions/platform_client.h"
#include "common/errors.h"

namespace fs = std::filesystem;
using namespace quenlo;
using nlohmann::json;

namespace {

// Runs the coroutine to its end on a private io_context. The completion handler stores an
// exception, which is rethrown after run() so that it reaches the test. The body parameter must
// stay alive until then, since a coroutine lambda reads its captures from the closure held there.
void run_loop(std::function<asio::awaitable<void>()> body) {
  asio::io_context io;
  std::exception_ptr error;
  asio::co_spawn(io, body(), [&](std::exception_ptr e) { error = e; });
  io.run();
  if (error) std::rethrow_exception(error);
}

}  // namespace

// Starts the real program as a child process, because its output line, signal handling and exit
// status can only be seen from outside. The process id in the directory name keeps simultaneous
// test processes apart.
TEST(PlatformStubProgram, ServesRecordsAndStopsOnSigterm) {
  const fs::path dir = fs::temp_directory_path() / ("quenlo-stub-cli-" + std::to_string(::getpid()));
  fs::create_directories(dir / "static");
  // Each temporary stream closes at the end of its statement, so the files are complete before the
  // child starts.
  std::ofstream(dir / "runs.json") << R"([{"id": "r1", "operation_type": "calendly_remove_user"}])";
  std::ofstream(dir / "connections.json") << R"([{"connection_id": "c1", "name": "Cal", "integration_key": "calendly"}])";
  std::ofstream(dir / "static" / "page.html") << "<p>hello</p>";

  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t pid = ::fork();
  // The child does nothing but redirect stdout and exec. If exec fails, _exit ends it without
  // running the exit handlers inherited from the test process.
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    const std::string runs = (dir / "runs.json").string(), conns = (dir / "connections.json").string(),
                      rec = (dir / "record.jsonl").string(), st = (dir / "static").string();
    ::execl(QUENLO_PLATFORM_STUB, QUENLO_PLATFORM_STUB, "--port", "0", "--runs", runs.c_str(), "--connections",
            conns.c_str(), "--record", rec.c_str(), "--static", st.c_str(), "--api-key", "K",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  // The parent has closed its write end by now, so if the child dies early fgets sees end of file
  // and returns null instead of blocking.
  FILE* f = ::fdopen(out[0], "r");
  char line[256] = {};
  ASSERT_NE(std::fgets(line, sizeof line, f), nullptr);
  std::cmatch m;
  // The child was given port 0, so this line is the one source of the real port.
  ASSERT_TRUE(std::regex_match(line, m, std::regex(R"(listening on (http://127\.0\.0\.1:\d+)\n)"))) << line;
  const std::string base = m[1];

  json pending, connections;
  bool refused = false;
  run_loop([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    actions::QuenloPlatformClient api(ex, base, "K", "w");
    pending = co_await api.get_pending_operations();
    connections = co_await api.get_connections();
    co_await api.claim_operation(json("r1"));
    const json after = co_await api.get_pending_operations();
    EXPECT_TRUE(after.empty());  // a claimed run leaves the pending list
    // The refused request is still recorded, because the stub records before it checks the key.
    actions::QuenloPlatformClient wrong(ex, base, "not-K", "w");
    try {
      co_await wrong.get_pending_operations();
    } catch (const actions::HttpStatusError& e) {
      refused = e.status() == 401;
    }
    auto page = co_await api.http().request("GET", base + "/static/page.html");
    EXPECT_EQ(page.body, "<p>hello</p>");
  });
  EXPECT_EQ(pending.size(), 1u);
  EXPECT_EQ(connections[0]["connection_id"], "c1");
  EXPECT_TRUE(refused);

  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::fclose(f);
  // WIFEXITED is false for a process killed outright by the signal, so this also shows that
  // SIGTERM was handled.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  std::ifstream rec(dir / "record.jsonl");
  std::vector<json> records;
  for (std::string l; std::getline(rec, l);) records.push_back(json::parse(l));
  // In order: pending, connections, claim, pending again, and the refused pending. Each call is
  // awaited before the next, which makes the indexes below dependable.
  ASSERT_EQ(records.size(), 5u);  // static files are not recorded
  EXPECT_EQ(records[0]["method"], "GET");
  EXPECT_EQ(records[0]["path"], "/agent-browser/operations/pending");
  EXPECT_EQ(records[0]["query"], json({{"workspace_id", "w"}}));
  EXPECT_EQ(records[2]["headers"]["Authorization"], "Bearer K");
  EXPECT_EQ(records[2]["path"], "/agent-browser/operations/r1/claim");
  EXPECT_TRUE(json::parse(records[2]["body"].get<std::string>()).contains("worker_id"));
  fs::remove_all(dir);
}
