#pragma once
// Local runtime support for the two daemons: PID-file ownership and the
// detached background launch.
#include <filesystem>
#include <string>
#include <vector>

namespace quenlo::daemon {

// Takes the daemon's PID file: true when this process now owns it. A file
// whose number names a live process this user may signal refuses the start
// (one "ERROR: Daemon already running ..." line, result false, file kept).
// Unreadable or unparsable content, a number that cannot be a process id and a
// dead or foreign process make the file stale; it is taken over. Of several
// processes acquiring one free or stale file at once, exactly one wins.
// File-system errors of creating the folder or the file are thrown.
bool acquire_pid_file(const std::filesystem::path& pid_path);

// Removes the PID file when it names this process; never fails.
void release_pid_file(const std::filesystem::path& pid_path);

// The process id stored in a PID file, or -1 when the file is missing,
// unreadable or does not hold one decimal integer (surrounding white space
// allowed). Values that are no valid process id are returned as they are.
long long read_pid_file(const std::filesystem::path& pid_path);

// Starts `module_path` (resolved to an absolute path) as a detached
// background daemon: argument vector {module, "daemon", daemon_args...}, a new
// session, stdout and stderr appended to LOGS_DIR/log_filename (owner-only
// from its creation), stdin inherited, no other descriptors, and
// QUENLO_UNBUFFERED=1 in its environment. Prints
// "Daemon started in background. Logs: <path>" and returns true, or prints
// "ERROR: Failed to start daemon in background: <why>" and returns false.
// A log folder that cannot be created throws.
bool start_daemon_background(const std::string& module_path, const std::string& log_filename,
                             const std::vector<std::string>& daemon_args = {});

}  // namespace quenlo::daemon
