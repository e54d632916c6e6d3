/*
 * Turns calls on a platform client into HTTP requests and their replies into checked JSON. An
 * endpoint method validates its arguments, builds a query or body and goes through
 * request_with_retry, where status checks and retries happen; replies that are returned first pass
 * a decoding and shape check. The constructor trims the base URL and refuses unusable settings
 * before an HTTP client exists. A separate loop sends heartbeats for one run through the same
 * client until it is stopped or cancelled.
 */
#include "actions/platform_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "common/config.h"
#include "common/errors.h"
#include "common/json_limits.h"
#include "common/report.h"
#include "common/text.h"

namespace quenlo::actions {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

void require(bool ok, const char* name, const char* expected, const json& v) {
  if (!ok) throw TypeError(std::string(name) + ": expected " + expected + ", received " + kind_name(v));
}

void require_text(const json& v, const char* name) { require(v.is_string(), name, "a string", v); }

// Replies keep their members in the order received (the audit record shows a
// run's parameters as the platform sent them). Replies are refused when they
// nest too deep, except the pending list: the dispatcher fails a too-deep run
// on its own, so one bad record does not stop the others.
ordered_json decode(const HttpResponse& r, bool bounded = true) {
  try {
    return bounded ? parse_json_bounded<ordered_json>(r.body) : ordered_json::parse(r.body);
  } catch (const JsonTooDeep& e) {
    throw ValueError("Reply from " + r.url + " is " + e.what());
  } catch (const json::parse_error& e) {
    // json and ordered_json share one parse_error type, so this handler covers the ordered parse
    // too.
    throw ValueError("Reply from " + r.url + " is not valid JSON: " + e.what());
  }
}

// A null reply passes the check, so callers must expect null as well as an array.
ordered_json expect_array(const HttpResponse& r, bool bounded = true) {
  ordered_json v = decode(r, bounded);
  if (!v.is_null() && !v.is_array())
    throw TypeError("Reply from " + r.url + ": expected an array, received " + kind_name(v));
  return v;
}

ordered_json expect_object(const HttpResponse& r) {
  ordered_json v = decode(r);
  if (!v.is_null() && !v.is_object())
    throw TypeError("Reply from " + r.url + ": expected an object, received " + kind_name(v));
  return v;
}

bool is_loopback_host(std::string host) {
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
  if (host == "localhost" || host == "[::1]" || host == "::1") return true;
  // ".localhost" is itself 10 characters, so the size test demands a name before it, as in
  // "app.localhost".
  if (host.size() > 10 && host.ends_with(".localhost")) return true;
  unsigned a, b, c, d;
  char tail;
  if (std::sscanf(host.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) == 4)
    return a == 127 && b < 256 && c < 256 && d < 256;
  return false;
}

// "http" or "https" (lower-cased) before "://", else empty: libcurl would
// guess a scheme for "host:port/path", and guess plain http.
std::string url_scheme(const std::string& url) {
  const auto sep = url.find("://");
  if (sep == std::string::npos) return "";
  std::string s = url.substr(0, sep);
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s == "http" || s == "https" ? s : "";
}

// An http (not https) URL whose host is not this machine.
bool plain_http_to_remote(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return false;
  bool remote = false;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
      std::string s(scheme);
      std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
      remote = s == "http" && !is_loopback_host(host);
    }
    // Both pointers start as null, which curl_free accepts, so this also holds when a lookup
    // failed.
    curl_free(scheme);
    curl_free(host);
  }
  curl_url_cleanup(u);
  return remote;
}

HeaderList default_headers(const std::string& api_key) {
  HeaderList h{{"Content-Type", "application/json"}};
  if (!api_key.empty()) h.emplace_back("Authorization", "Bearer " + api_key);
  return h;
}

// Takes the zero-based attempt; one past the table's end reuses the last entry, so a larger
// MAX_RETRIES cannot read beyond it.
double backoff_for(int attempt) {
  constexpr int n = static_cast<int>(std::size(RETRY_BACKOFF_SECONDS));
  return RETRY_BACKOFF_SECONDS[std::min(attempt, n - 1)];
}

}  // namespace

QuenloPlatformClient::QuenloPlatformClient(asio::any_io_executor ex, const std::string& base_url,
                                           const std::string& api_key, const std::string& workspace_id,
                                           double timeout_seconds)
    : base_url_(base_url), workspace_id_(workspace_id) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
  // The explicit length 3 keeps the NUL in the set; as a plain C string it would end after the
  // line feed.
  if (api_key.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
    throw ValueError("The API key contains a line break or NUL character; store it again without one");
  if (!base_url_.empty() && url_scheme(base_url_).empty())
    throw ValueError("The API URL must start with https:// (or http:// for this machine), got '" + base_url_ + "'");
  // Applies only with a key: without one no Authorization header is sent, and plain http to a
  // remote host is accepted.
  if (!api_key.empty() && plain_http_to_remote(base_url_))
    throw ValueError("Refusing to send the API key over plain http to " + base_url_ +
                     "; use an https URL (plain http is accepted only for 127.0.0.1/localhost)");
  client_ = std::make_unique<HttpClient>(std::move(ex), default_headers(api_key), timeout_seconds);
}

QuenloPlatformClient::~QuenloPlatformClient() = default;

// method and url are references held across suspensions, so they must outlive the call. The
// endpoint methods ensure this by awaiting in the same expression that creates the temporaries.
async::awaitable<HttpResponse> QuenloPlatformClient::request_with_retry(const std::string& method,
                                                                       const std::string& url,
                                                                       RequestOptions options) {
  std::exception_ptr last_failure;
  // With a steady 503, attempt 0 is followed by a 0 s pause, attempt 1 by 1 s, and attempt 2
  // throws, so the table's third delay is not slept.
  for (int attempt = 0; attempt < MAX_RETRIES; ++attempt) {
    const bool last_attempt = attempt == MAX_RETRIES - 1;
    const double delay = backoff_for(attempt);
    const std::string delay_text = std::to_string(static_cast<long>(delay));
    try {
      // options is copied, not moved, because a retry needs the same body and headers again.
      // Cancellation arrives as asio::system_error, matches neither handler and leaves the loop at
      // once.
      HttpResponse response = co_await client_->request(method, url, options);
      HttpClient::raise_for_status(response);
      co_return response;
    } catch (const HttpStatusError& e) {
      // This handler must stay ahead of the one for HttpError, its base class, or 5xx replies
      // would miss their own rule. A 404 is thrown on the first attempt; a 502 is tried again.
      if (e.status() < 500 || last_attempt) throw;
      report::line("  ! API " + std::to_string(e.status()) + " (attempt " + std::to_string(attempt + 1) +
                   "), retrying in " + delay_text + "s");
    } catch (const HttpError& e) {
      if (e.kind() == HttpErrorKind::Other) throw;
      last_failure = std::current_exception();
      if (!last_attempt)
        report::line("  ! API request failed (attempt " + std::to_string(attempt + 1) + "): " + escape_control(e.what()) +
                     ", retrying in " + delay_text + "s");
    }
    if (last_attempt) break;
    // The pause sits after the handlers because C++ forbids co_await inside a catch block.
    co_await async::sleep_for(async::Seconds(delay * retry_sleep_scale_));
  }
  // Reached only after a transport failure on the last attempt, since a final status failure is
  // rethrown above; last_failure is therefore set.
  std::rethrow_exception(last_failure);
}

async::awaitable<nlohmann::json> QuenloPlatformClient::get_connections() {
  RequestOptions o;
  o.params = {{"workspace_id", workspace_id_}};
  auto r = co_await request_with_retry("GET", base_url_ + "/agent-browser/operations/connections", std::move(o));
  // Converting to plain json sorts object members by name, unlike the pending list below.
  co_return json(expect_array(r));
}

async::awaitable<nlohmann::ordered_json> QuenloPlatformClient::get_pending_operations() {
  RequestOptions o;
  o.params = {{"workspace_id", workspace_id_}};
  auto r = co_await request_with_retry("GET", base_url_ + "/agent-browser/operations/pending", std::move(o));
  co_return expect_array(r, false);
}

namespace {
// The run id as exactly one segment, whatever dots it holds.
std::string run_path(const std::string& base, const json& id, const char* action) {
  // get throws for anything but a string, so callers run require_text first.
  return base + "/agent-browser/operations/" + path_segment(id.get<std::string>()) + "/" + action;
}
}  // namespace

async::awaitable<nlohmann::json> QuenloPlatformClient::claim_operation(const nlohmann::json& operation_run_id) {
  require_text(operation_run_id, "operation_run_id");
  RequestOptions o;
  o.json = json{{"worker_id", config::cfg().MACHINE_ID}};
  auto r = co_await request_with_retry("POST", run_path(base_url_, operation_run_id, "claim"), std::move(o));
  co_return json(expect_object(r));
}

async::awaitable<nlohmann::json> QuenloPlatformClient::complete_operation(const nlohmann::json& operation_run_id,
                                                                          const nlohmann::json& output) {
  require_text(operation_run_id, "operation_run_id");
  require(output.is_object(), "output", "an object (map)", output);
  RequestOptions o;
  o.json = json{{"output", output}};
  auto r = co_await request_with_retry("POST", run_path(base_url_, operation_run_id, "complete"), std::move(o));
  co_return json(expect_object(r));
}

async::awaitable<nlohmann::json> QuenloPlatformClient::fail_operation(const nlohmann::json& operation_run_id,
                                                                      const nlohmann::json& error) {
  require_text(operation_run_id, "operation_run_id");
  require_text(error, "error");
  RequestOptions o;
  o.json = json{{"error", error}};
  auto r = co_await request_with_retry("POST", run_path(base_url_, operation_run_id, "fail"), std::move(o));
  co_return json(expect_object(r));
}

async::awaitable<void> QuenloPlatformClient::send_heartbeat(const nlohmann::json& operation_run_id) {
  require_text(operation_run_id, "operation_run_id");
  // The reply is dropped undecoded, so a 2xx with an empty body still counts as a successful beat.
  co_await request_with_retry("POST", run_path(base_url_, operation_run_id, "heartbeat"));
}

async::awaitable<void> QuenloPlatformClient::aclose() { co_await client_->aclose(); }

// ---- heartbeat -------------------------------------------------------------

namespace {

async::awaitable<void> beat(QuenloPlatformClient& api, nlohmann::json id, async::Event& stop_event) {
  for (;;) {
    // The event is read only between beats and does not wake the sleep below, so stopping can take
    // a full interval; cancelling the task interrupts the sleep.
    if (stop_event.is_set()) co_return;
    try {
      co_await api.send_heartbeat(id);
    } catch (const std::exception& e) {
      // Cancellation must escape, or the loop would report it as a failed beat and carry on. Other
      // failures cost just this beat.
      if (async::is_cancellation(std::current_exception())) throw;
      report::line("  ! Heartbeat failed: " + escape_control(e.what()));
    }
    co_await async::sleep_for(async::Seconds(config::cfg().HEARTBEAT_INTERVAL_SECONDS));
  }
}

}  // namespace

async::awaitable<void> heartbeat_loop(QuenloPlatformClient& api, nlohmann::json operation_run_id,
                                      async::Event& stop_event) {
  // Refused when called, not when the task first runs.
  require_text(operation_run_id, "operation_run_id");
  // The id moves into the coroutine's own frame, but api and stop_event stay references and must
  // outlive the task.
  return beat(api, std::move(operation_run_id), stop_event);
}

}  // namespace quenlo::actions
