/*
 * Starts child programs, finds tools on PATH and names the system, behind the one HostOs object
 * that host_os returns. run spawns the child, then loops over waitpid and poll, feeding stdin and
 * collecting stdout until the child ends or the deadline passes. A child that outlives its
 * deadline is not killed: its pid and output pipe go into left_children, a list shared by the
 * whole process under left_mutex. Each later run first calls reap_left_children, which empties
 * those pipes and collects the children that have ended.
 */
#include "sync_tool/core/os.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include "common/child_env.h"

namespace quenlo::sync_tool {

namespace {

// Follows the shell's convention: a child ended by SIGKILL (9) reports 137.
int status_code(int wstatus) {
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
  return -1;
}

// Children left running past their wait bound, with the read end of their
// captured output (kept open so a late write does not kill them).
struct LeftChild {
  pid_t pid;
  int out_fd;
};
std::mutex left_mutex;
std::vector<LeftChild> left_children;

// Reaps the left children that have ended since the last call.
void reap_left_children() {
  std::lock_guard lock(left_mutex);
  for (auto it = left_children.begin(); it != left_children.end();) {
    int ws = 0;
    const pid_t r = ::waitpid(it->pid, &ws, WNOHANG);
    if (r == 0) {
      if (it->out_fd >= 0) {  // drain, so a chatty child never blocks on a full pipe
        char buf[4096];
        // run made this descriptor non-blocking, so the loop stops once the pipe is empty instead
        // of waiting under the lock.
        while (::read(it->out_fd, buf, sizeof buf) > 0) {
        }
      }
      ++it;
      continue;
    }
    // Any other answer from waitpid, a reaped pid or an error, means there is nothing left to wait
    // for, so the entry goes and its pipe is closed.
    if (it->out_fd >= 0) ::close(it->out_fd);
    it = left_children.erase(it);
  }
}

// write(2) that reports a closed reader as EPIPE instead of a SIGPIPE that
// would end this process.
ssize_t write_no_sigpipe(int fd, const char* data, size_t size) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  // A SIGPIPE already pending before the write is not ours to consume and must still be delivered
  // afterwards.
  const bool was_pending = sigismember(&pending, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  const ssize_t n = ::write(fd, data, size);
  const int err = errno;
  if (n < 0 && err == EPIPE && !was_pending) {
    timespec zero{0, 0};
    // Takes the SIGPIPE raised by the failed write off the pending set; otherwise restoring the
    // old mask would deliver it.
    sigtimedwait(&pipe_set, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // The calls above may change errno, and run decides from it whether to close the child's stdin.
  errno = err;
  return n;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

class HostOs final : public Os {
 public:
  std::string system() const override {
    if (const char* forced = std::getenv("QUENLO_SYNC_OS_NAME"); forced && *forced) return forced;
    struct utsname u {};
    if (::uname(&u) != 0) return "";
    return u.sysname;
  }

  std::optional<std::filesystem::path> which(const std::string& tool) const override {
    if (tool.empty()) return std::nullopt;
    auto runnable = [](const std::string& p) {
      struct stat st {};
      return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
    };
    if (tool.find('/') != std::string::npos) {
      if (runnable(tool)) return std::filesystem::path(tool);
      return std::nullopt;
    }
    const char* path_env = std::getenv("PATH");
    const std::string path = path_env ? path_env : "/usr/local/bin:/usr/bin:/bin";
    size_t pos = 0;
    // The <= lets a trailing colon, or an empty PATH, yield one last empty entry. "/a::/b" gives
    // /a, the working folder and /b.
    while (pos <= path.size()) {
      size_t end = path.find(':', pos);
      if (end == std::string::npos) end = path.size();
      // An empty entry is the working folder.
      const std::filesystem::path dir = end > pos ? std::filesystem::path(path.substr(pos, end - pos))
                                                  : std::filesystem::path(".");
      const std::filesystem::path candidate = dir / tool;
      if (runnable(candidate.string())) return candidate;
      pos = end + 1;
    }
    return std::nullopt;
  }

  ChildResult run(const std::vector<std::string>& argv, const ChildOptions& options) const override {
    reap_left_children();
    ChildResult result;
    if (argv.empty() || argv[0].empty()) return result;

    int in_pipe[2] = {-1, -1};
    int out_pipe[2] = {-1, -1};
    // O_CLOEXEC keeps the pipe ends out of the child, except the copies that dup2 puts on 0 and 1.
    if (options.stdin_text && ::pipe2(in_pipe, O_CLOEXEC) != 0) return result;
    if (options.capture_output && ::pipe2(out_pipe, O_CLOEXEC) != 0) {
      close_fd(in_pipe[0]);
      close_fd(in_pipe[1]);
      return result;
    }

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (options.stdin_text)
      posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
    else
      posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (options.capture_output) posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    if (options.discard_stderr) posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);

    // The child starts with no blocked signals and the default handling of
    // the ones this process may ignore or catch.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGQUIT}) sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> args = argv;
    ChildEnvironment env;
    auto cargv = c_strings(args);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, cargv[0], &fa, &attr, cargv.data(), env.envp());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    // The parent must drop the child's ends: while it held the write end, drain would never see
    // end of output, and while it held the read end, a closed stdin would never show as EPIPE.
    close_fd(in_pipe[0]);
    close_fd(out_pipe[1]);
    if (rc != 0) {
      close_fd(in_pipe[1]);
      close_fd(out_pipe[0]);
      return result;
    }
    result.started = true;

    int in_fd = in_pipe[1];
    int out_fd = out_pipe[0];
    if (in_fd >= 0) ::fcntl(in_fd, F_SETFL, O_NONBLOCK);
    if (out_fd >= 0) ::fcntl(out_fd, F_SETFL, O_NONBLOCK);
    const std::string stdin_text = options.stdin_text.value_or("");
    size_t written = 0;
    if (in_fd >= 0 && stdin_text.empty()) close_fd(in_fd);

    using clock = std::chrono::steady_clock;
    std::optional<clock::time_point> deadline;
    // A negative bound counts as zero, which still allows one waitpid check below before the loop
    // gives up.
    if (options.timeout_seconds)
      deadline = clock::now() + std::chrono::duration_cast<clock::duration>(
                                    std::chrono::duration<double>(std::max(0.0, *options.timeout_seconds)));

    auto drain = [&] {
      char buf[4096];
      for (;;) {
        const ssize_t n = ::read(out_fd, buf, sizeof buf);
        if (n > 0) {
          result.output.append(buf, static_cast<size_t>(n));
          continue;
        }
        if (n == 0) close_fd(out_fd);  // end of output
        return;
      }
    };

    for (;;) {
      int ws = 0;
      const pid_t r = ::waitpid(pid, &ws, WNOHANG);
      if (r == pid) {
        result.finished = true;
        result.exit_status = status_code(ws);
        break;
      }
      if (r < 0 && errno != EINTR) {  // not our child any more: nothing left to wait for
        result.finished = true;
        break;
      }
      // poll is not told of the child's exit, so waits are cut to 20 ms, or less near the
      // deadline: with 7 ms left it waits 7.
      int wait_ms = 20;
      if (deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - clock::now()).count();
        if (left <= 0) break;
        wait_ms = static_cast<int>(std::min<long long>(wait_ms, left));
      }
      pollfd fds[2];
      nfds_t n = 0;
      if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
      if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
      if (n == 0) {
        ::poll(nullptr, 0, wait_ms);
        continue;
      }
      if (::poll(fds, n, wait_ms) <= 0) continue;
      if (in_fd >= 0) {
        // Tried even if only the output was ready; a full pipe then gives EAGAIN and the same
        // bytes are offered again next round.
        const ssize_t w = write_no_sigpipe(in_fd, stdin_text.data() + written, stdin_text.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        // An error such as EPIPE means the child stopped reading, so the rest of the text is given
        // up while the wait goes on.
        if (written == stdin_text.size() || (w < 0 && errno != EAGAIN && errno != EINTR)) close_fd(in_fd);
      }
      if (out_fd >= 0) drain();
    }

    close_fd(in_fd);
    if (result.finished) {
      // Output written before the exit is in the pipe; a grandchild that
      // keeps the pipe open is not waited for.
      if (out_fd >= 0) drain();
      close_fd(out_fd);
      return result;
    }
    if (out_fd >= 0) drain();
    std::lock_guard lock(left_mutex);
    // From here reap_left_children owns the pid and the descriptor, so run must neither close the
    // one nor wait for the other.
    left_children.push_back({pid, out_fd});
    return result;
  }
};

}  // namespace

const Os& host_os() {
  static const HostOs os;
  return os;
}

}  // namespace quenlo::sync_tool
