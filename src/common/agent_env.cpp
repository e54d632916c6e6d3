// Interactive set-up of the agent's API settings and the agent.env file.
// The API key goes to the credential store when one is usable; agent.env
// holds it only otherwise, and then says so.
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "common/config.h"
#include "common/files.h"
#include "common/report.h"
#include "common/text.h"

namespace quenlo::config {

namespace {

constexpr const char* KEY_API_URL = "QUENLO_API_URL";
constexpr const char* KEY_WORKSPACE = "QUENLO_WORKSPACE_ID";
constexpr const char* KEY_API_KEY = "QUENLO_API_KEY";

// One line from fd 0, read byte by byte so nothing meant for a later prompt
// is buffered away. nullopt at end of input before any byte.
std::optional<std::string> read_line_raw() {
  std::string line;
  bool any = false;
  for (;;) {
    char c = 0;
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    any = true;
    if (c == '\n') return line;
    line.push_back(c);
  }
  if (!any) return std::nullopt;
  return line;
}

std::optional<std::string> ask(const std::string& prompt) {
  std::fputs(prompt.c_str(), stdout);
  std::fflush(stdout);
  return read_line_raw();
}

// Terminal state while echo is off, restored by the signal handler too, so an
// interrupted key entry never leaves the terminal silent.
struct termios g_saved_tty;
volatile std::sig_atomic_t g_echo_off = 0;

extern "C" void restore_tty_and_reraise(int sig) {
  if (g_echo_off) tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_tty);
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

// The key is typed without echo when standard input is a terminal.
std::optional<std::string> ask_secret(const std::string& prompt) {
  if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &g_saved_tty) != 0) return ask(prompt);
  const int sigs[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
  struct sigaction old[4];
  struct sigaction sa {};
  sa.sa_handler = restore_tty_and_reraise;
  sigemptyset(&sa.sa_mask);
  for (int i = 0; i < 4; ++i) sigaction(sigs[i], &sa, &old[i]);
  struct termios quiet = g_saved_tty;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ECHONL;  // the Enter still moves to the next line
  g_echo_off = 1;
  tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  auto answer = ask(prompt);
  tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved_tty);
  g_echo_off = 0;
  for (int i = 0; i < 4; ++i) sigaction(sigs[i], &old[i], nullptr);
  if (!answer) report::line("");
  return answer;
}

bool has_control_chars(const std::string& s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// Why `url` cannot be used, or empty when it can. Plain http is accepted
// only to this machine, since the key travels in every request.
std::string url_problem(const std::string& url) {
  if (url.empty()) return "An API URL is required.";
  if (has_control_chars(url) || url.find(' ') != std::string::npos) return "The API URL must not contain blanks.";
  std::string rest;
  bool plain = false;
  if (url.rfind("https://", 0) == 0) {
    rest = url.substr(8);
  } else if (url.rfind("http://", 0) == 0) {
    rest = url.substr(7);
    plain = true;
  } else {
    return "The API URL must start with https://.";
  }
  std::string authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string::npos) return "The API URL must not contain a user name.";
  std::string host;
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string::npos) return "The API URL has no valid host.";
    host = authority.substr(0, close + 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  if (host.empty()) return "The API URL has no host.";
  for (auto& ch : host) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (plain) {
    bool loopback = host == "localhost" || host == "[::1]" || host.rfind("127.", 0) == 0;
    if (host.rfind("127.", 0) == 0) {
      for (char c : host)
        if (c != '.' && (c < '0' || c > '9')) loopback = false;
    }
    if (!loopback)
      return "Plain http would send the API key unencrypted; use https:// (http is accepted only for 127.0.0.1, [::1] and localhost).";
  }
  return "";
}

// agent.env without our three keys, so other settings kept there survive.
std::vector<std::string> other_lines(const fs::path& path) {
  std::vector<std::string> keep;
  std::string text;
  try {
    text = read_text_file(path);
  } catch (const std::exception&) {
    return keep;
  }
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    start = end == std::string::npos ? text.size() : end + 1;
    std::string t = trim(line);
    if (t.rfind("export ", 0) == 0) t = trim(t.substr(7));
    const std::string key = trim(t.substr(0, t.find('=')));
    if (key == KEY_API_URL || key == KEY_WORKSPACE || key == KEY_API_KEY) continue;
    if (!line.empty()) keep.push_back(line);
  }
  return keep;
}

}  // namespace

std::optional<AgentSettings> configure_agent_env_interactive() {
  auto& c = cfg();
  AgentSettings s;

  for (;;) {
    auto answer = ask("  Platform API URL [" + c.API_URL + "]: ");
    if (!answer) return std::nullopt;
    std::string url = trim(*answer);
    if (url.empty()) url = c.API_URL;
    while (!url.empty() && url.back() == '/') url.pop_back();
    if (auto problem = url_problem(url); !problem.empty()) {
      report::line("  " + problem);
      continue;
    }
    s.api_url = url;
    break;
  }

  for (;;) {
    const std::string current = c.WORKSPACE_ID;
    auto answer = ask(current.empty() ? std::string("  Workspace ID: ") : "  Workspace ID [" + current + "]: ");
    if (!answer) return std::nullopt;
    std::string ws = trim(*answer);
    if (ws.empty()) ws = current;
    if (ws.empty()) {
      report::line("  A workspace ID is required.");
      continue;
    }
    if (has_control_chars(ws) || ws.find(' ') != std::string::npos) {
      report::line("  The workspace ID must not contain blanks.");
      continue;
    }
    s.workspace_id = ws;
    break;
  }

  // The key we already have: from the settings, else from the credential store.
  std::string current_key = c.API_KEY;
  if (current_key.empty()) current_key = get_api_key_from_keyring(s.workspace_id).value_or("");
  for (;;) {
    const bool have_key = !current_key.empty();
    auto answer = ask_secret(have_key ? "  API key (input hidden, Enter keeps the current key): "
                                      : "  API key (input hidden): ");
    if (!answer) return std::nullopt;
    std::string key = trim(*answer);
    if (key.empty()) key = current_key;
    if (has_control_chars(key)) {
      report::line("  The API key must not contain control characters.");
      continue;
    }
    s.api_key = key;
    break;
  }

  const bool in_store =
      !s.api_key.empty() && credential_store_available() && store_api_key_in_keyring(s.workspace_id, s.api_key);

  std::vector<std::string> lines = other_lines(c.AGENT_ENV_FILE);
  lines.push_back(std::string(KEY_API_URL) + "=" + s.api_url);
  lines.push_back(std::string(KEY_WORKSPACE) + "=" + s.workspace_id);
  if (!s.api_key.empty() && !in_store) lines.push_back(std::string(KEY_API_KEY) + "=" + s.api_key);
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  ensure_private_dir(c.AGENT_ENV_FILE.parent_path());
  write_private_text(c.AGENT_ENV_FILE, text);

  report::line("\n  Saved settings to " + c.AGENT_ENV_FILE.string());
  if (in_store) {
    report::line("  API key stored in the system credential store.");
  } else if (!s.api_key.empty()) {
    report::line("WARNING: No usable credential store; the API key is kept in " + c.AGENT_ENV_FILE.string() +
                 " (readable only by you).");
  }

  c.API_URL = s.api_url;
  c.WORKSPACE_ID = s.workspace_id;
  c.API_KEY = s.api_key;
  return s;
}

}  // namespace quenlo::config
