/*
 * Supports a sync cycle: it prepares the folders, keeps two cycles from running at once and tests
 * whether a host can be reached. Folder and lock work goes to the shared config and daemon
 * helpers, with the sync tool's own paths. The network test resolves the host and tries its
 * addresses in turn until one TCP connection opens; it sends no data over it. A caller that gets
 * the lock has to release it when its cycle ends.
 */
#include "sync_tool/core/guard.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <memory>

#include "common/config.h"
#include "common/daemon.h"
#include "common/report.h"
#include "sync_tool/core/registry.h"
#include "sync_tool/exporters/exporters.h"

namespace quenlo::sync_tool {

void _ensure_dirs() {
  config::ensure_dirs();
  config::ensure_private_dir(SYNC_CONFIG_DIR());
  // Driven by the registry, so a newly registered app gets its folder without a change here.
  for (const auto& key : registry_keys()) config::ensure_private_dir(exporters::download_dir(key));
}

// The PID-file rule of the daemons, with the cycle's own notice: exclusive
// creation when absent, a stale file taken over under a folder lock.
bool _acquire_sync_lock() {
  return daemon::acquire_pid_lock(SYNC_LOCK_PATH(), [](long long pid) {
    report::line("Another sync is already running (pid " + std::to_string(pid) + "). Skipping this run.");
  });
}

void _release_sync_lock() { daemon::release_pid_file(SYNC_LOCK_PATH()); }

namespace {

// Owns one descriptor and closes it on every return path of connect_within. Copying is deleted
// because two owners would close the same number twice; a negative value means there is nothing to
// close.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// One non-blocking connect, waited for at most `timeout_ms`.
bool connect_within(const addrinfo& ai, int timeout_ms) {
  Fd fd(::socket(ai.ai_family, ai.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.ai_protocol));
  if (fd.get() < 0) return false;
  if (::connect(fd.get(), ai.ai_addr, ai.ai_addrlen) == 0) return true;
  if (errno != EINPROGRESS) return false;
  // A fixed end point, so a poll interrupted by a signal goes on with the time left: 300 ms into
  // 1000, the next wait is at most 700.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd.get(), POLLOUT, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return false;
    // A refused connection also makes the socket writable, so only SO_ERROR tells success from
    // failure.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return false;
    return err == 0;
  }
}

}  // namespace

bool _check_network() { return _check_network(config::cfg().NETWORK_PROBE_HOST, config::cfg().NETWORK_PROBE_PORT); }

bool _check_network(const std::string& host, int port, double timeout) {
  // Written as !(timeout > 0) so that NaN is refused as well.
  if (port < 1 || port > 65535 || !(timeout > 0)) return false;
  // Rounds up so that 0.0004 s becomes 1 ms, not 0; the cap of one day keeps the value within int.
  const int timeout_ms = static_cast<int>(std::min(std::ceil(timeout * 1000.0), 86400000.0));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found) return false;
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
  // Each address gets the full timeout, so two silent ones at 1000 ms can take 2000.
  for (const addrinfo* ai = found; ai; ai = ai->ai_next)
    if (connect_within(*ai, timeout_ms)) return true;
  return false;
}

}  // namespace quenlo::sync_tool
