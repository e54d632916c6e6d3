// A thin entry over the interactive command words (setup, target, status),
// started the way the command starts: settings loaded into the environment,
// configuration initialised, then the word.
#include <cstdio>
#include <string>

#include "common/config.h"
#include "common/report.h"
#include "sync_tool/commands/commands.h"
#include "sync_tool/core/exit.h"
#include "sync_tool/core/settings.h"

int main(int argc, char** argv) {
  using namespace quenlo::sync_tool;
  quenlo::report::configure_std_streams();
  _load_sync_env_into_environ();
  quenlo::config::init_config();
  const std::string word = argc > 1 ? argv[1] : "";
  try {
    if (word == "setup")
      setup();
    else if (word == "target")
      configure_target();
    else if (word == "status")
      status();
    else
      return 2;
  } catch (const CommandExit& e) {
    return e.code;
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "Error: %s\n", e.what());
    return 1;
  }
  return 0;
}
