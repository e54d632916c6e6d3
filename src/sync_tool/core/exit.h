#pragma once
#include "common/line_input.h"

namespace quenlo::sync_tool {

// Thrown by a handler or run mode that ends the process with a given status;
// the command's entry turns it into its return value, so in-process callers
// (tests) are not terminated.
struct CommandExit {
  int code;
};

// Ends the command as interrupted: "\nInterrupted." on standard error and
// CommandExit{130}.
[[noreturn]] inline void exit_interrupted() {
  print_interrupted();
  throw CommandExit{130};
}

}  // namespace quenlo::sync_tool
