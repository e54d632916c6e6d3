/*
 * Sends HTTP requests from coroutines by letting asio drive libcurl's multi interface. request()
 * sets up a Transfer, adds it to the multi handle and waits on the transfer's signal timer. curl's
 * callbacks say which descriptors and time-outs to watch; when one fires, action() lets curl work,
 * and collect() marks finished transfers and wakes their coroutines. The state in Impl has no
 * lock, so calls and handlers must not run at the same time on several threads.
 */
#include "actions/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <mutex>

#include "common/errors.h"
#include "common/text.h"

namespace quenlo::actions {

namespace {

// The casts matter: std::tolower is undefined for negative values, which a plain char above 127
// can be.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

void global_init() {
  // call_once keeps clients created on different threads from running curl's global set-up at the
  // same time or twice.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The Connect codes arise before the request is sent. With the Protocol codes and a time-out the
// server may already have acted on it, which matters to a caller that wants to retry.
HttpErrorKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
      return HttpErrorKind::Connect;
    case CURLE_OPERATION_TIMEDOUT:
      return HttpErrorKind::Timeout;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
      return HttpErrorKind::Protocol;
    default:
      return HttpErrorKind::Other;
  }
}

// A 404 with reason "Not Found" starts "Client error '404 Not Found'"; without a reason, as in
// HTTP/2, it is just '404'.
std::string status_message(const HttpResponse& r) {
  const char* kind = r.status >= 500   ? "Server error"
                     : r.status >= 400 ? "Client error"
                     : r.status >= 300 ? "Redirect response"
                                       : "Informational response";
  std::string text = std::string(kind) + " '" + std::to_string(r.status);
  if (!r.reason.empty()) text += " " + r.reason;
  return text + "' for url '" + r.url + "'";
}

void check_header_value(const std::string& name, const std::string& value) {
  // A line break in a value would start a new header line in the request. The explicit lengths 3
  // and 4 are needed because a view built from the bare literal would stop at the NUL.
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos ||
      name.find_first_of(std::string_view("\r\n\0:", 4)) != std::string::npos)
    throw ValueError("HTTP header " + name + " must not contain line breaks or NUL characters");
}

}  // namespace

// Names match without regard to case, and of repeated headers the first received is returned.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

// The base class is initialised before response_, so the message is built before the response is
// moved away.
HttpStatusError::HttpStatusError(HttpResponse response)
    : HttpError(HttpErrorKind::Status, status_message(response)), response_(std::move(response)) {}

// ---- the multi driver ------------------------------------------------------

struct Socket {
  Socket(asio::any_io_executor ex, curl_socket_t fd) : sd(std::move(ex), fd), fd(fd) {}
  // Only borrows the descriptor, which curl owns. It has to be released before this object is
  // destroyed, or asio would close the descriptor too.
  asio::posix::stream_descriptor sd;
  curl_socket_t fd;
  // The CURL_POLL_ bits curl last asked for. reading and writing below record which wait is
  // pending, so there is at most one for each direction.
  int want = 0;
  bool reading = false;
  bool writing = false;
  bool removed = false;
};

struct Transfer;

// Each Transfer holds a shared_ptr to this, so a running request keeps it alive even after its
// HttpClient is gone. The asio handlers hold only weak pointers and do nothing once it is
// destroyed.
struct HttpClient::Impl : std::enable_shared_from_this<HttpClient::Impl> {
  explicit Impl(asio::any_io_executor e) : ex(std::move(e)), timer(ex) {}
  ~Impl() {
    timer.cancel();
    // The descriptors are released before curl_multi_cleanup, which closes the connections. With
    // the map empty, a removal call during that clean-up finds nothing left to release.
    for (auto& [fd, s] : sockets) {
      s->removed = true;
      s->sd.release();
    }
    sockets.clear();
    if (multi) curl_multi_cleanup(multi);
  }

  asio::any_io_executor ex;
  CURLM* multi = nullptr;
  asio::steady_timer timer;
  std::map<curl_socket_t, std::shared_ptr<Socket>> sockets;
  HeaderList default_headers;
  long timeout_ms = 30000;
  bool is_closed = false;
  // The number of transfers attached to multi; aclose() may free the handle only at 0.
  std::size_t active = 0;

  static int on_socket_cb(CURL*, curl_socket_t fd, int what, void* userp, void*) {
    static_cast<Impl*>(userp)->socket_changed(fd, what);
    return 0;
  }
  static int on_timer_cb(CURLM*, long timeout_ms, void* userp) {
    static_cast<Impl*>(userp)->timer_changed(timeout_ms);
    return 0;
  }

  void socket_changed(curl_socket_t fd, int what) {
    auto it = sockets.find(fd);
    if (what == CURL_POLL_REMOVE) {
      if (it != sockets.end()) {
        it->second->removed = true;
        // Hands the descriptor back to curl, which closes it; pending waits
        // complete with operation_aborted and see `removed`.
        it->second->sd.release();
        sockets.erase(it);
      }
      return;
    }
    std::shared_ptr<Socket> s;
    if (it == sockets.end()) {
      s = std::make_shared<Socket>(ex, fd);
      sockets.emplace(fd, s);
    } else {
      s = it->second;
    }
    // curl may narrow its wish while a wait is pending. That wait is not cancelled; it still
    // reports once and is then not renewed by arm().
    s->want = what;
    arm(s);
  }

  // Starts the waits that are wanted and not yet pending. An asio wait fires once, so each handler
  // arms again after curl has worked. The handler holds the Socket by shared_ptr, which keeps it
  // valid after its removal from the map.
  void arm(const std::shared_ptr<Socket>& s) {
    std::weak_ptr<Impl> weak = weak_from_this();
    if ((s->want & CURL_POLL_IN) && !s->reading) {
      s->reading = true;
      s->sd.async_wait(asio::posix::stream_descriptor::wait_read, [weak, s](const std::error_code& ec) {
        // Cleared before action(), because curl may call socket_changed from there, and arm() must
        // then see that no wait is pending.
        s->reading = false;
        auto self = weak.lock();
        if (!self || ec || s->removed) return;
        self->action(s->fd, CURL_CSELECT_IN);
        // action() can make curl drop this very socket, so removed is checked again before another
        // wait.
        if (!s->removed) self->arm(s);
      });
    }
    if ((s->want & CURL_POLL_OUT) && !s->writing) {
      s->writing = true;
      s->sd.async_wait(asio::posix::stream_descriptor::wait_write, [weak, s](const std::error_code& ec) {
        s->writing = false;
        auto self = weak.lock();
        if (!self || ec || s->removed) return;
        self->action(s->fd, CURL_CSELECT_OUT);
        if (!s->removed) self->arm(s);
      });
    }
  }

  void timer_changed(long ms) {
    // A negative value is curl's way of saying that it needs no timer.
    if (ms < 0) {
      timer.cancel();
      return;
    }
    // Never call back into curl from inside its own callback: a zero time-out
    // runs on the next turn of the loop.
    timer.expires_after(std::chrono::milliseconds(ms));
    std::weak_ptr<Impl> weak = weak_from_this();
    // Setting the new expiry aborted any wait still pending; that older handler gets ec and
    // returns without calling curl.
    timer.async_wait([weak](const std::error_code& ec) {
      auto self = weak.lock();
      if (!self || ec) return;
      self->action(CURL_SOCKET_TIMEOUT, 0);
    });
  }

  void action(curl_socket_t fd, int events) {
    // A handler may still arrive after aclose() has freed the handle.
    if (!multi) return;
    int running = 0;
    curl_multi_socket_action(multi, fd, events, &running);
    // curl only queues its completion messages, so they are picked up after each step.
    collect();
  }

  void collect();
};

// One request with everything curl points to while it runs. curl holds this object's address as
// callback data, so it must not move; request() therefore keeps it in a unique_ptr.
struct Transfer {
  Transfer(std::shared_ptr<HttpClient::Impl> owner) : impl(std::move(owner)), signal(impl->ex) {
    signal.expires_at(std::chrono::steady_clock::time_point::max());
    errbuf[0] = '\0';
  }
  ~Transfer() {
    // The order matters: the handle leaves multi before it is freed, and the header list goes last
    // because the handle refers to it.
    detach();
    if (easy) curl_easy_cleanup(easy);
    if (header_list) curl_slist_free_all(header_list);
  }
  // May be called repeatedly, by collect(), on cancellation and by the destructor; attached makes
  // sure that active is lowered once.
  void detach() {
    if (attached && impl->multi) curl_multi_remove_handle(impl->multi, easy);
    if (attached) --impl->active;
    attached = false;
  }

  static size_t on_body(char* data, size_t size, size_t n, void* userp) {
    static_cast<Transfer*>(userp)->response.body.append(data, size * n);
    // Returning any other count would make curl fail the transfer.
    return size * n;
  }
  // Called before each request goes out. When a reused connection turns out
  // closed, libcurl would send the request again within this transfer; the
  // caller's own retries decide that, so each transfer sends once.
  static int on_prereq(void* userp, char*, char*, int, int) {
    auto* t = static_cast<Transfer*>(userp);
    // The first call sees 0 and passes; a second one sees 1 and is refused, and request() later
    // turns the flag into a Protocol error.
    if (t->sends++ > 0) {
      t->resend_refused = true;
      return CURL_PREREQFUNC_ABORT;
    }
    return CURL_PREREQFUNC_OK;
  }
  static size_t on_header(char* data, size_t size, size_t n, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    std::string_view line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.rfind("HTTP/", 0) == 0) {
      // A new status line (after 100 Continue, for instance) starts afresh.
      t->response.headers.clear();
      t->response.reason.clear();
      // In "HTTP/1.1 404 Not Found" the reason is what follows the second space, "Not Found".
      // Without a second space it stays empty.
      auto sp = line.find(' ');
      if (sp != std::string_view::npos) {
        auto sp2 = line.find(' ', sp + 1);
        if (sp2 != std::string_view::npos) t->response.reason = std::string(line.substr(sp2 + 1));
      }
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      t->response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    return size * n;
  }

  std::shared_ptr<HttpClient::Impl> impl;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::string request_body;
  HttpResponse response;
  char errbuf[CURL_ERROR_SIZE];
  CURLcode result = CURLE_OK;
  bool attached = false;
  bool done = false;
  int sends = 0;
  bool resend_refused = false;
  asio::steady_timer signal;  // cancelled when the transfer ends
};

// Takes finished transfers off curl's queue and wakes their coroutines.
void HttpClient::Impl::collect() {
  CURLMsg* msg;
  int left = 0;
  while (multi && (msg = curl_multi_info_read(multi, &left))) {
    if (msg->msg != CURLMSG_DONE) continue;
    Transfer* t = nullptr;
    curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&t));
    if (!t) continue;
    // Copied before detach(), because removing the handle makes msg invalid.
    t->result = msg->data.result;
    t->detach();
    // Set before the cancel, since done is how request() tells a finished transfer from its own
    // cancellation.
    t->done = true;
    t->signal.cancel();
  }
}

// ---- HttpClient ------------------------------------------------------------

HttpClient::HttpClient(asio::any_io_executor ex, HeaderList default_headers, double timeout_seconds) {
  global_init();
  for (const auto& [k, v] : default_headers) check_header_value(k, v);
  impl_ = std::make_shared<Impl>(std::move(ex));
  impl_->default_headers = std::move(default_headers);
  // 30.0 seconds become 30000 ms. Anything below one millisecond is raised to 1, because curl
  // reads 0 as no time limit.
  impl_->timeout_ms = std::max<long>(1, static_cast<long>(timeout_seconds * 1000.0));
  impl_->multi = curl_multi_init();
  if (!impl_->multi) throw HttpError(HttpErrorKind::Other, "cannot create the HTTP client");
  curl_multi_setopt(impl_->multi, CURLMOPT_SOCKETFUNCTION, &Impl::on_socket_cb);
  // A raw pointer is enough here, as Impl owns the multi handle and outlives it.
  curl_multi_setopt(impl_->multi, CURLMOPT_SOCKETDATA, impl_.get());
  curl_multi_setopt(impl_->multi, CURLMOPT_TIMERFUNCTION, &Impl::on_timer_cb);
  curl_multi_setopt(impl_->multi, CURLMOPT_TIMERDATA, impl_.get());
}

HttpClient::~HttpClient() = default;

bool HttpClient::closed() const { return impl_->is_closed; }
std::size_t HttpClient::in_flight() const { return impl_->active; }

void HttpClient::raise_for_status(const HttpResponse& response) {
  // Redirects raise too: request() does not follow them, so a 302 arrives here as it is.
  if (response.status >= 200 && response.status < 300) return;
  throw HttpStatusError(response);
}

async::awaitable<HttpResponse> HttpClient::request(std::string method, std::string url, RequestOptions options) {
  if (impl_->is_closed || !impl_->multi)
    throw HttpError(HttpErrorKind::Other, "Cannot send a request, as the client has been closed.");
  for (const auto& [k, v] : options.headers) check_header_value(k, v);

  // Adds the parameters to the URL and drops any fragment: "/runs?page=1#top" with limit=5 becomes
  // "/runs?page=1&limit=5". Without an existing query the separator is "?".
  if (!options.params.empty()) {
    std::string query;
    for (const auto& [k, v] : options.params) {
      if (!query.empty()) query += '&';
      query += percent_encode(k) + "=" + percent_encode(v);
    }
    auto hash = url.find('#');
    if (hash != std::string::npos) url.erase(hash);
    url += (url.find('?') == std::string::npos ? "?" : "&") + query;
  }

  // Created first, so that its destructor frees whatever exists when a later step throws.
  auto t = std::make_unique<Transfer>(impl_);
  t->response.method = method;
  t->response.url = url;
  t->easy = curl_easy_init();
  if (!t->easy) throw HttpError(HttpErrorKind::Other, "cannot create a transfer");
  CURL* e = t->easy;

  // The request's headers are added after the defaults and do not replace them; a name given in
  // both is in the list twice.
  HeaderList headers = impl_->default_headers;
  for (auto& h : options.headers) headers.push_back(h);
  if (options.json) {
    // With the replace handler, invalid UTF-8 in a string becomes the replacement character
    // instead of raising an exception.
    t->request_body = options.json->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    bool has_type = std::any_of(headers.begin(), headers.end(),
                                [](const auto& h) { return iequals(h.first, "Content-Type"); });
    if (!has_type) headers.emplace_back("Content-Type", "application/json");
  }
  // curl would otherwise wait for "100 Continue" on larger bodies.
  headers.emplace_back("Expect", "");
  for (const auto& [k, v] : headers) {
    // To curl, a name with a colon and no value means "leave this header out". That removes
    // Expect, and it also means that a header given with an empty value is not sent.
    std::string line = v.empty() ? k + ":" : k + ": " + v;
    curl_slist* next = curl_slist_append(t->header_list, line.c_str());
    if (!next) throw HttpError(HttpErrorKind::Other, "out of memory");
    // Stored only after success: on failure the old list is still valid, and the destructor frees
    // it.
    t->header_list = next;
  }

  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Transfer::on_prereq);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, t.get());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, impl_->timeout_ms);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  // No other protocol, and a URL without a scheme is https rather than
  // libcurl's guess of plain http.
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_DEFAULT_PROTOCOL, "https");
  // Loopback never goes through a proxy.
  curl_easy_setopt(e, CURLOPT_NOPROXY, "127.0.0.1,::1,localhost");

  if (method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    if (method == "POST") {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
    } else {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    // Methods other than GET and HEAD carry a body, possibly of length 0. curl does not copy
    // POSTFIELDS, so the text must stay in the Transfer until the end. NOBODY keeps curl from
    // waiting for a body after HEAD.
    if (method != "HEAD") {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, static_cast<long>(t->request_body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->request_body.c_str());
    } else {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    }
  }

  if (curl_multi_add_handle(impl_->multi, e) != CURLM_OK)
    throw HttpError(HttpErrorKind::Other, "cannot start the transfer");
  // Set only once the handle has been added, so detach() never removes one that multi does not
  // know.
  t->attached = true;
  ++impl_->active;

  std::error_code ec;
  // Adding the handle only asked for a time-out, which is served on a later turn of the loop, so
  // this wait is in place before collect() can cancel it. Both a finished transfer and a cancelled
  // coroutine end the wait with an error, hence the test of done.
  co_await t->signal.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (!t->done) {
    // The awaiting coroutine was cancelled: drop the transfer now.
    t->detach();
    throw asio::system_error(asio::error::operation_aborted);
  }
  // Tested before result, which would otherwise report the refused resend as an abort by callback,
  // of kind Other.
  if (t->resend_refused)
    throw HttpError(HttpErrorKind::Protocol, "the server closed the connection without replying");
  if (t->result != CURLE_OK) {
    // The buffer holds curl's detailed text but can be empty; then the general text for the code
    // is used.
    std::string message = t->errbuf[0] ? std::string(t->errbuf) : std::string(curl_easy_strerror(t->result));
    throw HttpError(kind_of(t->result), message);
  }
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  t->response.status = status;
  co_return std::move(t->response);
}

// Refuses new requests from now on, while those already running finish normally. A second call
// finds multi already null and changes nothing.
async::awaitable<void> HttpClient::aclose() {
  impl_->is_closed = true;
  // With transfers still attached the cache is freed with the client instead.
  if (impl_->multi && impl_->active == 0) {
    CURLM* m = impl_->multi;
    // Cleared before the clean-up, so that action() and collect() no longer see a handle that is
    // being freed.
    impl_->multi = nullptr;
    curl_multi_cleanup(m);
    impl_->timer.cancel();
  }
  co_return;
}

}  // namespace quenlo::actions
