#pragma once
// Helpers of the run-mode tests: the built program, its environment in a
// temporary HOME, loopback ports that refuse or never answer, and the
// records it writes.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quenlo::testing {

std::filesystem::path sync_binary();  // bin/quenlo-sync

// A loopback port nothing listens on (connections are refused).
int closed_port();

// A loopback listener whose accept queue is full: a connection attempt
// neither succeeds nor is refused, so the network probe waits out its
// time-out (a cycle that holds the lock for a few seconds, without a browser).
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int port() const { return port_; }

 private:
  int listen_fd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

// The environment of a cycle over `apps` (e.g. "calendly,linear") against a
// fixture server at `base_url` on `port`: the web app and the app pages
// there, the network probe pointed at it, the OS tools' stand-ins in
// `standin_bin` recording to `calls`, and the caller's browser settings.
std::map<std::string, std::string> fixture_cycle_env(const std::string& base_url, int port,
                                                     const std::string& apps,
                                                     const std::filesystem::path& standin_bin,
                                                     const std::filesystem::path& calls);

// The lines of a file (none when it is missing).
std::vector<std::string> file_lines(const std::filesystem::path& p);

// UTC time text of "now - seconds_ago", as the records write it.
std::string iso_ago(double seconds_ago);

}  // namespace quenlo::testing
