#pragma once
// The operating system as one injectable value (system name, tool look-up,
// child start), so the macOS and Windows branches of the notifications and
// of the scheduler run in tests on Linux with stand-in tools on PATH.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quenlo::sync_tool {

struct ChildOptions {
  std::optional<std::string> stdin_text;       // written to the child's stdin, then closed
  std::optional<double> timeout_seconds;       // wait bound; nullopt: wait until it ends
  bool capture_output = false;                 // collect stdout (else inherited)
  bool discard_stderr = false;                 // stderr to /dev/null (else inherited)
  // Without stdin_text the child's stdin is /dev/null.
};

struct ChildResult {
  bool started = false;   // false: the program could not be started
  bool finished = false;  // false: still running when the wait bound passed (left to finish)
  int exit_status = -1;   // when finished: the exit status, or 128 + signal
  std::string output;     // captured stdout
};

class Os {
 public:
  virtual ~Os() = default;
  // "Darwin", "Windows" or "Linux".
  virtual std::string system() const = 0;
  // The tool's path on PATH, or nullopt.
  virtual std::optional<std::filesystem::path> which(const std::string& tool) const = 0;
  // Starts argv (never through a shell) with the secrets-free environment.
  virtual ChildResult run(const std::vector<std::string>& argv, const ChildOptions& options) const = 0;
};

// The process's OS: the real system, unless QUENLO_SYNC_OS_NAME names
// another system name (tests of the macOS/Windows branches run the Linux
// tools' stand-ins on PATH).
const Os& host_os();

}  // namespace quenlo::sync_tool
