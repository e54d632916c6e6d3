// Stand-ins for the command words that are not part of this build: each
// answers as an unknown command; the start-up refresh does nothing.
#include <string>

#include "common/report.h"
#include "sync_tool/commands/commands.h"
#include "sync_tool/core/exit.h"

namespace quenlo::sync_tool {

namespace {
[[noreturn]] void unknown(const std::string& word) {
  report::line("Unknown command: " + word);
  throw CommandExit{1};
}
}  // namespace

void setup() { unknown("setup"); }
void configure_target() { unknown("target"); }
std::vector<std::string> _add_sync_app(const std::string&) { unknown("apps"); }
std::vector<std::string> _remove_sync_app(const std::string&) { unknown("apps"); }
void _set_sync_interval_seconds(long long) { unknown("interval"); }
void _auto_enable_scheduler() {}
void _refresh_scheduler_launchagent_if_legacy() {}
void status() { unknown("status"); }

}  // namespace quenlo::sync_tool
