/*
 * Drives Chrome through chromedriver's HTTP and JSON protocol. The WebDriver constructor opens a
 * session; after that, page and element calls go through command() to Impl::session_command, which
 * builds the URL, and Impl::send, which makes the request and turns error replies into typed
 * exceptions. A WebElement holds just an element id and its driver, so it works only while that
 * driver and its session live. The waits poll find_elements until a condition holds, and rely on
 * those exception types to know when to look again. All requests share one curl handle and one
 * response buffer, so commands must run one at a time. quit() ends the session, after which
 * session commands throw InvalidSessionError.
 */
#include "browser/webdriver.h"

#include <curl/curl.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <mutex>
#include <sstream>

#include "common/config.h"
#include "common/text.h"

namespace quenlo::browser {

using nlohmann::json;

namespace {

// The fixed key under which the WebDriver standard wraps an element id in JSON. element_from_json
// reads it and to_json writes it, so the same form works for replies and for script arguments.
constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";

// curl's global setup must run once, before the first handle is made; call_once keeps that true
// when several drivers are built on different threads.
void global_curl_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// curl may deliver a body in several pieces, so each is appended. Returning anything but the full
// byte count would make curl abort the transfer.
size_t write_cb(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// chromedriver appends "(Session info: ...)" to most messages; the version
// line helps nobody reading an error report.
std::string trim_message(std::string m) {
  // Everything from the marker to the end goes, so "no such element\n  (Session info: x)" becomes
  // "no such element". The driver marker is searched for only when there is no session marker.
  auto p = m.find("\n  (Session info:");
  if (p == std::string::npos) p = m.find("\n  (Driver info:");
  if (p != std::string::npos) m.erase(p);
  while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
  return m;
}

// Maps the protocol's error code to an exception type. Callers depend on the types: wait_loop
// retries on stale and missing elements, and active_element turns a missing one into nullopt. A
// code not listed here still arrives as a plain WebDriverError carrying the code.
[[noreturn]] void throw_error(const std::string& code, const std::string& message) {
  const std::string msg = trim_message(message);
  if (code == "no such element") throw NoSuchElementError(code, msg);
  if (code == "stale element reference") throw StaleElementReferenceError(code, msg);
  if (code == "element not interactable") throw ElementNotInteractableError(code, msg);
  if (code == "element click intercepted") throw ElementClickInterceptedError(code, msg);
  if (code == "timeout" || code == "script timeout") throw TimeoutError(code, msg);
  if (code == "invalid session id") throw InvalidSessionError(code, msg);
  if (code == "javascript error") throw JavascriptError(code, msg);
  if (code == "invalid selector") throw InvalidSelectorError(code, msg);
  if (code == "no such window") throw NoSuchWindowError(code, msg);
  if (code == "session not created") throw SessionNotCreatedError(code, msg);
  throw WebDriverError(code, msg);
}

// Quotes a value as a CSS string, so that quotes and backslashes in it cannot end the string
// early.
std::string css_string(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      // A raw line break is not allowed in a CSS string, so it becomes a hex escape. The trailing
      // blank ends the escape; without it a following "b" would be read as another hex digit.
      out += "\\a ";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// The strategies chromedriver speaks, with the convenience ones mapped to CSS.
std::pair<std::string, std::string> locator(const std::string& by, const std::string& value) {
  // An attribute match takes any id as a quoted string, where the #id form would need identifier
  // escaping: "1a" becomes [id="1a"], while #1a is not valid CSS.
  if (by == By::ID) return {By::CSS_SELECTOR, "[id=" + css_string(value) + "]"};
  if (by == By::NAME) return {By::CSS_SELECTOR, "[name=" + css_string(value) + "]"};
  // The ~= operator compares against single words of the class attribute, so a value that holds a
  // blank, such as "btn primary", matches nothing.
  if (by == By::CLASS_NAME) return {By::CSS_SELECTOR, "[class~=" + css_string(value) + "]"};
  return {by, value};
}

// Decodes the base64 text in which the driver returns screenshots; the result is raw bytes held in
// a string and may contain zeros.
std::string base64_decode(const std::string& in) {
  static const auto table = [] {
    std::array<int, 256> t{};
    t.fill(-1);
    const std::string chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (size_t i = 0; i < chars.size(); ++i) t[static_cast<unsigned char>(chars[i])] = static_cast<int>(i);
    return t;
  }();
  std::string out;
  out.reserve(in.size() * 3 / 4);
  // bits is the number of unread bits beyond a whole byte, starting at -8 because nothing is there
  // yet. For "TWFu": T (19) gives -2, W (22) gives 4 and val 1238, and 1238 >> 4 is 77, "M". bits
  // then drops to -4, and F brings it to 2 for the next byte, "a".
  int val = 0, bits = -8;
  for (unsigned char c : in) {
    const int d = table[c];
    if (d < 0) continue;  // padding, line breaks
    val = (val << 6) + d;
    bits += 6;
    if (bits >= 0) {
      out.push_back(static_cast<char>((val >> bits) & 0xFF));
      bits -= 8;
    }
  }
  return out;
}

const char* condition_name(Condition c) {
  switch (c) {
    case Condition::Present: return "present";
    case Condition::Visible: return "visible";
    case Condition::Clickable: return "clickable";
  }
  return "?";
}

// Present needs no request, since the lookup already proved it. The other conditions ask the
// driver and can throw if the node has just been replaced, which wait_loop catches.
bool meets(const WebElement& e, Condition c) {
  switch (c) {
    case Condition::Present: return true;
    case Condition::Visible: return e.is_displayed();
    case Condition::Clickable: return e.is_displayed() && e.is_enabled();
  }
  return false;
}

}  // namespace

WebDriverError::WebDriverError(std::string error, const std::string& message)
    : std::runtime_error(message), error_(std::move(error)) {}

std::vector<std::string> chrome_arguments(const SessionOptions& o) {
  std::vector<std::string> args = {
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
      "--no-first-run", "--disable-quic",
      // A small /dev/shm (containers) makes renderers crash without it.
      "--disable-dev-shm-usage",
  };
  // Chrome's sandbox cannot start as root; elsewhere it stays on.
  if (::geteuid() == 0) args.push_back("--no-sandbox");
  if (o.headless) {
    // Headless Chrome has no desktop window to take a size from, so a fixed one keeps layout and
    // screenshots the same between runs.
    args.push_back("--headless=new");
    args.push_back("--window-size=1366,900");
  }
  if (!o.user_data_dir.empty()) args.push_back("--user-data-dir=" + o.user_data_dir.string());
  for (const auto& a : o.extra_args) args.push_back(a);
  return args;
}

// Builds the body of the new-session request. The page load and script timeouts here must match
// the starting values of page_load_ms and script_ms in Impl, which set how long a request may
// take. The implicit wait is 0 so that a lookup answers at once and the polling waits control the
// timing.
json session_capabilities(const SessionOptions& o) {
  json chrome = {{"args", chrome_arguments(o)}};
  if (!o.chrome_binary.empty()) chrome["binary"] = o.chrome_binary;
  if (o.download_dir) {
    chrome["prefs"] = {{"download.default_directory", o.download_dir->string()},
                       {"download.prompt_for_download", false},
                       {"download.directory_upgrade", true}};
  }
  json always = {{"browserName", "chrome"},
                 {"pageLoadStrategy", "normal"},
                 {"timeouts", {{"implicit", 0}, {"pageLoad", 60000}, {"script", 30000}}},
                 {"goog:chromeOptions", chrome}};
  return {{"capabilities", {{"alwaysMatch", always}}}};
}

// The connection to one chromedriver session. curl keeps a pointer to the response member, so an
// Impl must stay at one address; WebDriver holds it through a unique_ptr.
struct WebDriver::Impl {
  CURL* curl = nullptr;
  curl_slist* headers = nullptr;
  std::string base;     // http://127.0.0.1:PORT
  std::string session;  // id; empty once quit
  std::string response;
  long page_load_ms = 60000;
  long script_ms = 30000;

  explicit Impl(std::string driver_url) : base(std::move(driver_url)) {
    global_curl_init();
    while (!base.empty() && base.back() == '/') base.pop_back();
    curl = curl_easy_init();
    if (!curl) throw WebDriverError("unknown error", "cannot create an HTTP handle");
    headers = curl_slist_append(headers, "Content-Type: application/json; charset=utf-8");
    headers = curl_slist_append(headers, "Accept: application/json");
    // An empty Expect header stops curl from announcing larger bodies with "Expect: 100-continue"
    // and pausing for a reply before sending them.
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_cb);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response);
    // The driver is on loopback: never through a proxy, never IPv6 lookups.
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    // Keeps curl from using signals for its timeouts, which would affect the whole process and
    // does not suit a program with several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_DEFAULT_PROTOCOL, "https");
  }
  ~Impl() {
    // The handle refers to the header list, so it is cleaned up before the list is freed.
    if (curl) curl_easy_cleanup(curl);
    if (headers) curl_slist_free_all(headers);
  }

  // Longest a command may legitimately take: a page load or a script, plus slack.
  long request_timeout_ms() const { return std::max(page_load_ms, script_ms) + 30000; }

  // Makes one request and returns the "value" of the reply, or null when a successful reply is not
  // a JSON object. Failures leave as exceptions. The body is used for POST only. It does not look
  // at the session, which lets the constructor, quit() and alive() call it directly with their own
  // timeouts.
  json send(const std::string& method, const std::string& url, const json& body, long timeout_ms) {
    response.clear();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms);
    std::string payload;
    if (method == "GET") {
      // The handle keeps its options between requests, so a method name left by an earlier DELETE
      // must be removed or this request would go out under it. The POST branch does the same.
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, nullptr);
      curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else if (method == "POST") {
      // The protocol wants a JSON object even for commands without parameters, so null becomes {}.
      // Invalid UTF-8 is replaced, because dump would otherwise throw on it.
      payload = body.is_null() ? "{}" : body.dump(-1, ' ', false, json::error_handler_t::replace);
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, nullptr);
      curl_easy_setopt(curl, CURLOPT_POST, 1L);
      // curl does not copy these bytes, so payload is declared outside the branches to stay alive
      // until the transfer is done.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
    } else {
      // HTTPGET first drops the POST state of an earlier request; the custom name then replaces
      // the word GET, so a DELETE goes out without a body.
      curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    const CURLcode rc = curl_easy_perform(curl);
    if (rc != CURLE_OK) {
      const std::string what = std::string("chromedriver did not answer ") + method + " " + url + ": " +
                               curl_easy_strerror(rc);
      // Only a timeout leaves open that the browser is still there. Other transport failures, such
      // as a refused connection, are reported as a lost session.
      if (rc == CURLE_OPERATION_TIMEDOUT) throw TimeoutError("timeout", what);
      throw InvalidSessionError("invalid session id", what);
    }
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    json doc = json::parse(response, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
      if (status >= 400)
        throw WebDriverError("unknown error", "HTTP " + std::to_string(status) + ": " + response.substr(0, 500));
      return nullptr;
    }
    json value = doc.contains("value") ? doc["value"] : json();
    // An object with a string "error" counts as a failure even when the HTTP status is below 400.
    if (status >= 400 || (value.is_object() && value.contains("error") && value["error"].is_string())) {
      std::string code = value.is_object() ? value.value("error", "unknown error") : "unknown error";
      std::string message = value.is_object() ? value.value("message", "") : response.substr(0, 500);
      throw_error(code, message.empty() ? code : message);
    }
    return value;
  }

  // Puts the session prefix before a path: "/url" becomes base + "/session/ID/url". A path that
  // starts with two slashes skips the session, so "//status" goes to base + "/status" and works
  // after quit() too. With the starting timeouts a request may take 60000 + 30000 = 90000 ms.
  json session_command(const std::string& method, const std::string& path, const json& body) {
    if (path.rfind("//", 0) == 0) return send(method, base + path.substr(1), body, request_timeout_ms());
    if (session.empty()) throw InvalidSessionError("invalid session id", "the browser session has ended");
    return send(method, base + "/session/" + session + path, body, request_timeout_ms());
  }
};

// Whatever WebDriverError stops the session from opening, callers see SessionNotCreatedError.
WebDriver::WebDriver(const std::string& driver_url, const SessionOptions& options, const Clock& clock)
    : impl_(std::make_unique<Impl>(driver_url)), clock_(clock) {
  json value;
  try {
    value = impl_->send("POST", impl_->base + "/session", session_capabilities(options), 90000);
  } catch (const SessionNotCreatedError&) {
    throw;
  } catch (const WebDriverError& e) {
    throw SessionNotCreatedError("session not created", e.what());
  }
  if (!value.is_object() || !value.contains("sessionId") || !value["sessionId"].is_string())
    throw SessionNotCreatedError("session not created", "chromedriver answered without a session id");
  impl_->session = value["sessionId"].get<std::string>();
  if (options.download_dir) {
    try {
      set_download_dir(*options.download_dir);
    } catch (...) {
      // A destructor does not run for an object whose constructor throws, so the new browser has
      // to be closed here or it would keep running.
      quit();
      throw;
    }
  }
}

// A failing quit() must not throw out of a destructor, which would end the program.
WebDriver::~WebDriver() {
  try {
    quit();
  } catch (...) {
  }
}

// Refers to the live field, so the text turns empty once quit() has run; copy it to keep the id.
const std::string& WebDriver::session_id() const { return impl_->session; }

json WebDriver::command(const std::string& method, const std::string& path, const json& body) {
  return impl_->session_command(method, path, body);
}

void WebDriver::get(const std::string& url) { command("POST", "/url", {{"url", url}}); }
std::string WebDriver::current_url() { return command("GET", "/url").get<std::string>(); }
std::string WebDriver::title() { return command("GET", "/title").get<std::string>(); }
std::string WebDriver::page_source() { return command("GET", "/source").get<std::string>(); }
void WebDriver::back() { command("POST", "/back", json::object()); }
void WebDriver::refresh() { command("POST", "/refresh", json::object()); }

WebElement WebDriver::find_element(const std::string& by, const std::string& value) {
  auto [using_, v] = locator(by, value);
  auto r = command("POST", "/element", {{"using", using_}, {"value", v}});
  auto e = element_from_json(r);
  if (!e) throw NoSuchElementError("no such element", "no element for " + by + " '" + value + "'");
  return *e;
}

// No match gives an empty list, not an exception, which is why the waits use this form.
std::vector<WebElement> WebDriver::find_elements(const std::string& by, const std::string& value) {
  auto [using_, v] = locator(by, value);
  auto r = command("POST", "/elements", {{"using", using_}, {"value", v}});
  std::vector<WebElement> out;
  if (r.is_array())
    for (const auto& item : r)
      if (auto e = element_from_json(item)) out.push_back(*e);
  return out;
}

// Gives nullopt both when the driver reports no such element and when its reply holds no element
// reference.
std::optional<WebElement> WebDriver::active_element() {
  try {
    return element_from_json(command("GET", "/element/active"));
  } catch (const NoSuchElementError&) {
    return std::nullopt;
  }
}

// The script runs as a function body, so it needs a return statement to give a value. Null args
// become an empty list, and elements are passed in their to_json() form.
json WebDriver::execute_script(const std::string& script, const json& args) {
  return command("POST", "/execute/sync", {{"script", script}, {"args", args.is_null() ? json::array() : args}});
}

// The driver adds a callback as the script's last argument; the command ends when the script calls
// it, or with a TimeoutError at the script timeout.
json WebDriver::execute_async_script(const std::string& script, const json& args) {
  return command("POST", "/execute/async", {{"script", script}, {"args", args.is_null() ? json::array() : args}});
}

// The element keeps a pointer to this driver and sends its commands through it, so it must not
// outlive the driver.
std::optional<WebElement> WebDriver::element_from_json(const json& value) {
  if (value.is_object() && value.contains(kElementKey) && value[kElementKey].is_string())
    return WebElement(this, value[kElementKey].get<std::string>());
  return std::nullopt;
}

namespace {
// Shared by both waits. The first match alone is tested, so a hidden first match keeps the wait
// going even if a later one is visible. Errors other than a stale or missing element, such as an
// invalid selector, end the wait at once.
template <class Find>
WebElement wait_loop(const Clock& clock, Find find, const std::string& by, const std::string& value,
                     Condition condition, double timeout, double poll) {
  const auto deadline = clock.now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(Seconds(timeout));
  for (;;) {
    try {
      auto found = find();
      if (!found.empty() && meets(found.front(), condition)) return found.front();
    } catch (const StaleElementReferenceError&) {
      // The page replaced the node between the lookup and the check: look again.
    } catch (const NoSuchElementError&) {
    }
    // The deadline is checked after each try, so a timeout of 0 still looks once and a last look
    // follows the final sleep. With a timeout of 1 s and a poll of 0.4 s, instant lookups happen
    // at 0, 0.4, 0.8 and 1.2 s before it gives up.
    if (clock.now() >= deadline) break;
    clock.sleep(Seconds(poll));
  }
  std::ostringstream msg;
  msg << "timed out after " << timeout << " s waiting for " << by << " '" << value << "' to be "
      << condition_name(condition);
  throw TimeoutError("timeout", msg.str());
}
}  // namespace

WebElement WebDriver::wait_for(const std::string& by, const std::string& value, Condition condition,
                               double timeout_seconds, double poll_seconds) {
  return wait_loop(
      clock_, [&] { return find_elements(by, value); }, by, value, condition, timeout_seconds, poll_seconds);
}

// The scope element is not looked up again. If the page replaces it, each try is stale and the
// wait ends in a TimeoutError.
WebElement WebDriver::wait_for_in(const WebElement& scope, const std::string& by, const std::string& value,
                                  Condition condition, double timeout_seconds, double poll_seconds) {
  return wait_loop(
      clock_, [&] { return scope.find_elements(by, value); }, by, value, condition, timeout_seconds,
      poll_seconds);
}

std::string WebDriver::screenshot_png() {
  return base64_decode(command("GET", "/screenshot").get<std::string>());
}

void WebDriver::save_screenshot(const std::filesystem::path& path) {
  // The picture is fetched before the directory is made, so a failed capture leaves nothing on
  // disk.
  const std::string png = screenshot_png();
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  // Screenshots show the console's user lists: owner-only, like the other private files.
  try {
    config::write_private_text(path, png);
  } catch (const std::exception& e) {
    throw std::runtime_error("cannot write screenshot " + path.string() + ": " + e.what());
  }
}

json WebDriver::get_cookies() { return command("GET", "/cookie"); }
void WebDriver::add_cookie(const json& cookie) { command("POST", "/cookie", {{"cookie", cookie}}); }

void WebDriver::set_download_dir(const std::filesystem::path& dir) {
  // The directory is created first, and its path is sent in absolute form because the browser
  // process need not share this program's working directory.
  std::filesystem::create_directories(dir);
  // Headless Chrome ignores the download prefs unless told through DevTools.
  command("POST", "/goog/cdp/execute",
          {{"cmd", "Browser.setDownloadBehavior"},
           {"params", {{"behavior", "allow"}, {"downloadPath", std::filesystem::absolute(dir).string()}}}});
}

// The local copy changes only after the driver has accepted the value, so the request timeout
// stays in step with it. Fractions of a millisecond are cut off: 1.5 s becomes 1500 ms.
void WebDriver::set_page_load_timeout(double seconds) {
  const long ms = static_cast<long>(seconds * 1000);
  command("POST", "/timeouts", {{"pageLoad", ms}});
  impl_->page_load_ms = ms;
}

void WebDriver::set_script_timeout(double seconds) {
  const long ms = static_cast<long>(seconds * 1000);
  command("POST", "/timeouts", {{"script", ms}});
  impl_->script_ms = ms;
}

void WebDriver::perform_actions(const json& actions) {
  command("POST", "/actions", {{"actions", actions}});
}

void WebDriver::release_actions() { command("DELETE", "/actions"); }

// Calling it again does nothing. The id is cleared before the request, so even if the DELETE
// throws, the session counts as ended and the destructor does not try a second time.
void WebDriver::quit() {
  if (impl_->session.empty()) return;
  const std::string id = impl_->session;
  impl_->session.clear();
  impl_->send("DELETE", impl_->base + "/session/" + id, nullptr, 30000);
}

// Asks for the current window with a 10 s limit instead of the longer one for normal commands. A
// WebDriverError of whatever kind counts as not alive, so a closed window gives false as well.
bool WebDriver::alive() {
  if (impl_->session.empty()) return false;
  try {
    impl_->send("GET", impl_->base + "/session/" + impl_->session + "/window", nullptr, 10000);
    return true;
  } catch (const WebDriverError&) {
    return false;
  }
}

// ---- WebElement -----------------------------------------------------------

namespace {
std::string epath(const WebElement& e, const std::string& tail) { return "/element/" + e.id() + tail; }
}  // namespace

std::string WebElement::text() const { return driver_->command("GET", epath(*this, "/text")).get<std::string>(); }
std::string WebElement::tag_name() const {
  return driver_->command("GET", epath(*this, "/name")).get<std::string>();
}
// A missing attribute gives nullopt, which differs from an empty one, returned as "". A value that
// is not a string comes back as its JSON text.
std::optional<std::string> WebElement::get_attribute(const std::string& name) const {
  auto v = driver_->command("GET", epath(*this, "/attribute/" + path_segment(name)));
  if (v.is_null()) return std::nullopt;
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}
json WebElement::get_property(const std::string& name) const {
  return driver_->command("GET", epath(*this, "/property/" + path_segment(name)));
}
bool WebElement::is_displayed() const { return driver_->command("GET", epath(*this, "/displayed")).get<bool>(); }
bool WebElement::is_enabled() const { return driver_->command("GET", epath(*this, "/enabled")).get<bool>(); }
void WebElement::click() const { driver_->command("POST", epath(*this, "/click"), json::object()); }
void WebElement::clear() const { driver_->command("POST", epath(*this, "/clear"), json::object()); }
void WebElement::send_keys(const std::string& text) const {
  driver_->command("POST", epath(*this, "/value"), {{"text", text}});
}
WebElement WebElement::find_element(const std::string& by, const std::string& value) const {
  auto [using_, v] = locator(by, value);
  auto r = driver_->command("POST", epath(*this, "/element"), {{"using", using_}, {"value", v}});
  auto e = driver_->element_from_json(r);
  if (!e) throw NoSuchElementError("no such element", "no element for " + by + " '" + value + "'");
  return *e;
}
// Searches below this element only for CSS and relative XPath. An XPath that starts with // still
// searches the whole document; .// keeps it inside.
std::vector<WebElement> WebElement::find_elements(const std::string& by, const std::string& value) const {
  auto [using_, v] = locator(by, value);
  auto r = driver_->command("POST", epath(*this, "/elements"), {{"using", using_}, {"value", v}});
  std::vector<WebElement> out;
  if (r.is_array())
    for (const auto& item : r)
      if (auto e = driver_->element_from_json(item)) out.push_back(*e);
  return out;
}
void WebElement::scroll_into_view() const {
  driver_->execute_script("arguments[0].scrollIntoView({block:'center', inline:'center'});",
                          json::array({to_json()}));
}
// Sends raw mouse events instead of the driver's element click, so there is no check for a
// covering element: whatever lies on top at that point gets the click. The scroll comes first
// because moving the pointer outside the viewport is an error.
void WebElement::pointer_click() const {
  scroll_into_view();
  // With an element as origin, offsets of 0 and 0 mean its centre, not its top left corner.
  json origin = to_json();
  driver_->perform_actions(json::array({{{"type", "pointer"},
                                         {"id", "mouse"},
                                         {"parameters", {{"pointerType", "mouse"}}},
                                         {"actions",
                                          {{{"type", "pointerMove"}, {"duration", 0}, {"origin", origin}, {"x", 0}, {"y", 0}},
                                           {{"type", "pointerDown"}, {"button", 0}},
                                           {{"type", "pointerUp"}, {"button", 0}}}}}}));
  // Clears the pointer state the driver keeps between action calls, so the next sequence starts
  // fresh.
  driver_->release_actions();
}
std::string WebElement::screenshot_png() const {
  return base64_decode(driver_->command("GET", epath(*this, "/screenshot")).get<std::string>());
}
json WebElement::to_json() const { return {{kElementKey, id_}}; }

// XPath 1.0 strings have no escapes, so the text is put in whichever quote it does not contain.
// With both kinds present it is split at the single quotes and joined by concat: a'b"c becomes
// concat('a', "'", 'b"c').
std::string xpath_literal(const std::string& text) {
  if (text.find('\'') == std::string::npos) return "'" + text + "'";
  if (text.find('"') == std::string::npos) return "\"" + text + "\"";
  std::string out = "concat(";
  size_t start = 0;
  bool first = true;
  // The bound includes text.size() because a text ending in a single quote leaves start there; the
  // last part is then empty and is skipped.
  while (start <= text.size()) {
    size_t q = text.find('\'', start);
    std::string part = text.substr(start, q == std::string::npos ? std::string::npos : q - start);
    if (!part.empty()) {
      out += (first ? "" : ", ") + ("'" + part + "'");
      first = false;
    }
    if (q == std::string::npos) break;
    out += (first ? "" : ", ") + std::string("\"'\"");
    first = false;
    start = q + 1;
  }
  return out + ")";
}

}  // namespace quenlo::browser
