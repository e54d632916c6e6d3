#pragma once
// A small synchronous W3C WebDriver client for chromedriver. One keep-alive
// libcurl handle per session, loopback only (127.0.0.1, no proxy).
//
// Not thread-safe: one thread at a time drives a session (the dispatcher hands
// the session to a worker thread with async::run_blocking and waits for it).
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/clock.h"

namespace quenlo::browser {

// Locator strategies; the W3C ones go to the driver as they are, "id",
// "name" and "class name" are turned into CSS selectors.
namespace By {
inline constexpr const char* CSS_SELECTOR = "css selector";
inline constexpr const char* XPATH = "xpath";
inline constexpr const char* TAG_NAME = "tag name";
inline constexpr const char* ID = "id";
inline constexpr const char* NAME = "name";
inline constexpr const char* CLASS_NAME = "class name";
inline constexpr const char* LINK_TEXT = "link text";
inline constexpr const char* PARTIAL_LINK_TEXT = "partial link text";
}  // namespace By

// Base of every error the driver reports; `error()` is the W3C error code
// ("no such element", ...), what() keeps the driver's message.
class WebDriverError : public std::runtime_error {
 public:
  WebDriverError(std::string error, const std::string& message);
  const std::string& error() const { return error_; }

 private:
  std::string error_;
};
#define QUENLO_WEBDRIVER_ERROR(Name)            \
  class Name : public WebDriverError {          \
   public:                                      \
    using WebDriverError::WebDriverError;       \
  };
QUENLO_WEBDRIVER_ERROR(NoSuchElementError)            // "no such element"
QUENLO_WEBDRIVER_ERROR(StaleElementReferenceError)    // "stale element reference"
QUENLO_WEBDRIVER_ERROR(ElementNotInteractableError)   // "element not interactable"
QUENLO_WEBDRIVER_ERROR(ElementClickInterceptedError)  // "element click intercepted"
QUENLO_WEBDRIVER_ERROR(TimeoutError)                  // "timeout", "script timeout", explicit waits
QUENLO_WEBDRIVER_ERROR(InvalidSessionError)           // "invalid session id", lost driver
QUENLO_WEBDRIVER_ERROR(JavascriptError)               // "javascript error"
QUENLO_WEBDRIVER_ERROR(InvalidSelectorError)          // "invalid selector"
QUENLO_WEBDRIVER_ERROR(NoSuchWindowError)             // "no such window"
QUENLO_WEBDRIVER_ERROR(SessionNotCreatedError)        // "session not created"
#undef QUENLO_WEBDRIVER_ERROR

class WebDriver;

// A reference to one element of the page. Cheap to copy; valid while the
// session lives (stale once the page drops the node).
class WebElement {
 public:
  WebElement(WebDriver* driver, std::string id) : driver_(driver), id_(std::move(id)) {}
  const std::string& id() const { return id_; }
  WebDriver& driver() const { return *driver_; }

  std::string text() const;                                           // visible text
  std::string tag_name() const;
  std::optional<std::string> get_attribute(const std::string& name) const;  // missing: nullopt
  nlohmann::json get_property(const std::string& name) const;
  bool is_displayed() const;
  bool is_enabled() const;
  void click() const;
  void clear() const;
  // Typing; for <input type=file> an absolute path selects that file.
  void send_keys(const std::string& text) const;
  WebElement find_element(const std::string& by, const std::string& value) const;  // NoSuchElementError
  std::vector<WebElement> find_elements(const std::string& by, const std::string& value) const;
  // Scrolls the element into view, then a real pointer click at its centre
  // (W3C Actions).
  void pointer_click() const;
  void scroll_into_view() const;
  std::string screenshot_png() const;  // PNG bytes

  // The W3C element reference, for script arguments.
  nlohmann::json to_json() const;
  bool operator==(const WebElement& o) const { return id_ == o.id_; }

 private:
  WebDriver* driver_;
  std::string id_;
};

enum class Condition { Present, Visible, Clickable };

struct SessionOptions {
  std::string chrome_binary;             // empty: chromedriver's default search
  std::filesystem::path user_data_dir;   // the persistent profile
  bool headless = true;
  std::optional<std::filesystem::path> download_dir;
  std::vector<std::string> extra_args;
};

class WebDriver {
 public:
  // Opens a new session on the chromedriver listening at `driver_url`
  // (http://127.0.0.1:PORT). Throws SessionNotCreatedError with the driver's
  // message on failure.
  WebDriver(const std::string& driver_url, const SessionOptions& options,
            const Clock& clock = system_clock());
  ~WebDriver();  // quits the session (errors ignored)
  WebDriver(const WebDriver&) = delete;
  WebDriver& operator=(const WebDriver&) = delete;

  const std::string& session_id() const;
  const Clock& clock() const { return clock_; }

  void get(const std::string& url);
  std::string current_url();
  std::string title();
  std::string page_source();
  void back();
  void refresh();

  WebElement find_element(const std::string& by, const std::string& value);  // NoSuchElementError
  std::vector<WebElement> find_elements(const std::string& by, const std::string& value);
  std::optional<WebElement> active_element();

  // Runs `script` as a function body with `args` (a JSON array; elements as
  // WebElement::to_json()). Returns the script's value as JSON; elements in it
  // stay W3C references (see element_from_json).
  nlohmann::json execute_script(const std::string& script,
                                const nlohmann::json& args = nlohmann::json::array());
  nlohmann::json execute_async_script(const std::string& script,
                                      const nlohmann::json& args = nlohmann::json::array());
  std::optional<WebElement> element_from_json(const nlohmann::json& value);

  // Explicit wait: polls every `poll` seconds (through the clock) until the
  // first match meets `condition`; throws TimeoutError after `timeout`.
  WebElement wait_for(const std::string& by, const std::string& value, Condition condition,
                      double timeout_seconds, double poll_seconds = 0.5);
  // The same inside `scope`.
  WebElement wait_for_in(const WebElement& scope, const std::string& by, const std::string& value,
                         Condition condition, double timeout_seconds, double poll_seconds = 0.5);

  std::string screenshot_png();  // PNG bytes of the viewport
  void save_screenshot(const std::filesystem::path& path);

  nlohmann::json get_cookies();
  void add_cookie(const nlohmann::json& cookie);

  // Downloads land in `dir` (also headless, through the DevTools command).
  void set_download_dir(const std::filesystem::path& dir);

  void set_page_load_timeout(double seconds);
  void set_script_timeout(double seconds);

  // W3C Actions: `actions` is the array of input sources; release_actions()
  // lifts every pressed key and button.
  void perform_actions(const nlohmann::json& actions);
  void release_actions();

  // True while the session answers (a cheap round trip).
  bool alive();

  // Raw command, for what the typed methods do not cover. `path` is relative
  // to the session ("/url"), or absolute from the driver root when it starts
  // with "//". Returns the "value" member.
  nlohmann::json command(const std::string& method, const std::string& path,
                         const nlohmann::json& body = nullptr);

  // Ends the session; later calls throw InvalidSessionError.
  void quit();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  const Clock& clock_;
};

// The Chrome command line every session gets (fixed flags, sandbox off only
// as root, headless when asked, the profile, then `extra_args`).
std::vector<std::string> chrome_arguments(const SessionOptions& options);
// The New Session body for `options` (goog:chromeOptions, download prefs).
nlohmann::json session_capabilities(const SessionOptions& options);

// XPath string literal for any text: 'a', "it's", or concat('a', "'", 'b').
std::string xpath_literal(const std::string& text);

}  // namespace quenlo::browser
