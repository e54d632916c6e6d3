#pragma once
// Owner of one Chrome session on the persistent profile: starts chromedriver
// as a child process (own process group, free loopback port), opens the
// session, and always stops both in shutdown().
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "browser/webdriver.h"
#include "common/clock.h"

namespace quenlo::browser {

// Chrome refused the profile (held by another Chrome, or failed to start on it).
class ProfileInUseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The text of ProfileInUseError for `profile_dir`; `detail` is what Chrome said.
std::string profile_in_use_message(const std::filesystem::path& profile_dir, const std::string& detail);
// The pid of a live Chrome on this machine holding `profile_dir`, from its
// lock (read only, never removed).
std::optional<int> profile_holder(const std::filesystem::path& profile_dir);

struct InitOptions {
  std::optional<bool> headless;  // unset: config BROWSER_HEADLESS
  std::optional<std::filesystem::path> download_dir;
};

class BrowserManager {
 public:
  // Binaries come from the configuration module (CHROME_BINARY, CHROMEDRIVER_BINARY).
  explicit BrowserManager(const Clock& clock = system_clock());
  ~BrowserManager();  // shutdown()
  BrowserManager(const BrowserManager&) = delete;
  BrowserManager& operator=(const BrowserManager&) = delete;

  // Opens (or reopens) the session for `integration` (a session label) on
  // `profile_dir`. Callable again: returns a usable driver each time. Throws
  // on failure (ProfileInUseError when the profile is held).
  WebDriver& initialize(const std::string& integration, const std::filesystem::path& profile_dir,
                        const InitOptions& options = {});
  // Ends the session and stops chromedriver and Chrome. Safe at any time.
  void shutdown();
  // The live driver, or nullptr.
  WebDriver* driver() const;
  // Process group of the running chromedriver and Chrome (the pid of its
  // leader, a child of this process), -1 when none.
  int chromedriver_pid() const;
  // http://127.0.0.1:PORT of the running chromedriver, "" when none.
  std::string chromedriver_url() const;
  const Clock& clock() const { return clock_; }

  // Removes an overlay left on the page by an earlier run's interaction lock.
  void cleanup_stale_overlay();
  // Navigates; on return the document is complete and `ready_selector`
  // (CSS) is present when given (TimeoutError otherwise).
  void navigate_and_wait(const std::string& url,
                         const std::optional<std::string>& ready_selector = std::nullopt,
                         double timeout_seconds = 30);
  // While on, a banner overlay tells a person at the screen not to touch the page.
  void set_interaction_lock(bool on);
  void capture_screenshot(const std::string& path);
  // Types `text` into the first usable field among `selectors`; true on success.
  bool set_input_value(const std::vector<std::string>& selectors, const std::string& text);
  // The first interactable match inside `container`, selectors in order,
  // polled until `max_wait` seconds; nullopt after that.
  std::optional<WebElement> wait_for_interactable_in_container(
      const WebElement& container, const std::vector<std::string>& selectors, double max_wait);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  const Clock& clock_;
};

}  // namespace quenlo::browser
