#pragma once
// One chromedriver child process: started in its own process group on a
// loopback port it picks itself, stopped together with every process of that
// group (Chrome and its helpers) by stop(), and also when this process dies
// without calling it.
#include <sys/types.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace quenlo::browser {

// chromedriver ended before it served (it gives up, for one, when the port
// it picked is free on IPv4 but taken on IPv6). Worth another try.
class ChromedriverExitedError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ChromedriverProcess {
 public:
  // Starts `binary` (a path, or a name looked up on PATH) and waits until it
  // serves. Throws std::runtime_error with the driver's output on failure.
  explicit ChromedriverProcess(const std::string& binary);
  ~ChromedriverProcess();  // stop()
  ChromedriverProcess(const ChromedriverProcess&) = delete;
  ChromedriverProcess& operator=(const ChromedriverProcess&) = delete;

  const std::string& url() const { return url_; }  // http://127.0.0.1:PORT
  pid_t pid() const { return pid_; }  // also the process group id

  // SIGTERM to the group, SIGKILL after a grace period; returns once no live
  // member of the group is left. Idempotent.
  void stop();

 private:
  pid_t pid_ = -1;     // the group leader (a small watch shell around chromedriver)
  int watch_fd_ = -1;  // write end of the leader's stdin; its EOF stops the browser
  bool reaped_ = false;
  std::string url_;
  std::filesystem::path log_path_;
  std::string read_log() const;
  bool reap_nohang();
};

// Live (non-zombie) processes in process group `pgid`, from /proc.
int live_group_members(pid_t pgid);

}  // namespace quenlo::browser
