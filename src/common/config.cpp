/*
 * Loads the process-wide settings and keeps the program's private files. init_config() first
 * derives the paths, because the location of agent.env depends on them, then reads that file, lets
 * environment variables override it, and replaces the shared Config only once parsing has
 * succeeded. The file helpers write a synced temporary file beside the target and then rename or
 * link it into place, so a reader doesn't see half-written text. The connection functions sit on
 * top of both: they take their path from cfg() and save through the private writer.
 */
#include "common/config.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>

#include "common/errors.h"
#include "common/files.h"
#include "common/text.h"

extern char** environ;

namespace quenlo::config {

namespace {

constexpr const char* kDefaultApiUrl = "https://api.quenlo.com";
constexpr const char* kDefaultSyncAppUrl = "https://app.quenlo.com";
constexpr const char* kDefaultProbeHost = "dns.google";
constexpr int kDefaultProbePort = 443;
constexpr const char* kLoginUrlPrefix = "QUENLO_LOGIN_URL_";

// Keys are in the form normalize_integration_key() returns, so an override for the same
// integration replaces the entry instead of adding a second one.
const std::map<std::string, std::string>& default_login_urls() {
  static const std::map<std::string, std::string> urls = {
      {"calendly", "https://calendly.com/login"},
      {"openai", "https://chatgpt.com/auth/login"},
  };
  return urls;
}

// An unset or empty HOME falls through to the password database, and then to the current
// directory.
fs::path home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return fs::current_path();
}

// QUENLO_HOME is read straight from the environment, not through Settings: agent.env lies inside
// this directory, so a QUENLO_HOME line in that file has no effect here.
void compute_paths(Config& c) {
  fs::path home;
  if (const char* q = std::getenv("QUENLO_HOME"); q && *q)
    home = q;
  else
    home = home_dir() / ".quenlo";
  c.QUENLO_HOME_DIR = home;
  c.LOGS_DIR = home / "logs";
  c.CONNECTIONS_FILE = home / "connections.json";
  c.ARTIFACTS_DIR = home / "artifacts";
  c.BROWSER_PROFILE_DIR = home / "browser-profile";
  c.DATA_SYNC_DIR = home / "data-sync";
  c.AGENT_ENV_FILE = home / "agent.env";
}

Config initial_config() {
  Config c;
  compute_paths(c);
  return c;
}

// agent.env: KEY=VALUE lines, '#' comments, optional "export " and quotes.
std::map<std::string, std::string> read_agent_env(const fs::path& path) {
  std::map<std::string, std::string> out;
  std::string text;
  try {
    text = read_text_file(path);
  } catch (const std::system_error&) {
    // An unreadable or absent file counts as an empty one, so the program can run on environment
    // variables and defaults alone.
    return out;
  }
  size_t pos = 0;
  // The bound is <= so that a last line without a newline is handled like the others; pos then
  // becomes size + 1 and ends the loop.
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    std::string line = trim(std::string_view(text).substr(pos, nl - pos));
    pos = nl + 1;
    if (line.empty() || line[0] == '#') continue;
    if (line.rfind("export ", 0) == 0) line = line.substr(7);
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = trim(std::string_view(line).substr(0, eq));
    std::string value = trim(std::string_view(line).substr(eq + 1));
    if (key.empty()) continue;
    // The size test keeps a lone quote character as it is. Only a matching outer pair is removed:
    // "a b" in quotes becomes a b, and quotes inside the value stay.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    // When a key is repeated, the last line wins.
    out[key] = value;
  }
  return out;
}

class Settings {
 public:
  explicit Settings(std::map<std::string, std::string> file) : file_(std::move(file)) {}

  // Environment wins over agent.env.
  std::optional<std::string> get(const std::string& key) const {
    // A variable that is set but empty still hides the agent.env entry. The numeric readers then
    // return their default, not the file's value.
    if (const char* v = std::getenv(key.c_str())) return std::string(v);
    if (auto it = file_.find(key); it != file_.end()) return it->second;
    return std::nullopt;
  }
  std::string text(const std::string& key, const std::string& fallback = "") const {
    auto v = get(key);
    return v ? *v : fallback;
  }
  // A set but empty value counts as unset, so "KEY=" in a file restores the default.
  double seconds(const std::string& key, double fallback) const {
    auto v = get(key);
    if (!v || trim(*v).empty()) return fallback;
    const std::string s = trim(*v);
    double d = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
    // The end check makes the whole text count: "30s" parses as 30 but stops at the 's' and is
    // refused. isfinite refuses "inf" and "nan", which from_chars accepts.
    if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(d) || d < 0)
      throw ValueError(key + " must be a non-negative number of seconds, got '" + *v + "'");
    return d;
  }
  // An interval that must be positive: zero or a negative number means the
  // default, as a zero pause would make a daemon loop without rest.
  double interval(const std::string& key, double fallback) const {
    auto v = get(key);
    if (!v || trim(*v).empty()) return fallback;
    const std::string s = trim(*v);
    double d = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
    if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(d))
      throw ValueError(key + " must be a number of seconds, got '" + *v + "'");
    // With the sync default of 4 * 3600, both "0" and "-5" give 14400, while "0.5" is kept.
    return d > 0 ? d : fallback;
  }
  int port(const std::string& key, int fallback) const {
    auto v = get(key);
    if (!v || trim(*v).empty()) return fallback;
    const std::string s = trim(*v);
    int p = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), p);
    if (ec != std::errc() || end != s.data() + s.size() || p < 1 || p > 65535)
      throw ValueError(key + " must be a port number from 1 to 65535, got '" + *v + "'");
    return p;
  }
  bool flag(const std::string& key) const {
    const std::string v = ascii_lower(trim(text(key)));
    return v == "1" || v == "true" || v == "yes";
  }
  // QUENLO_LOGIN_URL_<NAME> entries of both sources, environment last so it wins.
  std::map<std::string, std::string> login_urls() const {
    std::map<std::string, std::string> out;
    const std::string prefix = kLoginUrlPrefix;
    auto take = [&](const std::string& key, const std::string& value) {
      // The size test skips a variable that is the bare prefix with no name after it.
      // QUENLO_LOGIN_URL_OPEN_AI leaves "OPEN_AI", which is normalized to "openai" and so lands on
      // the built-in entry.
      if (key.size() > prefix.size() && key.compare(0, prefix.size(), prefix) == 0)
        out[normalize_integration_key(key.substr(prefix.size()))] = value;
    };
    for (const auto& [k, v] : file_) take(k, v);
    for (char** e = environ; e && *e; ++e) {
      const char* eq = std::strchr(*e, '=');
      if (!eq) continue;
      take(std::string(*e, static_cast<size_t>(eq - *e)), std::string(eq + 1));
    }
    return out;
  }

 private:
  std::map<std::string, std::string> file_;
};

bool is_executable_file(const fs::path& p) {
  std::error_code ec;
  // The regular-file test is needed because access() with X_OK also succeeds for directories that
  // can be searched.
  return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

std::string find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return "";
  std::string_view rest(path);
  while (true) {
    size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    // An empty PATH element, as in "/bin::/usr/bin", stands for the current directory.
    const fs::path candidate = (dir.empty() ? fs::path(".") : fs::path(dir)) / name;
    if (is_executable_file(candidate)) return candidate.string();
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return "";
}

[[noreturn]] void throw_errno(const std::string& what, const fs::path& p, int err) {
  throw fs::filesystem_error(what, p, std::error_code(err, std::generic_category()));
}

void fsync_dir(const fs::path& dir) {
  // An empty path is what parent_path() gives for a bare file name, so it means the current
  // directory.
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;  // best effort: some file systems refuse directory handles
  ::fsync(fd);
  ::close(fd);
}

// write() may accept only part of the buffer, so the loop goes on from the bytes already done, and
// a call interrupted by a signal is repeated.
void write_all(int fd, const std::string& text, const fs::path& p) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("cannot write", p, errno);
    }
    done += static_cast<size_t>(n);
  }
}

// Writes `text` to a fresh owner-only temporary file beside `path`, synced to
// disk; returns its name. The caller links or renames it into place.
fs::path write_temp_beside(const fs::path& path, const std::string& text) {
  const fs::path dir = path.parent_path();
  // Keeping the temporary file in the target's own directory keeps it on the same file system,
  // which both rename() and link() need. For connections.json the name is ".connections.json.tmp-"
  // and six characters that mkostemp fills in.
  std::string tmpl = (dir / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);  // mode 0600 from creation
  if (fd < 0) throw_errno("cannot create temporary file", path, errno);
  const fs::path tmp = tmpl;
  try {
    if (::fchmod(fd, 0600) != 0) throw_errno("cannot chmod", tmp, errno);
    write_all(fd, text, tmp);
    // Contents are synced before the caller publishes the name, so a crash can't leave the final
    // name pointing at data that never reached the disk.
    if (::fsync(fd) != 0) throw_errno("cannot fsync", tmp, errno);
  } catch (...) {
    ::close(fd);
    ::unlink(tmp.c_str());
    throw;
  }
  if (::close(fd) != 0) {
    // errno is saved first because unlink() may overwrite it.
    int err = errno;
    ::unlink(tmp.c_str());
    throw_errno("cannot close", tmp, err);
  }
  return tmp;
}

}  // namespace

// Later calls of init_config() assign into this same object, so references to it stay valid, but
// references to strings inside it may see their contents change.
Config& cfg() {
  static Config c = initial_config();
  return c;
}

void init_config() {
  Config& c = cfg();
  Config fresh;
  compute_paths(fresh);
  const Settings s(read_agent_env(fresh.AGENT_ENV_FILE));

  fresh.API_URL = s.text("QUENLO_API_URL", kDefaultApiUrl);
  // text() falls back only when the key is unset, so a blank value needs this extra test.
  if (trim(fresh.API_URL).empty()) fresh.API_URL = kDefaultApiUrl;
  fresh.API_KEY = s.text("QUENLO_API_KEY");
  fresh.WORKSPACE_ID = s.text("QUENLO_WORKSPACE_ID");
  fresh.MACHINE_ID = s.text("QUENLO_MACHINE_ID");
  if (fresh.MACHINE_ID.empty()) {
    char host[256] = {};
    // The buffer is zeroed and one byte is held back, so the name stays terminated even if
    // gethostname() truncates it.
    if (::gethostname(host, sizeof host - 1) != 0 || !*host) std::strcpy(host, "unknown-host");
    fresh.MACHINE_ID = host;
  }
  fresh.CHATGPT_ACCOUNT_ID = s.text("QUENLO_CHATGPT_ACCOUNT_ID");
  fresh.SYNC_APP_URL = s.text("QUENLO_SYNC_APP_URL", kDefaultSyncAppUrl);
  fresh.NETWORK_PROBE_HOST = s.text("QUENLO_NETWORK_PROBE_HOST", kDefaultProbeHost);
  if (trim(fresh.NETWORK_PROBE_HOST).empty()) fresh.NETWORK_PROBE_HOST = kDefaultProbeHost;
  fresh.NETWORK_PROBE_PORT = s.port("QUENLO_NETWORK_PROBE_PORT", kDefaultProbePort);

  fresh.INTEGRATION_LOGIN_URLS = default_login_urls();
  // Overrides go on top of the defaults: a known name gets a new URL, and a new name is added.
  for (auto& [name, url] : s.login_urls()) fresh.INTEGRATION_LOGIN_URLS[name] = url;

  fresh.SYNC_INTERVAL_SECONDS = s.interval("QUENLO_SYNC_INTERVAL_SECONDS", 4 * 3600);
  fresh.SYNC_RETRY_INTERVAL_SECONDS = s.interval("QUENLO_SYNC_RETRY_INTERVAL_SECONDS", 15 * 60);
  fresh.POLL_INTERVAL_SECONDS = s.seconds("QUENLO_POLL_INTERVAL_SECONDS", 30);
  fresh.POLL_MAX_IDLE_SECONDS = s.seconds("QUENLO_POLL_MAX_IDLE_SECONDS", 300);
  fresh.POLL_MAX_ERROR_SECONDS = s.seconds("QUENLO_POLL_MAX_ERROR_SECONDS", 600);
  fresh.HEARTBEAT_INTERVAL_SECONDS = s.seconds("QUENLO_HEARTBEAT_INTERVAL_SECONDS", 30);
  fresh.API_TIMEOUT_SECONDS = s.seconds("QUENLO_API_TIMEOUT_SECONDS", 30);

  fresh.CHROME_BINARY = s.text("QUENLO_CHROME_BINARY");
  if (fresh.CHROME_BINARY.empty()) {
    // The first name found on PATH wins, in this order. If none is found the setting stays empty.
    for (const char* name : {"chromium", "chromium-browser", "google-chrome"}) {
      fresh.CHROME_BINARY = find_on_path(name);
      if (!fresh.CHROME_BINARY.empty()) break;
    }
  }
  fresh.CHROMEDRIVER_BINARY = s.text("QUENLO_CHROMEDRIVER");
  if (fresh.CHROMEDRIVER_BINARY.empty()) fresh.CHROMEDRIVER_BINARY = find_on_path("chromedriver");
  fresh.BROWSER_HEADLESS = s.flag("QUENLO_BROWSER_HEADLESS");

  // credential_store_available() writes the flag into the live Config, which is about to be
  // replaced. Storing the result in fresh as well keeps it from being reset to false.
  fresh.keyring = credential_store_available();
  // Assign only after every value parsed: a bad setting leaves the old ones.
  c = std::move(fresh);
}

// Works from the outermost missing component inwards. For a/b/c where only a exists, b and c are
// created as 0700, and the mode of a is left alone. The final chmod also applies when the
// directory was already there.
void ensure_private_dir(const fs::path& path) {
  if (path.empty()) return;
  std::error_code ec;
  if (!fs::is_directory(path, ec)) {
    // Create missing components one by one, each owner-only.
    fs::path parent = path.parent_path();
    if (!parent.empty() && parent != path && !fs::exists(parent, ec)) ensure_private_dir(parent);
    // EEXIST is accepted because another process may create the directory between the check and
    // this call; the next test makes sure that what exists is a directory.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) throw_errno("cannot create directory", path, errno);
    if (!fs::is_directory(path, ec)) throw_errno("not a directory", path, ENOTDIR);
  }
  if (::chmod(path.c_str(), 0700) != 0) throw_errno("cannot chmod", path, errno);
}

void write_private_text(const fs::path& path, const std::string& text) {
  const fs::path tmp = write_temp_beside(path, text);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw_errno("cannot replace", path, err);
  }
  // The rename is an entry in the directory, so the directory must be synced too for the new file
  // to survive a crash.
  fsync_dir(path.parent_path());
}

bool create_private_text(const fs::path& path, const std::string& text) {
  const fs::path tmp = write_temp_beside(path, text);
  // link(2) fails when the name exists, so of two creators exactly one wins,
  // and the winner's file is complete from the moment it is visible.
  int rc = ::link(tmp.c_str(), path.c_str());
  // Saved before unlink() can change it. The temporary name is removed in both cases, since after
  // a successful link the file lives on under its final name.
  int err = errno;
  ::unlink(tmp.c_str());
  if (rc != 0) {
    if (err == EEXIST) return false;
    throw_errno("cannot create", path, err);
  }
  fsync_dir(path.parent_path());
  return true;
}

void ensure_private_file(const fs::path& path) {
  // A chmod that fails with ENOENT is ignored, so callers may pass a file that has not been
  // created yet.
  if (::chmod(path.c_str(), 0600) != 0 && errno != ENOENT) throw_errno("cannot chmod", path, errno);
}

void ensure_dirs() {
  // The home directory gets its own call because ensure_private_dir() would not change the mode of
  // an existing parent of the logs directory.
  ensure_private_dir(cfg().QUENLO_HOME_DIR);
  ensure_private_dir(cfg().LOGS_DIR);
}

// Tries the directory of the running executable, then PATH, and otherwise returns the command
// unchanged. A command containing '/' skips the PATH search. An absolute one replaces the
// directory when joined, so the first test checks that very path.
std::vector<std::string> resolve_entrypoint_command(const std::string& command, const std::string& module) {
  (void)module;  // the module is part of the command's own executable here
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const fs::path beside = self.parent_path() / command;
    if (is_executable_file(beside)) return {beside.string()};
  }
  if (command.find('/') == std::string::npos) {
    if (std::string found = find_on_path(command); !found.empty()) return {found};
  }
  return {command};
}

// Trimming and lowering come before the alias test, so " ChatGPT-Enterprise " becomes
// "chatgpt_enterprise" and then "openai". Stored records and login URL settings both pass through
// here, which lets their names match.
std::string normalize_integration_key(const std::string& raw) {
  std::string key = ascii_lower(trim(raw));
  for (auto& ch : key)
    if (ch == ' ' || ch == '-') ch = '_';
  // ChatGPT workspaces are administered through the openai integration.
  if (key == "chatgpt" || key == "chatgpt_enterprise" || key == "open_ai") return "openai";
  return key;
}

// Read errors, invalid JSON and a top-level value that is not an array all end in the same empty
// array, so callers can iterate without checking.
nlohmann::json load_connections() {
  try {
    auto data = nlohmann::json::parse(read_text_file(cfg().CONNECTIONS_FILE));
    if (data.is_array()) return data;
  } catch (const std::exception&) {
  }
  return nlohmann::json::array();
}

void save_connections(const nlohmann::json& connections) {
  if (!connections.is_array()) throw TypeError("connections must be a list");
  ensure_private_dir(cfg().CONNECTIONS_FILE.parent_path());
  // The replace handler substitutes invalid UTF-8 in a string; the default handler would throw and
  // nothing would be saved.
  write_private_text(cfg().CONNECTIONS_FILE,
                     connections.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

nlohmann::json get_connection_metadata() {
  auto text_of = [](const nlohmann::json& rec, const char* key) -> std::string {
    auto it = rec.find(key);
    if (it == rec.end() || it->is_null()) return "";
    if (it->is_string()) return it->get<std::string>();
    // Values of other types are kept as their JSON text, so a numeric id 42 becomes the key "42".
    return it->dump();
  };
  nlohmann::json out = nlohmann::json::object();
  for (const auto& rec : load_connections()) {
    if (!rec.is_object()) continue;
    const std::string id = text_of(rec, "connection_id");
    if (id.empty()) continue;
    // If two records share an id, the later one replaces the earlier.
    out[id] = {
        {"integration_key", normalize_integration_key(text_of(rec, "integration_key"))},
        {"default_url", text_of(rec, "default_url")},
        {"name", text_of(rec, "name")},
    };
  }
  return out;
}

}  // namespace quenlo::config
