#pragma once
// Helpers for the agent's end-to-end tests: the built programs, a child
// process with its output collected line by line, and an environment for it
// that points everything at a temporary HOME and loopback.
#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quenlo::testing {

std::filesystem::path build_dir();                  // $QUENLO_BUILD_DIR
std::filesystem::path agent_binary();               // bin/quenlo-agent
std::filesystem::path agent_fixtures_dir();         // tests/fixtures/agent_tool

// The caller's environment without QUENLO_* and session-bus variables, with
// HOME set and `extra` added (an empty value removes the variable).
std::vector<std::string> child_env(const std::filesystem::path& home,
                                   const std::map<std::string, std::string>& extra = {});

// A child process; stdout and stderr go to one pipe read by a thread.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
        const std::optional<std::string>& stdin_text = std::nullopt);
  ~Child();  // SIGKILL to its process group if still running
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig) const;
  // Waits until some output line contains `needle` `count` times in all;
  // false after `timeout_seconds` (a guard against hangs, not a measurement).
  bool wait_for_text(const std::string& needle, int count = 1, double timeout_seconds = 60);
  // Exit status (128+signal when killed); nullopt when still running at the deadline.
  std::optional<int> wait(double timeout_seconds = 60);
  std::string output() const;
  std::vector<std::string> lines() const;

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::thread reader_;
  mutable std::mutex mu_;
  std::string output_;
  std::optional<int> status_;
  std::atomic<bool> exited_{false};
};

// Runs to completion (60 s guard) and returns {status, output}.
std::pair<int, std::string> run_child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                      const std::optional<std::string>& stdin_text = std::nullopt);

// A command in a real terminal: a private tmux server (own socket) with one
// pane. The command is wrapped so the pane stays after it ends and shows
// "[exit N]".
class TmuxSession {
 public:
  // `env` as from child_env; `argv` is run through env -i with it.
  TmuxSession(const std::vector<std::string>& argv, const std::vector<std::string>& env);
  ~TmuxSession();  // kills the tmux server and what still runs in it
  TmuxSession(const TmuxSession&) = delete;
  TmuxSession& operator=(const TmuxSession&) = delete;

  void type(const std::string& text);       // literal characters
  void key(const std::string& key_name);    // "Enter", "C-c", "C-d"
  std::string screen() const;               // the pane with its history
  bool wait_for(const std::string& needle, int count = 1, double timeout_seconds = 60) const;
  // The command's exit status, once "[exit N]" appeared.
  std::optional<int> wait_exit(double timeout_seconds = 60) const;

 private:
  std::string tmux(const std::vector<std::string>& args) const;
  std::string socket_;
};

std::string shell_quote(const std::string& s);

int count_occurrences(const std::string& text, const std::string& needle);
std::string read_file(const std::filesystem::path& p);

}  // namespace quenlo::testing
