#pragma once
// Test harness shared by every browser test: a loopback HTTP server for the
// fixture pages, a temporary HOME, and a GoogleTest fixture with a headless
// BrowserManager on a fresh profile.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "browser/browser_manager.h"
#include "common/clock.h"

namespace quenlo::testing {

// $QUENLO_SOURCE_DIR/tests/fixtures (set by CTest), else relative to this file.
std::filesystem::path fixtures_dir();

// Serves `root` as static files on 127.0.0.1:<ephemeral port> from a
// background thread; handlers can be added before or after start.
class FixtureServer {
 public:
  explicit FixtureServer(std::filesystem::path root = fixtures_dir());
  ~FixtureServer();
  int port() const;
  std::string base_url() const;                   // "http://127.0.0.1:PORT"
  std::string url(const std::string& path) const;  // base_url() + path ("/calendly/users.html")
  httplib::Server& server();                      // add Get/Post handlers for dynamic endpoints

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Sets HOME (and clears QUENLO_* overrides that would leak from the caller's
// environment, keeping QUENLO_SOURCE_DIR, QUENLO_BUILD_DIR, QUENLO_CHROME_BINARY
// and QUENLO_CHROMEDRIVER) to a fresh temporary directory, sets
// QUENLO_BROWSER_HEADLESS=1, runs config::init_config(), and restores
// everything on destruction.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::string old_home_;
};

// A fresh temporary directory, removed on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Fixture: TempHome, FixtureServer, and a headless BrowserManager on a fresh
// profile (opened lazily by driver()). Shuts everything down in TearDown.
class BrowserTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  FixtureServer& server() { return *server_; }
  browser::BrowserManager& browser() { return *browser_; }
  // Initialises the manager on first use ("test" label, profile under HOME).
  browser::WebDriver& driver();
  const std::filesystem::path& profile_dir() const { return profile_dir_; }
  FakeClock& clock() { return clock_; }  // the manager's clock (instant sleeps)

  std::unique_ptr<TempHome> home_;
  std::unique_ptr<FixtureServer> server_;
  FakeClock clock_{0.0};
  std::unique_ptr<browser::BrowserManager> browser_;
  std::filesystem::path profile_dir_;
};

// Pids of live processes whose command line contains `needle` (from /proc).
std::vector<int> processes_matching(const std::string& needle);
// The same among this process's own children.
std::vector<int> child_processes_matching(const std::string& needle);

}  // namespace quenlo::testing
