#pragma once

namespace quenlo::sync_tool {

// Thrown by a handler or run mode that ends the process with a given status;
// the command's entry turns it into its return value, so in-process callers
// (tests) are not terminated.
struct CommandExit {
  int code;
};

}  // namespace quenlo::sync_tool
