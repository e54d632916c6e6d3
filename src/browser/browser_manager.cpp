/*
 * Keeps one Chrome session running on a persistent profile and offers page helpers on top of it.
 * initialize() either hands back the running driver or tears everything down, checks the profile's
 * lock, starts chromedriver and opens a session at its URL; shutdown() ends the two in reverse
 * order. The shared state sits in Impl, where a null driver means there is no session. The
 * interaction banner lives in the page's DOM, so lock_on remembers the wish and
 * navigate_and_wait() draws it again in the new document.
 */
#include "browser/browser_manager.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "browser/chromedriver_process.h"
#include "common/config.h"
#include "common/log.h"

namespace quenlo::browser {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The snapshot script in snapshot.cpp holds this id as a literal to leave the banner out of the
// page text, so the two have to change together.
constexpr const char* kOverlayId = "quenlo-interaction-lock";

std::shared_ptr<spdlog::logger> logger() { return get_logger("quenlo_local_agent.browser.browser_manager"); }

// The buffer starts zeroed and its last byte is held back, so even a truncated name stays
// terminated. On failure the result is empty, and a lock that names a host then counts as foreign.
std::string hostname() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

// The arguments come back separated by NUL bytes, which a substring search passes over. An
// unreadable file gives an empty string.
std::string read_cmdline(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A zombie answers kill(pid, 0) but holds nothing any more.
bool pid_alive(pid_t pid) {
  // EPERM means the process exists but belongs to another user, so it still counts as alive.
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return true;  // no /proc: trust the signal probe
  // The state letter follows the command name in parentheses, and that name may itself contain a
  // parenthesis, so the last one is taken: "812 (a) b) S 1" yields 'S', two characters after it.
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return true;
  const char state = stat[close + 2];
  return state != 'Z' && state != 'X';
}

// Resolves links and dots first, so "/p/./x" equals "/p/x", and also works for a directory that
// does not exist yet. A path that cannot be resolved is compared as given.
bool same_path(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  auto ca = fs::weakly_canonical(a, ec);
  if (ec) ca = a;
  auto cb = fs::weakly_canonical(b, ec);
  if (ec) cb = b;
  return ca == cb;
}

}  // namespace

std::string profile_in_use_message(const fs::path& profile_dir, const std::string& detail) {
  std::string msg = "The browser profile " + profile_dir.string() +
                    " is already in use: another quenlo command (quenlo-agent or quenlo-sync) or a "
                    "Chrome window may hold it. Close it and try again.";
  if (!detail.empty()) msg += " (Chrome reported: " + detail + ")";
  return msg;
}

std::optional<int> profile_holder(const fs::path& profile_dir) {
  // Chrome's lock is a symlink "SingletonLock" -> "<host>-<pid>". We only read
  // it: removing it under a live Chrome would let two browsers corrupt one profile.
  std::error_code ec;
  // The link's target is plain text, not a file, so it is read and not followed. A missing lock
  // ends up as an error here and means no holder.
  const fs::path target = fs::read_symlink(profile_dir / "SingletonLock", ec);
  if (ec) return std::nullopt;
  const std::string t = target.string();
  // Host names may contain dashes, so the split is at the last one: "my-host-4242" gives "my-host"
  // and "4242".
  const auto dash = t.rfind('-');
  if (dash == std::string::npos) return std::nullopt;
  const std::string host = t.substr(0, dash);
  const std::string pid_text = t.substr(dash + 1);
  if (pid_text.empty() || pid_text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  const pid_t pid = static_cast<pid_t>(std::stol(pid_text));
  if (host != hostname()) return std::nullopt;  // another machine's lock: Chrome decides
  if (!pid_alive(pid)) return std::nullopt;  // stale: Chrome takes it over
  // An empty command line proves nothing, so the pid then stays the holder.
  const std::string cmd = read_cmdline(pid);
  // A recycled pid of some unrelated process does not hold the profile.
  if (!cmd.empty() && cmd.find("chrom") == std::string::npos) return std::nullopt;
  return pid;
}

namespace {
// After Chrome failed to start: does a lock show another browser on the
// profile? A lock written on another host counts (Chrome refuses it too).
bool profile_locked(const fs::path& profile_dir) {
  std::error_code ec;
  const std::string t = fs::read_symlink(profile_dir / "SingletonLock", ec).string();
  if (ec || t.empty()) return false;
  const auto dash = t.rfind('-');
  // profile_holder() answers nullopt for a foreign host, so that case has to be settled before
  // asking it.
  if (dash != std::string::npos && t.substr(0, dash) != hostname()) return true;
  return profile_holder(profile_dir).has_value();
}
}  // namespace

// profile_dir, headless and download_dir describe the running session and are what initialize()
// compares against. shutdown() leaves their old values in place, so they mean something only while
// driver is set.
struct BrowserManager::Impl {
  std::unique_ptr<ChromedriverProcess> chromedriver;
  std::unique_ptr<WebDriver> driver;
  fs::path profile_dir;
  bool headless = true;
  std::optional<fs::path> download_dir;
  std::string label;
  bool lock_on = false;

  // Can be repeated: the script adds nothing when the element is already there and removes nothing
  // when it is absent. The banner lets pointer events through, so clicks still reach the page
  // below. WebDriver errors are only logged, since a missing banner must not fail a run.
  void apply_overlay(bool on) {
    if (!driver) return;
    static const std::string script = R"JS(
const id = arguments[0], on = arguments[1];
let el = document.getElementById(id);
if (!on) { if (el) el.remove(); return; }
if (el || !document.documentElement) return;
el = document.createElement('div');
el.id = id;
el.setAttribute('aria-hidden', 'true');
el.style.cssText = 'position:fixed;left:0;right:0;top:0;z-index:2147483647;pointer-events:none;' +
  'background:rgba(160,20,20,.88);color:#fff;font:600 13px/26px sans-serif;text-align:center;';
el.textContent = 'Automation in progress - please do not use this window until it finishes.';
(document.body || document.documentElement).appendChild(el);
)JS";
    try {
      driver->execute_script(script, json::array({kOverlayId, on}));
    } catch (const WebDriverError& e) {
      logger()->debug("interaction overlay not {}: {}", on ? "shown" : "removed", e.what());
    }
  }
};

// Starts no process. The clock is kept by reference and must outlive the manager.
BrowserManager::BrowserManager(const Clock& clock) : impl_(std::make_unique<Impl>()), clock_(clock) {}

// An exception leaving a destructor would end the program, so whatever shutdown() throws stops
// here.
BrowserManager::~BrowserManager() {
  try {
    shutdown();
  } catch (...) {
  }
}

WebDriver* BrowserManager::driver() const { return impl_->driver.get(); }

int BrowserManager::chromedriver_pid() const {
  return impl_->chromedriver ? static_cast<int>(impl_->chromedriver->pid()) : -1;
}

std::string BrowserManager::chromedriver_url() const {
  return impl_->chromedriver ? impl_->chromedriver->url() : std::string();
}

WebDriver& BrowserManager::initialize(const std::string& integration, const fs::path& profile_dir,
                                      const InitOptions& options) {
  const bool headless = options.headless.value_or(config::cfg().BROWSER_HEADLESS);
  auto& s = *impl_;
  // The same profile in the same mode: keep the running browser (sign-ins
  // live in the profile, not in the label).
  if (s.driver && same_path(s.profile_dir, profile_dir) && s.headless == headless && s.driver->alive()) {
    // An unset directory leaves the session's current one in force; a different one is passed to
    // the live driver without a restart.
    if (options.download_dir && options.download_dir != s.download_dir) {
      s.driver->set_download_dir(*options.download_dir);
      s.download_dir = options.download_dir;
    }
    s.label = integration;
    return *s.driver;
  }
  // Must come before the lock check, or our own Chrome from the previous session would be reported
  // as the other holder.
  shutdown();

  if (auto holder = profile_holder(profile_dir))
    throw ProfileInUseError(profile_in_use_message(
        profile_dir, "its lock belongs to the running process " + std::to_string(*holder)));

  try {
    fs::create_directories(profile_dir);
    // Applied at each start, so an existing directory with wider permissions is narrowed too.
    fs::permissions(profile_dir, fs::perms::owner_all, fs::perm_options::replace);
    if (options.download_dir) fs::create_directories(*options.download_dir);

    std::string driver_bin = config::cfg().CHROMEDRIVER_BINARY;
    if (driver_bin.empty()) driver_bin = "chromedriver";
    // Only an early exit of chromedriver is retried, three attempts in all; other errors, such as
    // a binary that is not executable, leave at once.
    for (int attempt = 1;; ++attempt) {
      try {
        s.chromedriver = std::make_unique<ChromedriverProcess>(driver_bin);
        break;
      } catch (const ChromedriverExitedError& e) {
        if (attempt >= 3) throw;
        logger()->warn("chromedriver did not start (attempt {}), retrying: {}", attempt, e.what());
      }
    }

    SessionOptions so;
    so.chrome_binary = config::cfg().CHROME_BINARY;
    so.user_data_dir = fs::absolute(profile_dir);
    so.headless = headless;
    if (options.download_dir) so.download_dir = fs::absolute(*options.download_dir);
    s.driver = std::make_unique<WebDriver>(s.chromedriver->url(), so, clock_);
  } catch (const SessionNotCreatedError& e) {
    // The failed attempt's own processes must be gone before profile_locked() reads the lock, or
    // they could be taken for another browser.
    shutdown();
    const std::string what = e.what();
    // chromedriver words a refused profile in more than one way ("user data
    // directory is already in use", or just "Chrome instance exited").
    const bool said_in_use = what.find("user data directory is already in use") != std::string::npos;
    // These words also fit a Chrome that failed for other reasons, so the profile is blamed only
    // if its lock agrees; otherwise the original error goes on.
    const bool exited = what.find("Chrome instance exited") != std::string::npos ||
                        what.find("Chrome failed to start") != std::string::npos;
    if (said_in_use || (exited && profile_locked(profile_dir)))
      throw ProfileInUseError(profile_in_use_message(profile_dir, what));
    throw;
  } catch (...) {
    shutdown();
    throw;
  }
  s.profile_dir = profile_dir;
  s.headless = headless;
  s.download_dir = options.download_dir;
  s.label = integration;
  s.lock_on = false;
  logger()->info("browser session started for {} on {}", integration, profile_dir.string());
  return *s.driver;
}

// The session is quit first because that request needs a running chromedriver. Each half is
// checked by itself, so a half-finished start and a repeated call are both handled.
void BrowserManager::shutdown() {
  auto& s = *impl_;
  if (s.driver) {
    try {
      s.driver->quit();  // Chrome closes itself and flushes the profile
    } catch (const std::exception& e) {
      logger()->debug("quitting the session failed: {}", e.what());
    }
    s.driver.reset();
  }
  if (s.chromedriver) {
    s.chromedriver->stop();
    s.chromedriver.reset();
  }
  s.lock_on = false;
}

// Clearing lock_on keeps the next navigation from drawing the banner again.
void BrowserManager::cleanup_stale_overlay() {
  impl_->lock_on = false;
  impl_->apply_overlay(false);
}

namespace {
WebDriver& need(WebDriver* d) {
  if (!d) throw InvalidSessionError("invalid session id", "the browser is not initialised");
  return *d;
}
}  // namespace

void BrowserManager::navigate_and_wait(const std::string& url, const std::optional<std::string>& ready_selector,
                                       double timeout_seconds) {
  WebDriver& d = need(driver());
  d.get(url);
  // The time starts once get() has returned and is shared by both waits: of 30 s, a document
  // complete after 12 s leaves 18 s for the selector.
  const auto deadline = clock_.now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                           Seconds(timeout_seconds));
  // get() returns after the load event in most cases; a page that replaces
  // itself early (a redirect by script) is caught here.
  for (;;) {
    // A script error leaves this null, which is not "complete", so the loop simply polls again.
    json state;
    try {
      state = d.execute_script("return document.readyState;");
    } catch (const JavascriptError&) {
    }
    if (state == "complete") break;
    if (clock_.now() >= deadline)
      throw TimeoutError("timeout", "page " + url + " did not finish loading within " +
                                        std::to_string(static_cast<int>(timeout_seconds)) + " s");
    clock_.sleep(Seconds(0.25));
  }
  if (ready_selector && !ready_selector->empty()) {
    // The document may complete just past the deadline, so a negative remainder is raised to zero.
    const double left = std::max(0.0, std::chrono::duration<double>(deadline - clock_.now()).count());
    d.wait_for(By::CSS_SELECTOR, *ready_selector, Condition::Present, left);
  }
  // Drawn last, because a banner added before the page settled would vanish with a replaced
  // document.
  if (impl_->lock_on) impl_->apply_overlay(true);
}

// The wish is stored before drawing, so a page that could not take the banner now gets it after
// the next navigation.
void BrowserManager::set_interaction_lock(bool on) {
  impl_->lock_on = on;
  impl_->apply_overlay(on);
}

void BrowserManager::capture_screenshot(const std::string& path) { need(driver()).save_screenshot(path); }

// Selectors are tried in order of preference, and a field that raises an error gives way to the
// next match. True means the keys were sent; the resulting value is not read back.
bool BrowserManager::set_input_value(const std::vector<std::string>& selectors, const std::string& text) {
  WebDriver& d = need(driver());
  for (const auto& sel : selectors) {
    std::vector<WebElement> found;
    try {
      found = d.find_elements(By::CSS_SELECTOR, sel);
    } catch (const WebDriverError&) {
      continue;  // an invalid selector among the candidates
    }
    for (const auto& el : found) {
      try {
        if (!el.is_displayed() || !el.is_enabled()) continue;
        if (el.get_attribute("readonly")) continue;
        el.scroll_into_view();
        try {
          el.click();
        } catch (const ElementClickInterceptedError&) {
          // Focus comes with typing too; a covering label is no reason to give up.
        }
        // Without this the text would be added to what the field already holds.
        el.clear();
        el.send_keys(text);
        return true;
      } catch (const WebDriverError& e) {
        logger()->debug("input {} not usable: {}", sel, e.what());
      }
    }
  }
  return false;
}

std::optional<WebElement> BrowserManager::wait_for_interactable_in_container(
    const WebElement& container, const std::vector<std::string>& selectors, double max_wait) {
  // The deadline is tested before each round, so a max_wait of zero returns nullopt without
  // looking, and a round once begun is finished.
  const auto deadline =
      clock_.now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(Seconds(max_wait));
  while (clock_.now() < deadline) {
    for (const auto& sel : selectors) {
      try {
        for (const auto& el : container.find_elements(By::CSS_SELECTOR, sel))
          if (el.is_displayed() && el.is_enabled()) return el;
      } catch (const WebDriverError&) {
        // Stale container or node, invalid selector: next selector, next round.
      }
    }
    clock_.sleep(Seconds(0.5));
  }
  return std::nullopt;
}

}  // namespace quenlo::browser
