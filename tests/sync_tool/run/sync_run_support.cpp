#include "sync_tool/run/sync_run_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "common/timefmt.h"

namespace quenlo::testing {

namespace fs = std::filesystem;

fs::path sync_binary() {
  const char* b = std::getenv("QUENLO_BUILD_DIR");
  return fs::path(b ? b : ".") / "bin" / "quenlo-sync";
}

std::map<std::string, std::string> fixture_cycle_env(const std::string& base_url, int port,
                                                     const std::string& apps, const fs::path& standin_bin,
                                                     const fs::path& calls) {
  std::map<std::string, std::string> vars = {
      {"QUENLO_WORKSPACE_ID", "ws-1"},
      {"QUENLO_SYNC_APPS", apps},
      {"QUENLO_SYNC_APP_URL", base_url},
      {"QUENLO_CALENDLY_ADMIN_USERS_URL", base_url + "/sync_apps/calendly.html"},
      {"QUENLO_LINEAR_MEMBERS_URL", base_url + "/sync_apps/linear.html"},
      {"QUENLO_NETWORK_PROBE_HOST", "127.0.0.1"},
      {"QUENLO_NETWORK_PROBE_PORT", std::to_string(port)},
      {"QUENLO_STANDIN_RECORD", calls.string()},
      {"PATH", standin_bin.string() + ":/usr/bin:/bin"},
  };
  for (const char* keep : {"QUENLO_CHROME_BINARY", "QUENLO_CHROMEDRIVER"})
    if (const char* v = std::getenv(keep)) vars[keep] = v;
  return vars;
}

namespace {

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

int bound_socket(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind failed");
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// True when a connection to `port` completes within `ms`.
bool connects_within(int port, int ms) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in a = loopback(port);
  ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  pollfd p{fd, POLLOUT, 0};
  bool ok = false;
  if (::poll(&p, 1, ms) == 1) {
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    ok = err == 0;
  }
  ::close(fd);
  return ok;
}

}  // namespace

int closed_port() {
  int port = 0;
  ::close(bound_socket(port));
  return port;
}

SilentListener::SilentListener() {
  listen_fd_ = bound_socket(port_);
  ::listen(listen_fd_, 0);
  // Fill the accept queue; later handshakes are dropped by the kernel.
  for (int i = 0; i < 4; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a = loopback(port_);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers_.push_back(fd);
  }
  for (int i = 0; i < 50 && connects_within(port_, 100); ++i) {
  }
  if (connects_within(port_, 1000)) throw std::runtime_error("the silent listener still accepts connections");
}

SilentListener::~SilentListener() {
  for (int fd : fillers_) ::close(fd);
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

std::vector<std::string> file_lines(const fs::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

std::string iso_ago(double seconds_ago) {
  const auto t = std::chrono::system_clock::now() -
                 std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(seconds_ago));
  return iso_utc(t);
}

}  // namespace quenlo::testing
