#pragma once
// Line input for the interactive commands. Standard input is read byte by
// byte (unbuffered, so nothing typed for a later prompt is swallowed); end of
// input and Ctrl-C become exceptions, so the clean-ups (an open browser, a raw
// terminal) run before the command ends.
#include <csignal>
#include <stdexcept>
#include <string>

namespace quenlo {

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
// return EINTR, and read_line throws KeyboardInterrupt for it); the previous
// dispositions come back on destruction. Nestable.
class InterruptGuard {
 public:
  InterruptGuard();
  ~InterruptGuard();
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;
  // True once a signal arrived under any guard (cleared by the outermost guard's end).
  static bool interrupted();
  // Throws KeyboardInterrupt when a signal arrived.
  static void check();

 private:
  struct sigaction old_[3]{};
  bool outer_ = false;
};

// Writes `prompt` (no newline) to standard output, flushes, and reads one
// line without its line break (a trailing CR is dropped too). A partial last
// line before end of input is returned; no input at all throws EndOfInput.
std::string read_line(const std::string& prompt);

// "\nInterrupted." on standard error, after what standard output still holds.
void print_interrupted();

}  // namespace quenlo
