#pragma once
// Line input for the interactive commands. Reads standard input byte by byte
// (unbuffered, so nothing typed for a later prompt is swallowed) and turns
// end of input and Ctrl-C into exceptions, so clean-ups (an open browser)
// run before the command ends.
#include <csignal>
#include <stdexcept>
#include <string>
#include "common/text.h"

namespace quenlo::agent {

// Standard input ended before a line could be read.
class EndOfInput : public std::runtime_error {
 public:
  EndOfInput() : std::runtime_error("end of input") {}
};

// SIGINT arrived while an InterruptGuard was active.
class KeyboardInterrupt : public std::runtime_error {
 public:
  KeyboardInterrupt() : std::runtime_error("interrupted") {}
};

// While alive, SIGINT (and SIGTERM, SIGHUP) only set a flag (no restart of
// interrupted reads), and read_line throws KeyboardInterrupt for it. The previous disposition comes
// back on destruction. Nestable.
class InterruptGuard {
 public:
  InterruptGuard();
  ~InterruptGuard();
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;
  // True once SIGINT arrived under any guard (cleared by the outermost guard's end).
  static bool interrupted();

 private:
  struct sigaction old_[3]{};
  bool outer_ = false;
};

// Writes `prompt` (no newline) to standard output, flushes, and reads one
// line without its line break (a trailing CR is dropped too). A partial
// last line before end of input is returned; no input at all throws EndOfInput.
std::string read_line(const std::string& prompt);


}  // namespace quenlo::agent
