/*
 * Supplies tests with a loopback file server, temporary directories that remove themselves, a
 * replaced home and environment, and a fixture that combines them with a headless browser. The
 * fixture creates the home first, since the browser profile lies inside it, and starts the browser
 * on the first driver() call. Teardown shuts the browser down, scans /proc for leftover processes,
 * and only then drops the server and the home. Saved environment variables sit in one process-wide
 * map, so the lifetimes of two TempHome objects must not overlap.
 */
#include "support/fixture_server.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "common/config.h"

namespace quenlo::testing {

namespace fs = std::filesystem;

// A variable that is set but empty counts as unset. The fallback climbs from this source file:
// tests/support/fixture_server.cpp leads to tests/fixtures.
fs::path fixtures_dir() {
  if (const char* src = std::getenv("QUENLO_SOURCE_DIR"); src && *src) return fs::path(src) / "tests" / "fixtures";
  return fs::path(__FILE__).parent_path().parent_path() / "fixtures";
}

// ---- FixtureServer ----------------------------------------------------------

struct FixtureServer::Impl {
  httplib::Server server;
  std::thread thread;
  int port = -1;
};

// Binding happens before the thread starts, so the port is known at once. The wait for the running
// state sleeps at most 500 times 5 ms, about 2.5 s.
FixtureServer::FixtureServer(fs::path root) : impl_(std::make_unique<Impl>()) {
  auto& s = impl_->server;
  s.set_mount_point("/", root.string());
  s.set_keep_alive_max_count(1000);
  impl_->port = s.bind_to_any_port("127.0.0.1");
  if (impl_->port <= 0) throw std::runtime_error("fixture server: cannot bind 127.0.0.1");
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  for (int i = 0; i < 500 && !s.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

FixtureServer::~FixtureServer() {
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

int FixtureServer::port() const { return impl_->port; }
std::string FixtureServer::base_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }
// Adds the slash only when it is missing: "a.html" and "/a.html" give the same URL, and an empty
// path gives the root.
std::string FixtureServer::url(const std::string& path) const {
  return base_url() + (path.empty() || path[0] != '/' ? "/" : "") + path;
}
httplib::Server& FixtureServer::server() { return impl_->server; }

// ---- TempDir / TempHome -----------------------------------------------------

namespace {

fs::path make_temp_dir(const char* prefix) {
  // mkdtemp overwrites the six X characters in place, so it needs a writable string, which then
  // holds the final path.
  std::string tmpl = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("cannot create a temporary directory");
  return tmpl;
}

// Settings that a test environment may point at other binaries or the
// source tree; every other QUENLO_* variable is cleared for the test.
bool kept_variable(const std::string& name) {
  return name == "QUENLO_SOURCE_DIR" || name == "QUENLO_BUILD_DIR" || name == "QUENLO_CHROME_BINARY" ||
         name == "QUENLO_CHROMEDRIVER";
}

std::map<std::string, std::string> saved_quenlo_env() {
  std::map<std::string, std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string kv = *e;
    const auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    // Split at the first '=', so a value that itself contains '=' stays whole: "QUENLO_A=x=y"
    // yields "x=y".
    std::string k = kv.substr(0, eq);
    if (k.rfind("QUENLO_", 0) == 0 && !kept_variable(k)) out[k] = kv.substr(eq + 1);
  }
  return out;
}

// One TempHome at a time owns the saved environment (tests are sequential).
std::map<std::string, std::string>& stash() {
  static std::map<std::string, std::string> s;
  return s;
}

}  // namespace

TempDir::TempDir() : path_(make_temp_dir("quenlo-test-")) {}
TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

TempHome::TempHome() : path_(make_temp_dir("quenlo-home-")) {
  // old_home_ stays empty when HOME was not set, and the destructor takes that as the sign to
  // unset it again.
  if (const char* h = std::getenv("HOME")) old_home_ = h;
  // The variables are copied out before any is removed, because unsetenv changes the environ array
  // that the copy walks.
  stash() = saved_quenlo_env();
  for (const auto& [k, v] : stash()) ::unsetenv(k.c_str());
  ::setenv("HOME", path_.c_str(), 1);
  // Tests never open a visible window (there may be no display).
  ::setenv("QUENLO_BROWSER_HEADLESS", "1", 1);
  config::init_config();
}

TempHome::~TempHome() {
  if (old_home_.empty()) {
    ::unsetenv("HOME");
  } else {
    ::setenv("HOME", old_home_.c_str(), 1);
  }
  // First removes what the constructor or the test itself set, such as the headless switch;
  // restoring the saved values alone would leave those additions behind.
  for (const auto& [k, v] : saved_quenlo_env()) ::unsetenv(k.c_str());
  for (const auto& [k, v] : stash()) ::setenv(k.c_str(), v.c_str(), 1);
  stash().clear();
  config::init_config();
  std::error_code ec;
  fs::remove_all(path_, ec);
}

// ---- BrowserTest ------------------------------------------------------------

void BrowserTest::SetUp() {
  home_ = std::make_unique<TempHome>();
  server_ = std::make_unique<FixtureServer>();
  profile_dir_ = home_->path() / ".quenlo" / "browser-profile";
  browser_ = std::make_unique<browser::BrowserManager>(clock_);
}

browser::WebDriver& BrowserTest::driver() {
  // Later calls reuse the running driver, and a test that never calls this starts no browser.
  if (auto* d = browser_->driver()) return *d;
  browser::InitOptions o;
  o.headless = true;
  return browser_->initialize("test", profile_dir_, o);
}

void BrowserTest::TearDown() {
  // Read before shutdown, while the manager still has the driver. The null checks cover a SetUp
  // that ended before creating the browser.
  const int driver_pid = browser_ ? browser_->chromedriver_pid() : -1;
  if (browser_) browser_->shutdown();
  browser_.reset();
  // Nothing of this test's browser may outlive it.
  if (driver_pid > 0) {
    // Signal 0 delivers nothing and only tests for existence, so a nonzero result is the wanted
    // one.
    EXPECT_NE(::kill(driver_pid, 0), 0) << "chromedriver " << driver_pid << " survived";
  }
  // Chrome is recognised by the profile path in its command line, which is unique to this test's
  // home. The chromedriver check below looks only at children of this process, so drivers started
  // by other test processes do not count.
  EXPECT_TRUE(processes_matching(profile_dir_.string()).empty()) << "a Chrome on " << profile_dir_ << " survived";
  EXPECT_TRUE(child_processes_matching("chromedriver").empty()) << "a chromedriver of this test survived";
  server_.reset();
  home_.reset();
}

namespace {
int parent_of(const fs::path& proc_dir) {
  std::ifstream in(proc_dir / "stat");
  std::string stat;
  std::getline(in, stat);
  // The process name stands in parentheses and may itself contain spaces or ')', so parsing starts
  // after the last one: "42 (a) b) S 7" yields state S and parent 7.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 1));
  char state = 0;
  int ppid = -1;
  rest >> state >> ppid;
  // A zombie has already ended and only awaits collection, so it is not reported as a child.
  return state == 'Z' ? -1 : ppid;
}

std::vector<int> scan(const std::string& needle, bool children_only) {
  std::vector<int> out;
  const int self = static_cast<int>(::getpid());
  std::error_code ec;
  // A process may vanish during the scan; its files then read as empty and it is skipped.
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int pid = std::stoi(name);
    if (pid == self) continue;
    if (children_only && parent_of(entry.path()) != self) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string cmd = ss.str();  // empty for zombies and kernel threads
    // Arguments in cmdline are separated by NUL bytes; turning them into spaces lets a needle span
    // several arguments.
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    if (!cmd.empty() && cmd.find(needle) != std::string::npos) out.push_back(pid);
  }
  return out;
}
}  // namespace

std::vector<int> processes_matching(const std::string& needle) { return scan(needle, false); }
std::vector<int> child_processes_matching(const std::string& needle) { return scan(needle, true); }

}  // namespace quenlo::testing
