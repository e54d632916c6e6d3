// bench_agent_tool [runs]: median cold start of `quenlo-agent status` (whole
// process: exec, configuration, output), the same for a Python interpreter
// that only imports a WebDriver client (for comparison), and the peak and
// current resident memory of an idle `quenlo-agent daemon` between polls
// against the loopback stand-in.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform_stub/platform_stub.h"

namespace fs = std::filesystem;
extern char** environ;

namespace {

// Copies the caller's environment without the entries that could carry personal settings into the
// measured process, then points HOME at the scratch folder. The session bus address is dropped and
// not replaced.
std::vector<std::string> base_env(const fs::path& home) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    if (kv.rfind("QUENLO_", 0) == 0 || kv.rfind("HOME=", 0) == 0 || kv.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) == 0)
      continue;
    env.push_back(kv);
  }
  env.push_back("HOME=" + home.string());
  return env;
}

// Starts argv[0] with its standard streams on /dev/null and returns at once; the caller must wait
// for the pid. execve does not search PATH, so argv[0] has to be a path. The pointer arrays are
// built before fork, which leaves the child only plain system calls to make.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  std::vector<char*> a, e;
  for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    dup2(devnull, 2);
    execve(a[0], a.data(), e.data());
    // Reached only when execve fails. _exit skips the stdio cleanup, so output buffered by the
    // parent is not written twice.
    _exit(127);
  }
  return pid;
}

double run_once_ms(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = spawn(argv, env);
  int st = 0;
  waitpid(pid, &st, 0);
  auto t1 = std::chrono::steady_clock::now();
  // Prints the raw wait status: an exit code of 127 appears as 32512 (127 * 256).
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) std::fprintf(stderr, "warning: %s exited with %d\n", argv[0].c_str(), st);
  return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

struct Stats {
  double median, p10, p90;
};

// Percentiles are picked from the sorted samples by truncated index, without interpolation: 50
// runs give indexes 24, 4 and 44 for median, p10 and p90. Needs at least one run.
Stats measure(int runs, const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  run_once_ms(argv, env);  // warm the page cache
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) ms.push_back(run_once_ms(argv, env));
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[static_cast<size_t>(q * (ms.size() - 1))]; };
  return {at(0.5), at(0.1), at(0.9)};
}

// Reads one number from /proc; strtol skips the blanks after the colon and stops at the unit.
// Gives -1 when the process or the field is absent.
long status_kib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field + ":", 0) == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 50;
  char tmpl[] = "/tmp/bench-agent-XXXXXX";
  const fs::path home = mkdtemp(tmpl);
  const std::string agent = QUENLO_AGENT_BINARY;
  auto env = base_env(home);

  Stats s = measure(runs, {agent, "status"}, env);
  std::printf("quenlo-agent status cold start: median %.2f ms (p10 %.2f, p90 %.2f) over %d runs\n", s.median, s.p10,
              s.p90, runs);

  if (access("/usr/bin/python3", X_OK) == 0) {
    Stats p = measure(runs, {"/usr/bin/python3", "-c", "import selenium.webdriver"}, env);
    std::printf("python3 -c 'import selenium.webdriver': median %.2f ms (p10 %.2f, p90 %.2f) over %d runs\n",
                p.median, p.p10, p.p90, runs);
  }

  {
    quenlo::testing::PlatformStub stub;
    auto denv = env;
    denv.push_back("QUENLO_API_URL=" + stub.base_url());
    denv.push_back("QUENLO_WORKSPACE_ID=bench");
    denv.push_back("QUENLO_API_KEY=bench-key");
    // Short intervals bring the daemon to its idle state within seconds.
    denv.push_back("QUENLO_POLL_INTERVAL_SECONDS=0.2");
    denv.push_back("QUENLO_POLL_MAX_IDLE_SECONDS=0.5");
    pid_t pid = spawn({agent, "daemon"}, denv);
    // Let it go through a few empty cycles, then sample between polls.
    stub.wait_for_requests("GET", "/agent-browser/operations/pending", 6, 30);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // VmHWM is the peak so far and VmRSS the present value, so both must be read before the daemon
    // is stopped.
    long hwm = status_kib(pid, "VmHWM"), rss = status_kib(pid, "VmRSS");
    std::printf("idle quenlo-agent daemon: peak resident %.2f MiB, resident now %.2f MiB\n", hwm / 1024.0,
                rss / 1024.0);
    kill(pid, SIGTERM);
    int st = 0;
    // Reaping here keeps the stub alive until the daemon is gone, and the home folder is deleted
    // only after that.
    waitpid(pid, &st, 0);
  }
  fs::remove_all(home);
  return 0;
}
