#pragma once
// Shared pieces of the Calendly workflow tests: a real headless browser on
// the fixture console, a clock that shortens every pause tenfold, and a way to
// await a workflow on a fresh event loop.
#include <exception>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include "automation/workflow.h"
#include "browser/browser_manager.h"
#include "common/async.h"
#include "common/log.h"
#include "support/fixture_server.h"

namespace quenlo::testing {

// Collects the message text of every log line while alive.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<Sink>()) { add_log_sink(sink_); }
  ~LogCapture() { remove_log_sink(sink_); }
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(sink_->guard);
    return sink_->lines;
  }
  bool contains(const std::string& line) const {
    for (const auto& l : lines())
      if (l == line) return true;
    return false;
  }

 private:
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    std::mutex guard;
    std::vector<std::string> lines;
    void sink_it_(const spdlog::details::log_msg& msg) override {
      std::lock_guard<std::mutex> lock(guard);
      lines.emplace_back(msg.payload.data(), msg.payload.size());
    }
    void flush_() override {}
  };
  std::shared_ptr<Sink> sink_;
};

// Awaits `workflow` on its own io_context and returns its result. `ticks`,
// when given, counts how often the loop ran other work meanwhile.
template <class W>
automation::WorkflowResult run_workflow(W&& workflow, const automation::WorkflowContext& ctx,
                                        std::optional<nlohmann::ordered_json> params, int* ticks = nullptr) {
  asio::io_context io;
  std::optional<automation::WorkflowResult> result;
  std::exception_ptr error;
  bool done = false;
  asio::co_spawn(io, workflow(ctx, std::move(params)),
                 [&](std::exception_ptr e, automation::WorkflowResult r) {
                   done = true;
                   error = e;
                   if (!e) result = std::move(r);
                 });
  if (ticks != nullptr) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          asio::steady_timer timer(co_await asio::this_coro::executor);
          while (!done) {
            timer.expires_after(std::chrono::milliseconds(5));
            co_await timer.async_wait(asio::use_awaitable);
            ++*ticks;
          }
        },
        asio::detached);
  }
  io.run();
  if (error) std::rethrow_exception(error);
  return *result;
}

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A headless Chrome on a fresh profile, the fixture server, and a clock that
// runs every pause and poll at a tenth of its length: the console's late
// menus still render within the workflows' waits.
class CalendlyBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = std::make_unique<TempHome>();
    server_ = std::make_unique<FixtureServer>();
    browser_ = std::make_unique<browser::BrowserManager>(clock_);
    browser::InitOptions opts;
    opts.headless = true;
    driver_ = &browser_->initialize("calendly", home_->path() / "browser-profile", opts);
  }
  void TearDown() override {
    if (browser_) browser_->shutdown();
    browser_.reset();
    server_.reset();
    home_.reset();
  }

  std::string console_url(const std::string& query = "") const {
    return server_->url("/calendly/users.html?reset=1" + (query.empty() ? "" : "&" + query));
  }

  automation::WorkflowContext context(const std::string& url, bool with_manager = true) {
    automation::WorkflowContext ctx;
    ctx.connection_info.default_url = url;
    ctx.connection_info.integration_key = "calendly";
    ctx.driver = driver_;
    ctx.browser = with_manager ? browser_.get() : nullptr;
    ctx.clock = &clock_;
    return ctx;
  }

  // The e-mail addresses and roles the console's table holds now, from a
  // fresh load of the stored state (the search filter cleared).
  std::vector<std::pair<std::string, std::string>> stored_users() {
    nlohmann::json users = driver_->execute_script(
        "return JSON.parse(localStorage.getItem('console-fixture-users') || '[]')"
        ".map(u => [u.email, u.role]);");
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& u : users) out.emplace_back(u[0].get<std::string>(), u[1].get<std::string>());
    return out;
  }
  std::optional<std::string> stored_role(const std::string& email) {
    for (const auto& [e, r] : stored_users())
      if (e == email) return r;
    return std::nullopt;
  }

  FakeClock clock_{0.1};
  std::unique_ptr<TempHome> home_;
  std::unique_ptr<FixtureServer> server_;
  std::unique_ptr<browser::BrowserManager> browser_;
  browser::WebDriver* driver_ = nullptr;
};

}  // namespace quenlo::testing
