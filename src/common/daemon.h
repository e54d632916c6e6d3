#pragma once
// Local runtime support for the two daemons: PID-file ownership and the
// detached background launch.
#include <filesystem>
#include <functional>
#include <optional>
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

// The take-over rule of acquire_pid_file for any file of this kind (a daemon's
// PID file, the sync lock): `on_held` prints the caller's own notice with the
// holder's id; the file itself is left unchanged then.
bool acquire_pid_lock(const std::filesystem::path& path, const std::function<void(long long)>& on_held);

// The content rule of these files: one decimal integer with an optional sign,
// surrounding white space allowed; nullopt otherwise (digits beyond any
// process id give an out-of-range value).
std::optional<long long> parse_pid_text(const std::string& text);
// Whether `pid` names one live process this user may signal: 0, negative
// ids (process groups) and ids beyond the kernel's range never do.
bool names_live_process(long long pid);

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
