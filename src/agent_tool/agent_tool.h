#pragma once
// The `quenlo-agent` command: entry point, the five command words and their
// handlers. Every handler runs in-process, so tests call them directly; the
// program itself is a thin main over agent_main.
//
// First, before any standard header, like everywhere in the project: Asio
// picks its frame allocator from what was included before it, and every
// unit must pick the same one.
#include "common/async.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include "actions/platform_client.h"

namespace quenlo::agent {

// Thrown by a handler that ends the process with a given status; agent_main
// turns it into its return value so in-process callers are not terminated.
struct CommandExit {
  int code;
};

// The poll daemon's PID file, "agent-daemon.pid" in the home directory.
// Computed from the configuration at each call (tests move HOME).
std::filesystem::path PID_FILE_PATH();

// The whole command: line-buffered streams, init_config, the command word.
// Returns the process exit status.
int agent_main(int argc, char** argv);
int agent_main(const std::vector<std::string>& args);  // args without the program name

void print_usage();

// For run and daemon: when the settings hold no API key, the one the
// credential store keeps for the workspace.
void load_api_key_from_store();

// Runs `body` to completion on a fresh event loop and returns its value (or
// rethrows its error).
void run_on_fresh_loop(std::function<asio::awaitable<void>()> body);

// "run": one dispatcher pass, then the client is closed.
asio::awaitable<void> run_all_tasks();

// "daemon": the poll loop until SIGTERM/SIGINT.
asio::awaitable<void> run_daemon();

// The daemon's delay rule: the next sleep after a cycle with `summary`
// ("total", "completed", "failed"; missing keys read as 0), given the current
// delay. Reads the poll settings from the configuration at each call.
double next_delay(double current, const nlohmann::json& summary);
// The smaller of `cap` and the larger of the poll interval and 2 * current.
double capped_doubling(double current, double cap);
// A number of seconds as the daemon prints it: 60, 0.5, 2.25.
std::string format_seconds(double seconds);

// "setup".
void setup();
asio::awaitable<nlohmann::json> _setup_async(const std::string& api_url, const std::string& api_key,
                                             const std::string& workspace_id);
asio::awaitable<nlohmann::json> _discover_connections(actions::QuenloPlatformClient& api);

// The selection rule of setup: the chosen 0-based indices in typed order, or
// an empty list with the note to print (empty note: keep all, say nothing).
struct Selection {
  std::vector<std::size_t> indices;  // empty: keep the whole list
  std::string note;
};
Selection parse_selection(const std::string& choice, std::size_t count);

// "login" and the walk-through setup ends with.
void login();
void _setup_login(const nlohmann::json& connections);

// "status".
void status();

}  // namespace quenlo::agent
