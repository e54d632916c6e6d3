#pragma once
// The `quenlo-sync` command: start-up (streams, saved settings, configuration,
// LaunchAgent refresh) and the command word. Runs in-process, so tests call it
// directly; the program is a thin main over it.
#include <string>
#include <vector>

namespace quenlo::sync_tool {

// The banner and the usage lines.
void print_usage();

// The whole command; `args` is the full argument list, the program first.
// Returns the process exit status.
int sync_main(const std::vector<std::string>& args);
int sync_main(int argc, char** argv);

}  // namespace quenlo::sync_tool
