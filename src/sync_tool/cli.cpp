// Command entry: start-up, then the command word.
#include "sync_tool/run/run.h"  // first: it brings Asio in before any standard header

#include <charconv>
#include <cstdio>
#include <exception>

#include "common/config.h"
#include "common/errors.h"
#include "common/report.h"
#include "common/text.h"
#include "sync_tool/cli.h"
#include "sync_tool/commands/commands.h"
#include "sync_tool/core/exit.h"
#include "sync_tool/core/registry.h"
#include "sync_tool/core/settings.h"

namespace quenlo::sync_tool {

namespace {

using Args = std::vector<std::string>;

// The separator goes in front of each item but the first, so an empty list gives an empty string
// and nothing trails the last item.
std::string join(const std::vector<std::string>& items, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) out += (i ? sep : "") + items[i];
  return out;
}

// Standard output is flushed first so that, when both streams end in the same place, the error
// appears after the lines the command has already printed.
void report_fatal(const std::string& text) {
  std::fflush(stdout);
  std::fprintf(stderr, "ERROR: %s\n", text.c_str());
  std::fflush(stderr);
}

// A whole decimal number; blanks around it and a leading sign are accepted.
long long parse_interval(const std::string& raw) {
  std::string text = trim(raw);
  // std::from_chars takes a leading minus but no plus, so one plus is dropped here: "+600" gives
  // 600. With "++5" a plus is still in front, and the check below rejects it.
  if (!text.empty() && text.front() == '+') text.erase(0, 1);
  long long value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // ptr != end catches trailing text: "300s" parses as 300 but stops at the s. A number too large
  // for long long sets ec, and a blank argument leaves text empty; all of these end in the same
  // ValueError.
  if (text.empty() || text.front() == '+' || ec != std::errc() || ptr != end)
    throw ValueError("Interval must be a whole number of seconds, not '" + raw + "'.");
  return value;
}

// args[0] is the program and args[1] the command word, so the subcommand is at index 2 and the app
// at index 3. The size checks must stay ahead of those reads.
int apps_command(const Args& args) {
  const std::string usage = "Usage: quenlo-sync apps [list|add|remove] [app]";
  if (args.size() < 3) {
    report::line(usage);
    return 1;
  }
  const std::string& sub = args[2];
  if (sub == "list") {
    report::line(join(get_configured_sync_apps(), ","));
    return 0;
  }
  if (sub != "add" && sub != "remove") {
    report::line(usage);
    return 1;
  }
  if (args.size() < 4) {
    report::line("Usage: quenlo-sync apps " + sub + " <app>");
    return 1;
  }
  // The key is passed on in lower case, so "Linear" typed on the command line goes on as "linear".
  const std::string key = ascii_lower(args[3]);
  try {
    const auto updated = sub == "add" ? _add_sync_app(key) : _remove_sync_app(key);
    report::line(join(updated, ","));
  } catch (const ValueError& e) {
    report::error(e.what());
    return 1;
  }
  return 0;
}

int interval_command(const Args& args) {
  if (args.size() < 3) {
    report::line("Usage: quenlo-sync interval <seconds>");
    return 1;
  }
  long long seconds = 0;
  try {
    seconds = parse_interval(args[2]);
    _set_sync_interval_seconds(seconds);
  } catch (const ValueError& e) {
    report::error(e.what());
    return 1;
  }
  report::line("Updated interval: " + std::to_string(seconds) + "s");
  // Comes after the setter, so a rejected value returns above and leaves the scheduler entry
  // untouched.
  _auto_enable_scheduler();
  return 0;
}

// run_daemon gives no status of its own, so this wrapper turns its normal end into exit status 0.
asio::awaitable<int> daemon_main() {
  co_await run_daemon();
  co_return 0;
}

int run_command(const Args& args) {
  std::optional<std::string> app_filter;
  bool if_needed = false;
  for (size_t i = 2; i < args.size(); ++i) {
    if (args[i] == "--if-needed") if_needed = true;
  }
  // Only the first --app counts, because the loop breaks once it has a value. A trailing --app
  // with nothing after it ends the command with status 1 before a cycle starts.
  for (size_t i = 2; i < args.size(); ++i) {
    if (args[i] != "--app") continue;
    if (i + 1 >= args.size()) {
      report::line("ERROR: --app requires a value. Available: " + join(registry_keys(), ", "));
      return 1;
    }
    app_filter = args[i + 1];
    break;
  }
  // Both modes end by throwing CommandExit with their status.
  if (if_needed)
    run_interruptible([&](CycleInterrupt& interrupt) { run_if_needed(app_filter, &interrupt); });
  else
    run_interruptible([&](CycleInterrupt& interrupt) { run_once(app_filter, &interrupt); });
  return 0;
}

// Reads args[1] unchecked, so the caller must have made sure that a command word is present, as
// sync_main does.
int dispatch(const Args& args) {
  const std::string& command = args[1];
  if (command == "setup") {
    setup();
    return 0;
  }
  if (command == "target") {
    configure_target();
    return 0;
  }
  if (command == "apps") return apps_command(args);
  if (command == "interval") return interval_command(args);
  if (command == "run") return run_command(args);
  if (command == "daemon") return async::run_main([](async::Event&) { return daemon_main(); }, false);
  if (command == "status") {
    status();
    return 0;
  }
  report::line("Unknown command: " + command);
  return 1;
}

}  // namespace

void print_usage() {
  report::line("Quenlo Data Sync v0.1");
  report::line("Usage:");
  report::line("  quenlo-sync setup              One-time login to selected apps + Quenlo");
  report::line("  quenlo-sync target             Update Quenlo URL and workspace ID");
  report::line("  quenlo-sync apps list          List configured apps");
  report::line("  quenlo-sync apps add <app>     Add app to configured sync apps");
  report::line("  quenlo-sync apps remove <app>  Remove app from configured sync apps");
  report::line("  quenlo-sync interval <seconds> Update sync interval in seconds");
  report::line("  quenlo-sync run                Run a sync cycle for all apps");
  report::line("  quenlo-sync run --app calendly  Sync a single app (calendly, chatgpt, linear)");
  report::line("  quenlo-sync run --if-needed    Run only if last sync is older than the interval");
  report::line("  quenlo-sync daemon             Start the daily sync daemon");
  report::line("  quenlo-sync status             Show config and last sync info");
}

int sync_main(const std::vector<std::string>& args) {
  try {
    _load_sync_env_into_environ();
    config::init_config();
    // Must follow init_config, because the LaunchAgent text is built from config::cfg(). It also
    // runs when no command word is given.
    _refresh_scheduler_launchagent_if_legacy();
    if (args.size() < 2) {
      print_usage();
      return 0;
    }
    return dispatch(args);
  } catch (const CommandExit& e) {
    return e.code;
  } catch (const CycleInterrupted&) {
    print_interrupted();
    // 130 is the shell convention for a process ended by SIGINT: 128 plus signal number 2.
    return 130;
  } catch (const std::exception& e) {
    report_fatal(e.what());
    return 1;
  }
}

int sync_main(int argc, char** argv) {
  // Done only on this path, so in-process callers of the vector overload keep the streams as they
  // have set them up.
  report::configure_std_streams();
  return sync_main(std::vector<std::string>(argv, argv + argc));
}

}  // namespace quenlo::sync_tool
