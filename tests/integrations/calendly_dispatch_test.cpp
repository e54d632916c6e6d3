// One calendly_remove_user run from the platform stand-in, through the
// dispatcher and a real browser, to the audit record and the screenshots.
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "actions/dispatcher.h"
#include "actions/platform_client.h"
#include "automation/operation.h"
#include "common/config.h"
#include "integrations/calendly/workflows.h"
#include "platform_stub/platform_stub.h"
#include "support/fixture_server.h"

namespace {

using namespace quenlo;
namespace qt = quenlo::testing;
using nlohmann::json;

// A file that can't be opened reads as an empty string, which the size check on the screenshots
// then catches.
std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(CalendlyDispatch, RemoveUserRunEndsCompletedWithScreenshots) {
  qt::TempHome home;
  ::setenv("QUENLO_BROWSER_HEADLESS", "1", 1);
  // Runs after the temporary home and the headless variable are in place, so the configuration is
  // set up from the test's environment and not the caller's.
  config::init_config();
  qt::FixtureServer fixtures;

  qt::PlatformStubOptions options;
  options.runs = json::array({{{"id", "run-1"},
                               {"operation_type", "calendly_remove_user"},
                               {"params", {{"email", "ann@example.com"}}},
                               {"connection_id", "conn-1"}}});
  qt::PlatformStub stub(options);
  // Keyed by connection id: "conn-1" has to equal the run's connection_id for the run to find its
  // start URL. The reset=1 in that URL puts the console back to its starting users.
  const json metadata = {{"conn-1",
                          {{"integration_key", "calendly"},
                           {"default_url", fixtures.url("/calendly/users.html?reset=1")},
                           {"name", "Calendly"}}}};

  // The registry outlives a single test. Clearing it first leaves just the operations registered
  // here, and clearing it again after the run keeps them out of later tests.
  automation::clear_registry();
  calendly::register_calendly_operations();

  json summary;
  async::run_main(
      [&](async::Event&) -> async::awaitable<int> {
        actions::QuenloPlatformClient api(co_await asio::this_coro::executor, stub.base_url(), "", "ws-1");
        summary = co_await actions::process_pending_operations(api, metadata);
        // A destructor can't co_await, so the client is closed explicitly while the event loop is
        // still running.
        co_await api.aclose();
        co_return 0;
      },
      false);
  ::unsetenv("QUENLO_BROWSER_HEADLESS");
  automation::clear_registry();

  EXPECT_EQ(summary, (json{{"total", 1}, {"completed", 1}, {"failed", 0}}));
  auto states = stub.run_states();
  EXPECT_EQ(states["run-1"]["state"], "completed") << states.dump();
  EXPECT_EQ(states["run-1"]["output"], (json{{"success", true}, {"error", nullptr}})) << states.dump();

  // One audit record, completed, naming the run's artifact folder.
  std::ifstream audit(config::cfg().LOGS_DIR / "audit.log");
  std::string line, last;
  int records = 0;
  while (std::getline(audit, line)) {
    last = line;
    ++records;
  }
  // An assertion and not an expectation: with no record, last would be empty and json::parse()
  // would throw.
  ASSERT_EQ(records, 1);
  json record = json::parse(last);
  EXPECT_EQ(record["status"], "COMPLETED");
  EXPECT_EQ(record["operation_key"], "calendly_remove_user");
  EXPECT_EQ(record["params"], (json{{"email", "ann@example.com"}}));
  EXPECT_TRUE(record["error"].is_null());
  ASSERT_TRUE(record["artifacts"].is_string()) << last;
  const std::filesystem::path artifacts = record["artifacts"].get<std::string>();
  for (const char* shot : {"before.png", "after.png"}) {
    const std::string png = read_all(artifacts / shot);
    // Stops the test on a missing or tiny file before substr(). The letters PNG are bytes 1 to 3
    // of the signature, after one non-text byte.
    ASSERT_GT(png.size(), 8u) << shot;
    EXPECT_EQ(png.substr(1, 3), "PNG") << shot;
  }
  EXPECT_FALSE(std::filesystem::exists(artifacts / "error.png"));

  // The browser of the pass is gone.
  EXPECT_TRUE(qt::processes_matching(home.path().string()).empty());
}

}  // namespace
