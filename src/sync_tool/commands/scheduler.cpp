// The OS scheduler entry: the launchd LaunchAgent on macOS, the Task
// Scheduler task on Windows (through the shipped script), a notice elsewhere;
// its status line and the start-up rewrite of older LaunchAgents.
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <stdexcept>

#include "common/config.h"
#include "common/files.h"
#include "common/report.h"
#include "sync_tool/commands/commands.h"
#include "sync_tool/core/os.h"
#include "sync_tool/core/registry.h"

namespace quenlo::sync_tool {

namespace {

// Texts that only LaunchAgents of older releases hold: the interpreter's
// module path and the sourcing of the old shell-style settings file.
constexpr std::array<std::string_view, 3> kLegacyMarkers = {"quenlo_local_agent.sync_tool", "sync.env", "source "};

// The search through os comes first; the fixed path helps when launchctl is not found that way.
// The error_code overload makes a failed check count as absent instead of throwing.
std::optional<fs::path> find_launchctl(const Os& os) {
  if (auto found = os.which("launchctl")) return found;
  std::error_code ec;
  if (fs::exists("/bin/launchctl", ec)) return fs::path("/bin/launchctl");
  return std::nullopt;
}

// An empty HOME counts as unset, and the user's password-database entry is tried next. With
// neither, it throws rather than return an empty path, which would make the plist path relative.
fs::path home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
  throw std::runtime_error("cannot determine the home directory");
}

// The ranges are spelled out for ASCII, so the result does not depend on the locale; a byte of a
// UTF-8 character is not in them and makes shell_quote add quotes.
bool is_shell_safe(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
}

// The words launchd's login shell runs: the overdue run, its console lines
// appended to the sync log.
std::string launch_command() {
  std::vector<std::string> words = config::resolve_entrypoint_command("quenlo-sync", "sync_tool");
  words.push_back("run");
  words.push_back("--if-needed");
  std::string command;
  for (const auto& w : words) {
    if (!command.empty()) command += ' ';
    // Each word is quoted on its own, so a program path with a blank in it stays one word for the
    // shell.
    command += shell_quote(w);
  }
  // The redirections stand outside the quotes because the shell must act on them. 2>&1 comes after
  // >>, so that errors go to the same log as normal output.
  command += " >> " + shell_quote(SYNC_LOG_PATH().string()) + " 2>&1";
  return command;
}

// Output captured and dropped: only the exit status matters.
ChildOptions quiet() {
  ChildOptions o;
  o.capture_output = true;
  o.discard_stderr = true;
  return o;
}

// The task script reads one line feed and then end of input.
ChildOptions with_line_feed() {
  ChildOptions o;
  o.stdin_text = "\n";
  return o;
}

// A child that did not finish has no exit status worth showing, so that case is told apart first.
std::string exit_text(const ChildResult& r) {
  if (!r.finished) return "did not finish";
  return "exited with status " + std::to_string(r.exit_status);
}

// Writes the plist, unloads the job and loads it again, in that order, so that launchd takes up
// the new file. A failed write, start or load is printed as a warning and gives false.
bool auto_enable_launchd(const Os& os) {
  const auto launchctl = find_launchctl(os);
  if (!launchctl) {
    report::line("\nWARNING: launchctl is not available on this macOS host.");
    report::line("  launchd is built into macOS and cannot be installed by quenlo-sync.");
    report::line("  Ask IT to enable launchctl access or run foreground mode: quenlo-sync daemon");
    return false;
  }
  const fs::path plist = launchd_plist_path();
  // On an account that has had no LaunchAgent yet the folder may be absent, and the file could not
  // be written without it.
  fs::create_directories(plist.parent_path());
  try {
    config::write_private_text(plist, launchd_plist_text());
    const ChildResult unload = os.run({launchctl->string(), "unload", plist.string()}, quiet());
    // Only a failure to start counts here. The exit status of unload is ignored, since on a first
    // install there is no loaded job to unload.
    if (!unload.started) throw std::runtime_error("could not start " + launchctl->string());
    const ChildResult load = os.run({launchctl->string(), "load", plist.string()}, ChildOptions{});
    if (!load.started) throw std::runtime_error("could not start " + launchctl->string());
    // Unlike unload, load must finish with status 0, because the success message below depends on
    // it.
    if (!load.finished || load.exit_status != 0)
      throw std::runtime_error("launchctl load " + plist.string() + " " + exit_text(load));
  } catch (const std::exception& e) {
    report::line(std::string("\nWARNING: Failed to auto-enable launchd scheduler: ") + e.what());
    return false;
  }
  report::line("\nAuto-enabled launchd scheduler for data sync.");
  report::line("  LaunchAgent: " + plist.string());
  report::line("  It runs in background automatically at login and every sync interval.");
  return true;
}

// Success depends on the script's exit status alone. A missing script is reported before
// PowerShell is started, and failures give a warning and false, so the caller can carry on.
bool auto_enable_task_scheduler(const Os& os, const fs::path& script) {
  std::error_code ec;
  if (!fs::exists(script, ec)) {
    report::line("\nWARNING: Task Scheduler script not found; skipping auto scheduler install.");
    return false;
  }
  try {
    const auto powershell = os.which("powershell");
    // When the search finds nothing, the bare name is still tried, and a failed start is then
    // reported below.
    const std::string program = powershell ? powershell->string() : "powershell";
    const ChildResult r = os.run({program, "-NoProfile", "-ExecutionPolicy", "Bypass", "-File", script.string()},
                                 with_line_feed());
    if (!r.started) throw std::runtime_error("could not start powershell");
    if (!r.finished || r.exit_status != 0) throw std::runtime_error("powershell " + exit_text(r));
  } catch (const std::exception& e) {
    report::line(std::string("\nWARNING: Failed to auto-enable Task Scheduler: ") + e.what());
    report::line("  You can run windows/register-task-data-sync.ps1 manually.");
    return false;
  }
  report::line("\nAuto-enabled Task Scheduler for data sync.");
  return true;
}

}  // namespace

// An empty word must become '' or it would vanish from the command line. A single quote cannot
// stand inside single quotes, so the quoting is closed, the quote is added in double quotes, and
// the quoting is opened again: it's becomes 'it'"'"'s'.
std::string shell_quote(const std::string& word) {
  if (!word.empty() && std::all_of(word.begin(), word.end(), is_shell_safe)) return word;
  std::string out = "'";
  for (char c : word) {
    if (c == '\'')
      out += "'\"'\"'";
    else
      out += c;
  }
  out += "'";
  return out;
}

// Each input character is looked at once, so the & of an entity just written is not escaped again:
// "2>&1" becomes "2&gt;&amp;1". Quotation marks are left as they are, which suits element text but
// not attribute values.
std::string xml_escape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

fs::path launchd_plist_path() {
  return home_dir() / "Library" / "LaunchAgents" / (std::string(LAUNCHD_LABEL) + ".plist");
}

std::string launchd_plist_text() {
  const double configured = config::cfg().SYNC_INTERVAL_SECONDS;
  // The comparison is made in double before the cast, because converting a value that does not fit
  // long long is undefined. Larger settings are capped at the limit, and a fraction is cut off, so
  // 900.9 gives 900.
  const long long interval =
      configured >= static_cast<double>(LAUNCHD_MAX_CHECK_INTERVAL_SECONDS)
          ? LAUNCHD_MAX_CHECK_INTERVAL_SECONDS
          : static_cast<long long>(configured);
  const fs::path logs = config::cfg().LOGS_DIR;
  // The command is escaped for XML after its words were quoted for the shell; launchd undoes the
  // XML layer first, and the shell then sees the quoted words. The log paths need the same
  // escaping, since a folder name may hold an &.
  return fill_launchd_plist(std::string(LAUNCHD_LABEL), xml_escape(launch_command()), interval,
                            xml_escape((logs / "data-sync.out.log").string()),
                            xml_escape((logs / "data-sync.err.log").string()));
}

fs::path windows_task_script_path() {
  std::error_code ec;
  const fs::path self = fs::canonical("/proc/self/exe", ec);
  const fs::path bin = ec ? fs::current_path() : self.parent_path();
  return bin.parent_path() / "windows" / "register-task-data-sync.ps1";
}

// The system name comes from os rather than from compile-time checks, so an Os that reports
// another system can drive each branch. A system other than these two gets a notice and false.
bool auto_enable_scheduler(const Os& os, const std::optional<fs::path>& windows_script) {
  const std::string system = os.system();
  if (system == "Darwin") return auto_enable_launchd(os);
  if (system == "Windows") return auto_enable_task_scheduler(os, windows_script.value_or(windows_task_script_path()));
  report::line("\nScheduler auto-install is not implemented for this OS.");
  return false;
}

// Drops the result, so a command such as interval still ends with status 0 when the entry could
// not be installed and a warning was printed.
void _auto_enable_scheduler() { auto_enable_scheduler(host_os()); }

// Returns false without writing unless the system is macOS, the plist exists and can be read, it
// holds a legacy marker, and its text differs from the current form. Only then is it rewritten,
// which keeps the usual start-up cheap.
bool refresh_scheduler_launchagent_if_legacy(const Os& os) {
  if (os.system() != "Darwin") return false;
  const fs::path plist = launchd_plist_path();
  std::error_code ec;
  if (!fs::exists(plist, ec)) return false;
  std::string text;
  try {
    text = read_text_file(plist);
  } catch (const std::exception&) {
    // A file that cannot be read cannot be judged, so it is left as it is and the command goes on
    // without a message.
    return false;
  }
  const bool legacy = std::any_of(kLegacyMarkers.begin(), kLegacyMarkers.end(),
                                  [&](std::string_view m) { return text.find(m) != std::string::npos; });
  if (!legacy) return false;
  // A file that already holds the current form (its command itself names a
  // marker) would otherwise be rewritten and reloaded at every start.
  try {
    // This is an exact comparison with freshly built text, so for a file that holds a marker even
    // a changed interval or log folder leads to a rewrite.
    if (launchd_plist_text() == text) return false;
  } catch (const std::exception&) {
    // The reinstall below reports it.
  }
  // launchd names the job it started in XPC_SERVICE_NAME. Unloading our own
  // job would stop this very process before the load, leaving no scheduler:
  // only the file is rewritten, and launchd reads it at the next load.
  const char* job = std::getenv("XPC_SERVICE_NAME");
  // The null test must come first, because a string_view cannot be built from a null pointer. The
  // comparison is by content, so only the job with our own label takes this branch.
  if (job != nullptr && std::string_view(job) == LAUNCHD_LABEL) {
    try {
      config::write_private_text(plist, launchd_plist_text());
    } catch (const std::exception& e) {
      report::line(std::string("\nWARNING: Failed to auto-enable launchd scheduler: ") + e.what());
      return false;
    }
    report::line("\nUpdated launchd scheduler for data sync; it takes effect at its next load.");
    report::line("  LaunchAgent: " + plist.string());
    return true;
  }
  return auto_enable_launchd(os);
}

void _refresh_scheduler_launchagent_if_legacy() { refresh_scheduler_launchagent_if_legacy(host_os()); }

// A status line should not end the status command, so errors while running launchctl are caught
// here and shown as a failed check.
void _print_scheduler_status(const Os& os) {
  const std::string system = os.system();
  if (system == "Darwin") {
    const auto launchctl = find_launchctl(os);
    if (!launchctl) {
      report::line("Scheduler:           launchd unavailable (launchctl not found)");
      return;
    }
    try {
      const ChildResult r = os.run({launchctl->string(), "list", std::string(LAUNCHD_LABEL)},
                                   quiet());
      // Thrown to the handler just below, so that a check that never ran is not shown as "not
      // loaded". Once it has run, exit status 0 means that launchd knows the label.
      if (!r.started || !r.finished) throw std::runtime_error("launchctl list did not run");
      report::line(std::string("Scheduler:           launchd ") + (r.exit_status == 0 ? "loaded (" : "not loaded (") +
                   std::string(LAUNCHD_LABEL) + ")");
    } catch (const std::exception&) {
      report::line("Scheduler:           launchd status check failed");
    }
    return;
  }
  if (system == "Windows") {
    report::line("Scheduler:           Task Scheduler (check task: QuenloDataSync)");
    return;
  }
  report::line("Scheduler:           not configured for this OS");
}

}  // namespace quenlo::sync_tool
