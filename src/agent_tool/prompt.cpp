/*
 * Reads prompted lines while turning signals into a flag. The outermost guard installs a handler
 * that does nothing but set the flag; read_line tests it before blocking and again when a signal
 * breaks the read, and throws from there, in ordinary code rather than inside the handler.
 */
#include "agent_tool/prompt.h"
#include "common/text.h"

#include <cerrno>
#include <cstdio>
#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace quenlo::agent {

namespace {

volatile std::sig_atomic_t g_interrupted = 0;
int g_depth = 0;

extern "C" void on_sigint(int) { g_interrupted = 1; }

}  // namespace

namespace {
// Ctrl-C, and the terminal or the session going away: each must still let
// the clean-ups run.
constexpr int kGuardedSignals[] = {SIGINT, SIGTERM, SIGHUP};
}  // namespace

InterruptGuard::InterruptGuard() {
  // Depth 0 before the increment marks the outermost guard; inner ones leave the handlers and the
  // flag alone.
  outer_ = g_depth++ == 0;
  if (outer_) {
    g_interrupted = 0;
    struct sigaction sa {};
    sa.sa_handler = on_sigint;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a blocked read returns EINTR
    for (std::size_t i = 0; i < 3; ++i) sigaction(kGuardedSignals[i], &sa, &old_[i]);
  }
}

InterruptGuard::~InterruptGuard() {
  --g_depth;
  if (outer_) {
    for (std::size_t i = 0; i < 3; ++i) sigaction(kGuardedSignals[i], &old_[i], nullptr);
    g_interrupted = 0;
  }
}

bool InterruptGuard::interrupted() { return g_interrupted != 0; }

std::string read_line(const std::string& prompt) {
  std::fputs(prompt.c_str(), stdout);
  std::fflush(stdout);
  // Catches a signal that came before the read, which would otherwise block with the flag already
  // set.
  if (InterruptGuard::interrupted()) throw KeyboardInterrupt();
  std::string line;
  bool got_any = false;
  for (;;) {
    char c = 0;
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0) {
      if (errno == EINTR) {
        if (InterruptGuard::interrupted()) throw KeyboardInterrupt();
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

}  // namespace quenlo::agent
