#include "common/daemon.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <system_error>

#include "common/child_env.h"
#include "common/config.h"
#include "common/files.h"
#include "common/report.h"

namespace quenlo::daemon {

namespace fs = std::filesystem;

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

// One decimal integer with an optional sign, surrounding white space allowed.
std::optional<long long> parse_pid_text(const std::string& text) {
  size_t b = 0, e = text.size();
  while (b < e && is_space(text[b])) ++b;
  while (e > b && is_space(text[e - 1])) --e;
  if (b == e) return std::nullopt;
  const char* first = text.data() + b;
  const char* last = text.data() + e;
  bool negative = false;
  if (*first == '+' || *first == '-') {
    negative = *first == '-';
    ++first;
  }
  if (first == last) return std::nullopt;
  unsigned long long magnitude = 0;
  auto [end, ec] = std::from_chars(first, last, magnitude);
  if (end != last) return std::nullopt;
  // Digits beyond any process id still form one integer: clamp, it is stale anyway.
  if (ec == std::errc::result_out_of_range || magnitude > static_cast<unsigned long long>(LLONG_MAX))
    return negative ? LLONG_MIN : LLONG_MAX;
  if (ec != std::errc()) return std::nullopt;
  long long v = static_cast<long long>(magnitude);
  return negative ? -v : v;
}

namespace {

long long pid_max() {
  static const long long value = [] {
    try {
      auto v = parse_pid_text(read_text_file("/proc/sys/kernel/pid_max"));
      if (v && *v > 0) return *v;
    } catch (const std::exception&) {
    }
    return 4194304LL;  // the kernel's upper limit
  }();
  return value;
}

bool exists_unguarded(const fs::path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  throw fs::filesystem_error("cannot test", p, std::error_code(errno, std::generic_category()));
}

// Serialises take-overs of stale files among processes of this user: an
// exclusive flock on the PID file's folder, held only for a read and a rename.
class FolderLock {
 public:
  explicit FolderLock(const fs::path& dir) {
    fd_ = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) throw fs::filesystem_error("cannot open folder", dir, std::error_code(errno, std::generic_category()));
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd_);
      throw fs::filesystem_error("cannot lock folder", dir, std::error_code(err, std::generic_category()));
    }
  }
  ~FolderLock() { ::close(fd_); }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace

// Only a positive id in the kernel's range names one process; 0 and
// negative numbers would probe process groups and always "succeed".
bool names_live_process(long long pid) {
  if (pid <= 0 || pid > pid_max()) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0;
}

namespace {

void refuse(long long pid, const fs::path& pid_path) {
  report::line("ERROR: Daemon already running (pid " + std::to_string(pid) + "). Remove " + pid_path.string() +
               " to override.");
}

}  // namespace

long long read_pid_file(const fs::path& pid_path) {
  try {
    auto v = parse_pid_text(read_text_file(pid_path));
    return v ? *v : -1;
  } catch (const std::exception&) {
    return -1;
  }
}

bool acquire_pid_file(const fs::path& pid_path) {
  return acquire_pid_lock(pid_path, [&](long long pid) { refuse(pid, pid_path); });
}

bool acquire_pid_lock(const fs::path& pid_path, const std::function<void(long long)>& on_held) {
  const std::string content = std::to_string(::getpid()) + "\n";
  const fs::path dir = pid_path.parent_path();
  // Each round either decides or sees the file change under it; a file that
  // keeps flipping between absent and present is pathological, so bound it.
  for (int round = 0; round < 1000; ++round) {
    if (!exists_unguarded(pid_path)) {
      config::ensure_private_dir(dir);
      if (config::create_private_text(pid_path, content)) return true;
      continue;  // created by someone else meanwhile: judge that file
    }
    std::optional<long long> old_pid;
    try {
      old_pid = parse_pid_text(read_text_file(pid_path));
    } catch (const std::exception&) {
    }
    if (old_pid && names_live_process(*old_pid)) {
      on_held(*old_pid);
      return false;
    }
    // Stale. Re-judge under the lock so that of several processes taking it
    // over at once only the first one writes; the others then see its id.
    config::ensure_private_dir(dir);
    FolderLock lock(dir);
    if (!exists_unguarded(pid_path)) continue;
    std::optional<long long> now_pid;
    try {
      now_pid = parse_pid_text(read_text_file(pid_path));
    } catch (const std::exception&) {
    }
    if (now_pid && names_live_process(*now_pid)) {
      on_held(*now_pid);
      return false;
    }
    config::write_private_text(pid_path, content);
    return true;
  }
  throw fs::filesystem_error("PID file keeps changing", pid_path, std::make_error_code(std::errc::resource_unavailable_try_again));
}

void release_pid_file(const fs::path& pid_path) {
  try {
    struct stat st;
    if (::lstat(pid_path.c_str(), &st) != 0) return;
    auto stored = parse_pid_text(read_text_file(pid_path));
    if (stored && *stored == static_cast<long long>(::getpid())) ::unlink(pid_path.c_str());
  } catch (...) {
  }
}

namespace {

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

}  // namespace

bool start_daemon_background(const std::string& module_path, const std::string& log_filename,
                             const std::vector<std::string>& daemon_args) {
  const fs::path logs_dir = config::cfg().LOGS_DIR;
  config::ensure_private_dir(logs_dir);
  const fs::path log_path = logs_dir / log_filename;
  // The daemon reads its key from the credential store or agent.env itself.
  ChildEnvironment env({"QUENLO_UNBUFFERED=1"});
  const fs::path script_path = fs::weakly_canonical(fs::absolute(module_path));
  std::vector<std::string> argv{script_path.string(), "daemon"};
  argv.insert(argv.end(), daemon_args.begin(), daemon_args.end());

  int log_fd = -1;
  try {
    // Owner-only from creation; an older, wider file is narrowed before the
    // child writes a byte.
    log_fd = ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
    if (log_fd < 0) throw std::runtime_error("cannot open " + log_path.string() + ": " + errno_text(errno));
    if (::fchmod(log_fd, 0600) != 0)
      throw std::runtime_error("cannot restrict " + log_path.string() + ": " + errno_text(errno));

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_adddup2(&actions, log_fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, log_fd, STDERR_FILENO);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // New session; default signal dispositions and an empty mask, so the
    // daemon's own SIGTERM handling is not disturbed by the caller's.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    auto cargv = c_strings(argv);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, cargv[0], &actions, &attr, cargv.data(), env.envp());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) throw std::runtime_error("cannot start " + script_path.string() + ": " + errno_text(rc));

    ::close(log_fd);
    log_fd = -1;
    config::ensure_private_file(log_path);
    report::line("Daemon started in background. Logs: " + log_path.string());
    return true;
  } catch (const std::exception& e) {
    if (log_fd >= 0) ::close(log_fd);
    report::line(std::string("ERROR: Failed to start daemon in background: ") + e.what());
    return false;
  }
}

}  // namespace quenlo::daemon
