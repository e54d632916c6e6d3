/*
 * Runs programs for the tests, either on pipes or inside a private tmux terminal, and watches what
 * they print. child_env builds the environment, and Child starts the program while a reader thread
 * gathers stdout and stderr into one string under a mutex. The waiting methods poll that string or
 * the process until a deadline. Child::wait also reaps the process and joins the reader, so output
 * is best read after it. TmuxSession sends each terminal action as a separate tmux command through
 * run_child and judges the result by the captured screen.
 */
#include "agent_tool/agent_test_util.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace quenlo::testing {

namespace fs = std::filesystem;

fs::path build_dir() {
  if (const char* b = std::getenv("QUENLO_BUILD_DIR"); b && *b) return b;
  // Test programs live in <build>/bin.
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path();
}

fs::path agent_binary() { return build_dir() / "bin" / "quenlo-agent"; }

fs::path agent_fixtures_dir() {
  const char* s = std::getenv("QUENLO_SOURCE_DIR");
  // Without the variable the source tree is found from this file's own path: three parents up from
  // <src>/tests/agent_tool/agent_test_util.cpp is <src>.
  fs::path src = s ? fs::path(s) : fs::path(__FILE__).parent_path().parent_path().parent_path();
  return src / "tests" / "fixtures" / "agent_tool";
}

std::vector<std::string> child_env(const fs::path& home, const std::map<std::string, std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string kv = *e;
    std::string key = kv.substr(0, kv.find('='));
    // Settings from the developer's shell must not leak into the agent; only the two that locate
    // the source and build trees pass.
    if (key.rfind("QUENLO_", 0) == 0 && key != "QUENLO_SOURCE_DIR" && key != "QUENLO_BUILD_DIR") continue;
    // Names that are set again below are skipped to avoid duplicates. The session bus is dropped
    // in any case, so a test does not reach the real credential store unless it adds a bus itself.
    if (key == "HOME" || key == "DBUS_SESSION_BUS_ADDRESS" || key == "XDG_RUNTIME_DIR" || extra.count(key))
      continue;
    env.push_back(kv);
  }
  env.push_back("HOME=" + home.string());
  // An empty value in extra acts as a removal: the inherited variable was skipped above and none
  // is added here.
  for (const auto& [k, v] : extra)
    if (!v.empty()) env.push_back(k + "=" + v);
  return env;
}

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             const std::optional<std::string>& stdin_text) {
  int out[2];
  int in[2] = {-1, -1};
  // Close-on-exec keeps the original pipe ends out of the child; the copies made by dup2 do not
  // carry the flag. A child that kept the write end of its own stdin would never see the end of
  // input.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (stdin_text && ::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // The pointer arrays are built before the fork, because other threads may be running and the
  // child should not allocate memory between fork and exec. They point into argv and env, which
  // outlive the call.
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  // The process group is set here and again in the parent, so it exists whichever of the two runs
  // first. The destructor relies on it.
  if (pid_ == 0) {
    ::setpgid(0, 0);
    if (stdin_text) {
      ::dup2(in[0], STDIN_FILENO);
    } else {
      int devnull = ::open("/dev/null", O_RDONLY);
      ::dup2(devnull, STDIN_FILENO);
    }
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(out[1], STDERR_FILENO);
    ::execve(args[0], args.data(), envp.data());
    // Reached only when execve fails. _Exit skips the exit handlers and buffers copied from the
    // test program, and 127 is the shell's code for a command that was not found.
    std::_Exit(127);
  }
  ::setpgid(pid_, pid_);
  ::close(out[1]);
  // The parent's copy of the write end is closed just above; while it stayed open the reader would
  // never see the end of the output.
  out_fd_ = out[0];
  if (stdin_text) {
    ::close(in[0]);
    std::string text = *stdin_text;
    size_t done = 0;
    // A pipe may take only part of the text at a time, so the rest is written in further rounds.
    while (done < text.size()) {
      ssize_t n = ::write(in[1], text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(in[1]);
  }
  reader_ = std::thread([this] {
    char buf[4096];
    for (;;) {
      // After the child's exit, a quiet pipe ends the reading even when a
      // grandchild still holds its write end.
      pollfd p{out_fd_, POLLIN, 0};
      // The 100 ms limit lets the loop look at exited_ regularly even when nothing is printed.
      int r = ::poll(&p, 1, 100);
      if (r == 0) {
        if (exited_) break;
        continue;
      }
      if (r < 0) {
        if (errno == EINTR) continue;
        break;
      }
      ssize_t n = ::read(out_fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      // Held only for the append, not while waiting in poll, so output() does not block on a quiet
      // child.
      std::lock_guard lock(mu_);
      output_.append(buf, static_cast<size_t>(n));
    }
  });
}

Child::~Child() {
  // The negative id kills the whole group, so a browser started by the agent goes as well. The
  // wait then reaps the child.
  if (!status_) {
    ::kill(-pid_, SIGKILL);
    wait(30);
  }
  // Set here too in case the wait above ran out of time, or the reader would never stop on a quiet
  // pipe. The descriptor is closed only after the join, since the thread uses it.
  exited_ = true;
  if (reader_.joinable()) reader_.join();
  if (out_fd_ >= 0) ::close(out_fd_);
}

// Reaches the child alone, unlike Ctrl-C in a terminal, which goes to the whole foreground group.
void Child::signal(int sig) const { ::kill(pid_, sig); }

bool Child::wait_for_text(const std::string& needle, int count, double timeout_seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (count_occurrences(output(), needle) >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last look, for text that arrived during the final sleep.
  return count_occurrences(output(), needle) >= count;
}

std::optional<int> Child::wait(double timeout_seconds) {
  // A process can be reaped only once, so the first result is kept and returned to later callers.
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // A death by signal is given as a shell would give it: SIGKILL, 9, becomes 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      // Set before the join, so the reader can finish even when a grandchild keeps the pipe open.
      exited_ = true;
      if (reader_.joinable()) reader_.join();
      return status_;
    }
    // nullopt means still running. The check comes after waitpid, so a timeout of zero still looks
    // once.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string Child::output() const {
  std::lock_guard lock(mu_);
  return output_;
}

std::vector<std::string> Child::lines() const {
  std::vector<std::string> out;
  std::istringstream in(output());
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::pair<int, std::string> run_child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                      const std::optional<std::string>& stdin_text) {
  Child c(argv, env, stdin_text);
  auto st = c.wait(60);
  // -1 stands for a timeout; the child is then killed when c goes out of scope.
  return {st.value_or(-1), c.output()};
}

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    // A single quote cannot stand inside single quotes, so the string is closed, an escaped quote
    // added and the string opened again: it's becomes 'it'\''s'.
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

TmuxSession::TmuxSession(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  static int counter = 0;
  // Process id plus counter gives each session its own tmux server, also when test programs run
  // side by side.
  socket_ = "quenlo-agent-test-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
  // Starts from an empty environment, because the command would otherwise inherit that of the tmux
  // server.
  std::string cmd = "env -i";
  // Appended piece by piece: `" " + text` makes g++ 12 -O3 report a false -Wrestrict.
  for (const auto& e : env) cmd.append(" ").append(shell_quote(e));
  for (const auto& a : argv) cmd.append(" ").append(shell_quote(a));
  // The shell catches Ctrl-C (a caught signal is reset to default for the
  // command it starts), so it outlives the command and reports its status.
  const std::string wrapped = "trap : INT; " + cmd + "; st=$?; echo; echo \"[exit $st]\"; stty -a | tr ' ;' '\\n\\n' | grep -x -- '-\\{0,1\\}echo'; sleep 3600";
  // The final sleep in the wrapper keeps the pane open after the command has ended, so its last
  // screen can still be captured.
  tmux({"new-session", "-d", "-x", "200", "-y", "50", "-s", "t", "sh -c " + shell_quote(wrapped)});
}

TmuxSession::~TmuxSession() { tmux({"kill-server"}); }

std::string TmuxSession::tmux(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"/usr/bin/tmux", "-L", socket_, "-f", "/dev/null"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env;
  // Drops the variables of a surrounding tmux, so the tests also work when started from inside
  // one.
  for (char** e = environ; e && *e; ++e)
    if (std::string(*e).rfind("TMUX", 0) != 0) env.push_back(*e);
  auto [status, out] = run_child(argv, env);
  (void)status;
  return out;
}

// -l sends the text literally, so "Enter" would be typed as five letters; key() leaves it out so
// that names such as "Enter" or "C-c" are pressed as keys.
void TmuxSession::type(const std::string& text) { tmux({"send-keys", "-t", "t", "-l", text}); }
void TmuxSession::key(const std::string& key_name) { tmux({"send-keys", "-t", "t", key_name}); }
// -J joins wrapped lines, so long messages match as one line, and -S -2000 adds up to 2000 lines
// of scrollback.
std::string TmuxSession::screen() const { return tmux({"capture-pane", "-p", "-J", "-t", "t", "-S", "-2000"}); }

bool TmuxSession::wait_for(const std::string& needle, int count, double timeout_seconds) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
  do {
    if (count_occurrences(screen(), needle) >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

std::optional<int> TmuxSession::wait_exit(double timeout_seconds) const {
  if (!wait_for("[exit ", 1, timeout_seconds)) return std::nullopt;
  const std::string s = screen();
  auto pos = s.find("[exit ");
  // Skips the six characters of "[exit " and lets stoi stop at the bracket: "[exit 130]" gives
  // 130.
  return std::stoi(s.substr(pos + 6));
}

int count_occurrences(const std::string& text, const std::string& needle) {
  int n = 0;
  // Matches do not overlap: "aa" is found twice in "aaaa". The needle must not be empty, or the
  // position would never advance.
  for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + needle.size())) ++n;
  return n;
}

// A file that cannot be opened gives an empty string, so a test fails on its comparison and not on
// an exception.
std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace quenlo::testing
