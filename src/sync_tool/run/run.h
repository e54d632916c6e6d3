#pragma once
// The data-sync run modes (one-shot, overdue, daemon), the sync cycle that
// each of them runs, the per-app sync with its records, and the desktop
// notifications of each app's outcome.
//
// First, before any standard header: Asio picks its frame allocator from what
// was included before it, and every unit must pick the same one.
#include "common/async.h"

#include <atomic>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "sync_tool/core/os.h"

namespace quenlo::browser {
class WebDriver;
}

namespace quenlo::sync_tool {

// ---- interruption of `run` and `run --if-needed` ---------------------------

// A stop request (SIGINT/SIGTERM) for a cycle that runs on a worker thread: the
// signal watch sets it, the cycle checks it between apps and leaves through its
// clean-ups (browser shut down, lock released).
class CycleInterrupt {
 public:
  // Marks the request and stops the running browser at once, so the blocking
  // browser call the cycle is in fails instead of waiting out its time-out.
  void request();
  bool requested() const { return requested_.load(); }
  // Process group of the cycle's chromedriver and Chrome; -1 when none.
  void set_browser_group(int pgid) { browser_group_.store(pgid); }

 private:
  std::atomic<bool> requested_{false};
  std::atomic<int> browser_group_{-1};
};

// Leaves a cycle that was asked to stop; no per-app guard catches it.
class CycleInterrupted : public std::runtime_error {
 public:
  CycleInterrupted() : std::runtime_error("interrupted") {}
};

// Runs `body` on a worker thread while SIGINT/SIGTERM request its interrupt.
// Rethrows body's error; throws CycleInterrupted when a signal came.
void run_interruptible(const std::function<void(CycleInterrupt&)>& body);

// ---- desktop notifications -----------------------------------------------

// How long a notification tool may hold the cycle before it is left to finish
// on its own (a message box nobody closes would otherwise block every cycle).
inline constexpr double NOTIFICATION_WAIT_SECONDS = 5.0;

// The text as an AppleScript string literal: quoted, backslashes doubled, then
// each double quote escaped.
std::string applescript_string_literal(const std::string& text);
// The contents of a PowerShell single-quoted literal: every single quote (' and
// U+2018..U+201B) doubled.
std::string powershell_single_quoted(const std::string& text);
// The argument vector that shows the notification on `system` ("Darwin",
// "Linux", "Windows"); nullopt when nothing is to be run (another system, or no
// notify-send on PATH).
std::optional<std::vector<std::string>> notification_command(const std::string& system, const std::string& title,
                                                              const std::string& message, const Os& os);

// Best effort: never throws for a delivery failure and prints nothing.
void _send_system_notification(const std::string& title, const std::string& message, const Os& os = host_os());
void _notify_sync_failure(const std::string& app_name, const std::string& reason, const Os& os = host_os());
void _notify_sync_success(const std::string& app_name, const Os& os = host_os());

// ---- per-app sync and the cycle --------------------------------------------

using ExportFn = std::function<std::string(browser::WebDriver&)>;
using CleanupFn = std::function<void()>;

// Exports, uploads and records one app (display name `app_name`) in the
// cycle's browser; true when the upload reported the connection connected.
// A failed export or upload after `interrupt` was requested throws
// CycleInterrupted and records nothing: the stopped browser failed it, not
// the app. A confirmed upload is still recorded.
bool _sync_app(const std::string& app_name, const ExportFn& export_fn, const CleanupFn& cleanup_fn,
               const std::string& started_at, browser::WebDriver& driver, bool notify_failure = true,
               const CycleInterrupt* interrupt = nullptr);

// One sync cycle over the configured apps, or the one app `app_filter` names
// (compared lower-cased). True when every app succeeded, and when another
// process holds the lock. `interrupt`, when given, can stop it between apps.
bool run_sync(const std::optional<std::string>& app_filter = std::nullopt, CycleInterrupt* interrupt = nullptr);

// ---- run modes --------------------------------------------------------------
// Each ends by throwing CommandExit with the process's status.

// `run`: one cycle.
void run_once(const std::optional<std::string>& app_filter = std::nullopt, CycleInterrupt* interrupt = nullptr);
// `run --if-needed`: one cycle per overdue app.
void run_if_needed(const std::optional<std::string>& app_filter = std::nullopt,
                   CycleInterrupt* interrupt = nullptr);
// `daemon`: cycles on a worker thread until SIGTERM/SIGINT; returns after the
// shutdown (CommandExit{1} for a missing workspace id or a held PID file).
asio::awaitable<void> run_daemon();

}  // namespace quenlo::sync_tool
