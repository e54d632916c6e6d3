// "setup": API settings, connection discovery and selection, optional login.
#include "agent_tool/agent_tool.h"  // first: it brings Asio in before any standard header

#include <charconv>
#include <limits>
#include <sys/utsname.h>

#include "actions/platform_client.h"
#include "common/config.h"
#include "common/line_input.h"
#include "common/report.h"
#include "common/text.h"

namespace quenlo::agent {

namespace {

// A record value as the listing shows it: texts as they are, anything else
// in its JSON form.
std::string shown(const nlohmann::json& record, const char* key, const char* fallback) {
  if (!record.is_object()) return fallback;
  auto it = record.find(key);
  if (it == record.end()) return fallback;
  if (it->is_string()) return it->get<std::string>();
  // A number 7 shows as "7" and a null as "null"; the fallback is for a missing key or a record
  // that is not a map.
  return it->dump();
}

// A decimal integer with an optional sign, nothing else.
bool parse_int(const std::string& text, long long& out) {
  if (text.empty()) return false;
  const char* b = text.data();
  const char* e = b + text.size();
  if (*b == '+') ++b;  // from_chars takes '-' only
  // Refuses a lone "+" and also "+-5", which from_chars would otherwise read as -5 once the plus
  // is skipped.
  if (b == e || (b != text.data() && *b == '-')) return false;
  auto [p, ec] = std::from_chars(b, e, out);
  if (ec == std::errc::result_out_of_range) {
    // Too large to be an index: still a number, just out of range.
    out = (*b == '-') ? -1 : std::numeric_limits<long long>::max();
    // The out-of-range result says nothing about what follows the digits, so the whole text is
    // scanned here: a long run of digits passes, the same run with a trailing "x" does not.
    for (const char* q = (*b == '-') ? b + 1 : b; q < e; ++q)
      if (*q < '0' || *q > '9') return false;
    return true;
  }
  // Requiring the parse to end at the last character refuses "3x", where from_chars alone would
  // succeed with 3.
  return ec == std::errc() && p == e;
}

bool running_on_macos() {
  struct utsname u {};
  return ::uname(&u) == 0 && std::string(u.sysname) == "Darwin";
}

}  // namespace

// Turns the typed choice into zero-based indices in the order typed. Empty indices mean "use all
// connections", with or without a note. With count 3, "1, 3" gives 0 and 2, while "0,9" keeps
// nothing and returns the note.
Selection parse_selection(const std::string& choice, std::size_t count) {
  if (choice.empty() || choice == "all") return {};
  std::vector<long long> numbers;
  std::size_t start = 0;
  for (;;) {
    auto comma = choice.find(',', start);
    std::string item = trim(choice.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    long long n = 0;
    // One bad item drops the whole choice, including numbers already read. An empty item counts as
    // bad, so "1,,2" and "1," end here.
    if (!parse_int(item, n)) return {{}, "  Invalid input. Using all connections."};
    numbers.push_back(n);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  Selection sel;
  for (long long n : numbers) {
    // Index n - 1, kept when inside [0, count).
    if (n >= 1 && static_cast<unsigned long long>(n) <= count) sel.indices.push_back(static_cast<std::size_t>(n - 1));
  }
  if (sel.indices.empty()) sel.note = "  No valid selections. Using all connections.";
  return sel;
}

// A failed fetch, an empty answer or an answer that is not a list gives an empty array and returns
// before save_connections. Exceptions from read_line are not caught here and pass to the caller.
asio::awaitable<nlohmann::json> _discover_connections(actions::QuenloPlatformClient& api) {
  report::line("\nFetching browser-managed connections for your workspace...");
  nlohmann::json connections;
  try {
    connections = co_await api.get_connections();
  } catch (const std::exception& e) {
    report::line("  Could not fetch connections: " + escape_control(e.what()));
    report::line("  You can add connections manually later in ~/.quenlo/connections.json");
    co_return nlohmann::json::array();
  }
  if (connections.is_null() || (connections.is_array() && connections.empty())) {
    report::line("  No connections found for this workspace.");
    co_return nlohmann::json::array();
  }
  if (!connections.is_array()) {
    report::line("  Could not fetch connections: the platform did not send a list");
    report::line("  You can add connections manually later in ~/.quenlo/connections.json");
    co_return nlohmann::json::array();
  }

  report::line("\n  Found " + std::to_string(connections.size()) + " connection(s):");
  for (std::size_t i = 0; i < connections.size(); ++i) {
    const auto& rec = connections[i];
    report::line("    " + std::to_string(i + 1) + ". " + escape_control(shown(rec, "name", "unnamed")) + " (" +
                 escape_control(shown(rec, "integration_key", "?")) + ")");
  }
  report::line("\n  Enter the numbers of the connections to manage, separated by commas.");
  // Lowercasing lets "ALL" match the "all" that parse_selection compares with; plain Enter gives
  // an empty text, which also selects everything.
  const std::string choice = ascii_lower(trim(read_line("  Selection (e.g. 1,3,5 or 'all') [all]: ")));

  Selection sel = parse_selection(choice, connections.size());
  if (!sel.note.empty()) report::line(sel.note);
  if (!sel.indices.empty()) {
    nlohmann::json selected = nlohmann::json::array();
    // The indices refer to the full list, so the selection is built in a separate array before it
    // replaces that list.
    for (auto i : sel.indices) selected.push_back(connections[i]);
    connections = std::move(selected);
  }

  config::save_connections(connections);
  report::line("  Saved " + std::to_string(connections.size()) + " connection(s) to " +
               config::cfg().CONNECTIONS_FILE.string());
  co_return connections;
}

asio::awaitable<nlohmann::json> _setup_async(const std::string& api_url, const std::string& api_key,
                                             const std::string& workspace_id) {
  auto ex = co_await asio::this_coro::executor;
  actions::QuenloPlatformClient api(ex, api_url, api_key, workspace_id, config::cfg().API_TIMEOUT_SECONDS);
  nlohmann::json connections;
  std::exception_ptr error;
  try {
    connections = co_await _discover_connections(api);
  } catch (...) {
    error = std::current_exception();
  }
  // co_await is not allowed inside a catch handler, so the error is held until the client is
  // closed and rethrown afterwards. This also covers end of input or an interrupt at the selection
  // prompt.
  co_await api.aclose();
  if (error) std::rethrow_exception(error);
  co_return connections;
}

void setup() {
  report::line("Running one-time setup...\n");
  // The settings entered here are passed on directly to the client that _setup_async builds.
  auto settings = config::configure_agent_env_interactive();
  if (!settings) throw EndOfInput();
  config::ensure_dirs();

  nlohmann::json connections = nlohmann::json::array();
  run_on_fresh_loop([&]() -> asio::awaitable<void> {
    // The lambda writes to a local of setup by reference, and the login step below reads it, so
    // the coroutine has to be finished by the time run_on_fresh_loop returns.
    connections = co_await _setup_async(settings->api_url, settings->api_key, settings->workspace_id);
  });

  if (!connections.empty()) {
    const std::string do_login = ascii_lower(trim(read_line("\n  Log in to integrations now? (y/n) [y]: ")));
    // Only "n", after trimming and lowercasing, skips the login; an empty answer takes the default
    // "y".
    if (do_login != "n") _setup_login(connections);
  }

  bool tray_enabled = false;
  if (running_on_macos()) {
    // The menu-bar app exists only for macOS and is not part of this build.
    report::line("\nNote: Could not auto-start menu bar app: the menu bar app is not available in this build");
    report::line("  You can start it manually with: quenlo-tray");
  }

  report::line("\nSetup complete!");
  if (tray_enabled) report::line("Menu bar app installed — look for the Quenlo icon in your menu bar.");
  report::line("\nNext steps:");
  report::line("  quenlo-agent login    — open browser to authenticate integrations");
  report::line("  quenlo-agent run      — process pending operations once");
  report::line("  quenlo-agent daemon   — start the polling daemon");
  report::line("  quenlo-agent status   — check configuration");
}

}  // namespace quenlo::agent
