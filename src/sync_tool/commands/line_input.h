#pragma once
// Line input for the interactive command words (setup, target). Standard
// input is read byte by byte, so nothing typed for a later prompt is
// swallowed; end of input and Ctrl-C become exceptions, so the clean-ups (an
// open browser, a raw terminal) run before the command ends.
#include <csignal>
#include <stdexcept>
#include <string>

namespace quenlo::sync_tool {

// Standard input ended before a line could be read.
class EndOfInput : public std::runtime_error {
 public:
  EndOfInput() : std::runtime_error("input ended before the answer was complete") {}
};

// SIGINT (or SIGTERM, SIGHUP) arrived while an InterruptGuard was alive.
class KeyboardInterrupt : public std::runtime_error {
 public:
  KeyboardInterrupt() : std::runtime_error("interrupted") {}
};

// While alive, SIGINT, SIGTERM and SIGHUP only set a flag (blocked reads
// return EINTR); the previous dispositions come back on destruction. Nestable.
class InterruptGuard {
 public:
  InterruptGuard();
  ~InterruptGuard();
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;
  static bool interrupted();
  // Throws KeyboardInterrupt when a signal arrived.
  static void check();

 private:
  struct sigaction old_[3]{};
  bool outer_ = false;
};

// Writes `prompt` (no newline), flushes, reads one line without its line
// break (a trailing CR dropped). A partial last line before end of input is
// returned; no input at all throws EndOfInput.
std::string read_line(const std::string& prompt);

// Ends the command as interrupted: "\nInterrupted." on standard error and
// CommandExit{130}.
[[noreturn]] void exit_interrupted();

}  // namespace quenlo::sync_tool
