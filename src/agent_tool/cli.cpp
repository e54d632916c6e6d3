// Command entry: streams, configuration, and the command word.
#include "agent_tool/agent_tool.h"  // first: it brings Asio in before any standard header

#include <cstdio>
#include <exception>
#include <iostream>

#include "common/config.h"
#include "common/line_input.h"
#include "common/report.h"

namespace quenlo::agent {

namespace {

void line_buffer_streams() {
  // Lines reach a pipe or a file as soon as they end. A failing switch of
  // stdout leaves stderr alone.
  if (std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ) != 0) return;
  std::setvbuf(stderr, nullptr, _IOLBF, BUFSIZ);
}

// Flushing stdout first keeps earlier output ahead of the error when both streams share a
// destination.
void report_fatal(const std::string& text) {
  std::fflush(stdout);
  std::fprintf(stderr, "ERROR: %s\n", text.c_str());
  std::fflush(stderr);
}

}  // namespace

std::filesystem::path PID_FILE_PATH() { return config::cfg().QUENLO_HOME_DIR / "agent-daemon.pid"; }

// A key already in the settings wins, and without a workspace id there is nothing to look up. The
// result is written to the shared configuration, so later readers see it.
void load_api_key_from_store() {
  auto& c = config::cfg();
  if (!c.API_KEY.empty() || c.WORKSPACE_ID.empty()) return;
  if (auto key = config::get_api_key_from_keyring(c.WORKSPACE_ID)) c.API_KEY = *key;
}

void print_usage() {
  report::line("Quenlo Local Agent v0.3");
  report::line("Usage:");
  report::line("  quenlo-agent setup        Interactive first-time configuration");
  report::line("  quenlo-agent login         Re-authenticate browser sessions");
  report::line("  quenlo-agent run           Process pending operations once and exit");
  report::line("  quenlo-agent daemon        Start polling daemon");
  report::line("  quenlo-agent status        Show configuration and connection status");
}

// body stays alive until run() returns, which matters because a coroutine made from a capturing
// lambda refers back to that lambda. The completion handler stores the error so it is rethrown
// here, after the loop has finished.
void run_on_fresh_loop(std::function<asio::awaitable<void>()> body) {
  asio::io_context loop;
  std::exception_ptr error;
  asio::co_spawn(loop, body(), [&error](std::exception_ptr e) { error = e; });
  loop.run();
  if (error) std::rethrow_exception(error);
}

int agent_main(const std::vector<std::string>& args) {
  const std::string word = args.empty() ? std::string() : args.front();
  try {
    // Inside the try, so a configuration failure is reported and returns 1, even when only the
    // usage text was wanted.
    config::init_config();
    if (args.empty()) {
      print_usage();
      return 0;
    }
    if (word == "setup") {
      setup();
    } else if (word == "login") {
      login();
    } else if (word == "run") {
      run_on_fresh_loop([] { return run_all_tasks(); });
    } else if (word == "daemon") {
      // An interrupt is the daemon's normal ending: caught here, it falls through to return 0,
      // whereas for other commands it gives 130 below.
      try {
        run_on_fresh_loop([] { return run_daemon(); });
      } catch (const KeyboardInterrupt&) {
        report::line("\nDaemon stopped.");
      }
    } else if (word == "status") {
      status();
    } else {
      report::line("Unknown command: " + word);
      return 1;
    }
    return 0;
  } catch (const CommandExit& e) {
    // CommandExit has no base class, so the std::exception handler would not catch it.
    return e.code;
  } catch (const KeyboardInterrupt&) {
    print_interrupted();
    return 130;
  } catch (const EndOfInput&) {
    report_fatal("input ended before " + word + " was complete");
    return 1;
  } catch (const std::exception& e) {
    report_fatal(e.what());
    return 1;
  }
}

int agent_main(int argc, char** argv) {
  // Done before anything is printed, as setvbuf requires; in-process callers of the vector
  // overload keep their own buffering.
  line_buffer_streams();
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return agent_main(args);
}

}  // namespace quenlo::agent
