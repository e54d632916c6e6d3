#include "browser/chromedriver_process.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/child_env.h"

namespace quenlo::browser {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Process start and stop run on real time on purpose: a test's fake clock
// must not make us give up on a child that is still starting.
namespace {

size_t discard_cb(char*, size_t size, size_t n, void*) { return size * n; }

bool status_ready(const std::string& url) {
  CURL* c = curl_easy_init();
  if (!c) return false;
  std::string body;
  curl_easy_setopt(c, CURLOPT_URL, (url + "/status").c_str());
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 2000L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard_cb);
  const bool ok = curl_easy_perform(c) == CURLE_OK;
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(c);
  return ok && status == 200;
}

}  // namespace

int live_group_members(pid_t pgid) {
  int n = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    // pid (comm) state ppid pgrp ...; comm may hold spaces and parentheses.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (!(rest >> state >> ppid >> pgrp)) continue;
    if (pgrp == pgid && state != 'Z' && state != 'X') ++n;
  }
  return n;
}

namespace {

// The executable `binary` names: a path as it is, a bare name from PATH.
std::string resolve_binary(const std::string& binary) {
  if (binary.find('/') != std::string::npos) return ::access(binary.c_str(), X_OK) == 0 ? binary : "";
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/local/bin:/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + binary;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// Group leader of the browser's processes. It runs chromedriver and watches
// its own stdin, a pipe whose only writer is this process: when we are gone
// (a crash, SIGKILL) the pipe reaches EOF and the watcher sends SIGTERM to the
// whole group, so no orphaned Chrome keeps holding the profile. Chrome shuts
// down cleanly on SIGTERM. The leader and the watcher ignore SIGTERM and
// leave once chromedriver has exited.
const char* kLeaderScript = R"SH(exec 3<&0
"$1" --port=0 </dev/null 3<&- &
d=$!
trap '' TERM INT HUP
{ read line <&3; kill -TERM 0; } &
w=$!
exec 3<&-
wait "$d"
kill -KILL "$w" 2>/dev/null
)SH";

}  // namespace

ChromedriverProcess::ChromedriverProcess(const std::string& binary) {
  const std::string exe = resolve_binary(binary);
  if (exe.empty()) throw std::runtime_error("cannot start chromedriver: " + binary + " is not an executable");
  char tmpl[] = "/tmp/quenlo-chromedriver-XXXXXX";
  const int log_fd = ::mkstemp(tmpl);
  if (log_fd < 0) throw std::runtime_error("cannot create the chromedriver log file");
  log_path_ = tmpl;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    ::close(log_fd);
    std::error_code ec;
    fs::remove(log_path_, ec);
    throw std::runtime_error("cannot create the browser watch pipe");
  }
  watch_fd_ = fds[1];  // close-on-exec: no other child of ours inherits it

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
  posix_spawn_file_actions_adddup2(&fa, log_fd, 1);
  posix_spawn_file_actions_adddup2(&fa, log_fd, 2);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Own process group, so stop() reaches Chrome and its helpers too, and a
  // terminal's Ctrl-C goes to us first rather than killing the browser mid-step.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGHUP);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // Port 0: chromedriver binds a free port itself and reports it, so there is
  // no window in which another process can take a port we picked.
  std::vector<std::string> args = {"/bin/sh", "-c", kLeaderScript, "quenlo-browser", exe};
  auto argv = c_strings(args);
  // Chrome inherits chromedriver's environment: neither gets our secrets.
  ChildEnvironment env;
  const int rc = ::posix_spawn(&pid_, "/bin/sh", &fa, &attr, argv.data(), env.envp());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(log_fd);
  ::close(fds[0]);
  if (rc != 0) {
    pid_ = -1;
    ::close(watch_fd_);
    watch_fd_ = -1;
    std::error_code ec;
    fs::remove(log_path_, ec);
    throw std::runtime_error("cannot start chromedriver (" + exe + "): " + std::strerror(rc));
  }

  const std::string started = "started successfully on port ";
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (reap_nohang()) {
      const std::string log = read_log();
      stop();
      throw ChromedriverExitedError("chromedriver exited at start: " + log);
    }
    const std::string log = read_log();
    if (const auto at = log.find(started); url_.empty() && at != std::string::npos) {
      const auto begin = at + started.size();
      const auto end = log.find_first_not_of("0123456789", begin);
      if (end != std::string::npos && end > begin) url_ = "http://127.0.0.1:" + log.substr(begin, end - begin);
    }
    if (!url_.empty() && status_ready(url_)) return;
    std::this_thread::sleep_for(20ms);
  }
  const std::string log = read_log();
  stop();
  throw std::runtime_error("chromedriver did not become ready within 30 s: " + log);
}

ChromedriverProcess::~ChromedriverProcess() { stop(); }

std::string ChromedriverProcess::read_log() const {
  std::ifstream in(log_path_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool ChromedriverProcess::reap_nohang() {
  if (reaped_) return true;
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_ || (r < 0 && errno == ECHILD)) reaped_ = true;
  return reaped_;
}

void ChromedriverProcess::stop() {
  if (watch_fd_ >= 0) {
    ::close(watch_fd_);  // the watcher now stops chromedriver (and Chrome) itself
    watch_fd_ = -1;
  }
  if (pid_ <= 0) return;
  const pid_t pgid = pid_;
  auto wait_empty = [&](std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      reap_nohang();
      if (reaped_ && live_group_members(pgid) == 0) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(25ms);
    }
  };
  // Chrome shuts down cleanly on SIGTERM (it writes cookies and session state).
  ::kill(-pgid, SIGTERM);
  if (!wait_empty(10s)) {
    ::kill(-pgid, SIGKILL);
    wait_empty(10s);
  }
  if (!reaped_) {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
  }
  pid_ = -1;
  std::error_code ec;
  fs::remove(log_path_, ec);
}

}  // namespace quenlo::browser
