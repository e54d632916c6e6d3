/*
 * Turns termination signals into a flag that ordinary code polls, and reads input so that a signal
 * can end a blocked wait. The outermost guard installs the handlers and later restores the old
 * ones; nested guards only change the depth. Exceptions are thrown from the polling code, never
 * from the handler.
 */
#include "common/line_input.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace quenlo {

namespace {

volatile std::sig_atomic_t g_interrupted = 0;
int g_depth = 0;
// Ctrl-C, and the terminal or the session going away: each must still let
// the clean-ups run.
constexpr int kGuardedSignals[] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void on_guarded_signal(int) { g_interrupted = 1; }

}  // namespace

InterruptGuard::InterruptGuard() {
  outer_ = g_depth++ == 0;
  if (!outer_) return;
  // Cleared before the handlers go in, so a signal arriving right after installation is kept.
  g_interrupted = 0;
  struct sigaction sa {};
  sa.sa_handler = on_guarded_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a blocked read returns EINTR
  for (std::size_t i = 0; i < 3; ++i) sigaction(kGuardedSignals[i], &sa, &old_[i]);
}

InterruptGuard::~InterruptGuard() {
  --g_depth;
  if (!outer_) return;
  for (std::size_t i = 0; i < 3; ++i) sigaction(kGuardedSignals[i], &old_[i], nullptr);
  g_interrupted = 0;
}

bool InterruptGuard::interrupted() { return g_interrupted != 0; }

void InterruptGuard::check() {
  if (interrupted()) throw KeyboardInterrupt();
}

std::string read_line(const std::string& prompt) {
  std::fputs(prompt.c_str(), stdout);
  std::fflush(stdout);
  // A signal caught before this point would not interrupt the coming read, which could then block.
  InterruptGuard::check();
  std::string line;
  bool got_any = false;
  for (;;) {
    char c = 0;
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0) {
      if (errno == EINTR) {
        InterruptGuard::check();
        // Without the flag set, the interruption came from elsewhere; the characters read so far
        // are kept.
        continue;
      }
      throw EndOfInput();
    }
    if (n == 0) {
      if (!got_any) throw EndOfInput();
      break;
    }
    got_any = true;
    if (c == '\n') break;
    line.push_back(c);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

void print_interrupted() {
  std::fflush(stdout);
  std::fputs("\nInterrupted.\n", stderr);
}

}  // namespace quenlo
