// The platform client against the loopback stand-in: retries and their
// console lines, headers, endpoint URLs and bodies, reply handling, TLS
// verification and cancellation.
// Must come before any standard header: asio picks its frame allocator from
// what was included before it, and every unit has to pick the same one.
#include "actions/async_test_util.h"
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "actions/platform_client.h"
#include "common/config.h"
#include "common/errors.h"
#include "platform_stub/platform_stub.h"

using namespace quenlo;
using namespace quenlo::actions;
using quenlo::testing::PlatformStub;
using quenlo::testing::ScriptedReply;
using nlohmann::json;

namespace {

// Scripts an answer for /probe that is used up after the given number of requests. Tests pass 0
// for times when the reply has to serve however many requests arrive.
ScriptedReply status_reply(int status, int times = 1) {
  ScriptedReply r;
  r.path = "/probe$";
  r.status = status;
  r.body = R"({"detail": "scripted"})";
  r.times = times;
  return r;
}

// Takes its path and its single use from status_reply, so in a list of replies each drop accounts
// for exactly one attempt.
ScriptedReply drop_reply() {
  ScriptedReply r = status_reply(200);
  r.drop = true;
  return r;
}

// Expected console lines; "*" stands for the HTTP client's message text.
bool line_matches(const std::string& line, const std::string& pattern) {
  // Only the first star is a wildcard, so a pattern can hold one variable part.
  auto star = pattern.find('*');
  if (star == std::string::npos) return line == pattern;
  std::string head = pattern.substr(0, star), tail = pattern.substr(star + 1);
  // The strict comparison makes the star stand for at least one character: an empty client message
  // fails the match. It also keeps head and tail from overlapping and the subtraction below from
  // wrapping around.
  return line.size() > head.size() + tail.size() && line.rfind(head, 0) == 0 &&
         line.compare(line.size() - tail.size(), tail.size(), tail) == 0;
}

// Coroutine lambdas must not be started from temporaries (their captures die
// with the full expression), so tasks run this instead.
asio::awaitable<void> probe(QuenloPlatformClient& api, std::string url, int* ok) {
  // The url is taken by value and so lives in the coroutine frame, while api is a reference and
  // must outlive the task. A failed request throws past the counter, so ok counts 200 replies
  // only.
  auto r = co_await api.request_with_retry("GET", url);
  if (r.status == 200 && ok) ++*ok;
}

// Answers the first request on a kept-alive connection, then reads each
// later request and closes its connection without a reply. Counts requests.
class ClosingServer {
 public:
  ClosingServer() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    // The port stays 0 from the initialisation above, which lets the kernel choose a free one.
    // getsockname then writes the chosen port back into addr.
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listen_fd_, 8) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("cannot listen");
    port_ = ntohs(addr.sin_port);
    // Started last, when the socket is already listening and port_ is set. A client may therefore
    // connect as soon as the constructor returns.
    thread_ = std::thread([this] { serve(); });
  }
  // The shutdown wakes the thread blocked in accept4, which then fails and ends serve(). The
  // descriptor is closed only after the join, so the thread never uses a closed or reused number.
  // Clients must have closed their connections by then, because fill() blocks in recv until the
  // peer is gone.
  ~ClosingServer() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    ::close(listen_fd_);
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Returns a copy made under the lock, since the server thread may still be appending.
  std::vector<std::string> request_lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  // Handles one connection at a time. A further connection waits in the listen backlog until the
  // current one is closed.
  void serve() {
    for (;;) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::string buf;
      // buf lives as long as the connection, so bytes of a following request that arrive early are
      // kept for the next round.
      for (bool open = true; open;) {
        std::string head;
        std::size_t end;
        while ((end = buf.find("\r\n\r\n")) == std::string::npos && open) open = fill(fd, buf);
        // The peer closed before a complete header block arrived, so there is no request to
        // record.
        if (end == std::string::npos) break;
        head = buf.substr(0, end);
        std::size_t body = 0;
        // The offset 16 is the length of the searched text, and stoul stops at the carriage return
        // after the digits. Without the header the body length stays 0. The body is read in full
        // before the connection may be closed, so the client sees a close after a fully sent
        // request.
        if (auto at = head.find("Content-Length: "); at != std::string::npos) body = std::stoul(head.substr(at + 16));
        while (buf.size() < end + 4 + body && open) open = fill(fd, buf);
        // Removes the headers, the 4 bytes of the blank line and the body. Whatever is left is the
        // start of the next request.
        buf.erase(0, end + 4 + body);
        bool first;
        {
          std::lock_guard<std::mutex> lock(mu_);
          lines_.push_back(head.substr(0, head.find("\r\n")));
          // Counts over the life of the server, not per connection. Only the very first request is
          // answered, and a retry on a new connection is closed in the same way as one on the old
          // connection.
          first = lines_.size() == 1;
        }
        if (!first) break;  // read, never answered
        // An empty array is a valid reply for the pending list. The exact length and the missing
        // close header let the client keep the connection for its next request.
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n[]";
        // MSG_NOSIGNAL turns a write to a closed connection into an error return, where SIGPIPE
        // would end the whole test process.
        if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) break;
      }
      ::close(fd);
    }
  }
  static bool fill(int fd, std::string& buf) {
    char chunk[4096];
    // Zero means the peer has closed and a negative value is an error. Both end the connection.
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int listen_fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  // Mutable so that the const request_lines() can lock it. It guards lines_, which the server
  // thread writes and the test thread reads.
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace

// A kept-alive connection that the platform closes without replying: each
// attempt is one request, so a claim goes out at most MAX_RETRIES times.
TEST(PlatformClient, ClosedReusedConnectionIsNotResentWithinAnAttempt) {
  ClosingServer server;
  std::optional<HttpErrorKind> kind;
  ::testing::internal::CaptureStdout();
  quenlo::testing::run_async_void([&]() -> asio::awaitable<void> {
    QuenloPlatformClient api(co_await asio::this_coro::executor, server.base_url(), "k", "w");
    // Removes the waiting between attempts, so the test does not sit through the back-off.
    api.set_retry_sleep_scale(0);
    // Uses up the server's single answer and leaves an open connection behind, which the claim
    // then reuses. Without it the claim would not exercise the reused connection.
    co_await api.get_pending_operations();
    try {
      co_await api.claim_operation(json("r1"));
    } catch (const HttpError& e) {
      kind = e.kind();
    }
  });
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(kind, HttpErrorKind::Protocol) << out;
  const auto lines = server.request_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "POST /agent-browser/operations/r1/claim HTTP/1.1"),
            MAX_RETRIES)
      << out;
  // One pending request plus one claim per attempt. A silent resend on the reused connection
  // inside the HTTP library would raise this number.
  EXPECT_EQ(lines.size(), 1u + MAX_RETRIES);
}

// One row of the retry table: what the stub answers, which lines must be printed, how the call
// ends and how many requests it takes.
struct RetryCase {
  const char* name;
  std::vector<ScriptedReply> replies;  // one per attempt, in order
  std::vector<std::string> lines;
  std::optional<HttpErrorKind> raised;  // nullopt: the call returns
  // Stays 0 where the call returns or fails without an HTTP reply.
  long raised_status = 0;
  std::size_t requests;
};

TEST(PlatformClient, RetryTableAndConsoleLines) {
  // A line is printed only when another attempt follows, so three failures give two lines. In "500
  // then 400" the 500 prints a line and is retried, then the 400 is raised at once, which makes 2
  // requests. When all attempts fail, the last one decides the error: "drop, 502, drop" ends as
  // Protocol, "drop, 502, 502" as Status 502.
  const std::vector<RetryCase> cases = {
      {"first attempt succeeds", {}, {}, std::nullopt, 0, 1},
      {"two drops then success",
       {drop_reply(), drop_reply()},
       {"  ! API request failed (attempt 1): *, retrying in 0s", "  ! API request failed (attempt 2): *, retrying in 1s"},
       std::nullopt, 0, 3},
      {"three 503s",
       {status_reply(503, 3)},
       {"  ! API 503 (attempt 1), retrying in 0s", "  ! API 503 (attempt 2), retrying in 1s"},
       HttpErrorKind::Status, 503, 3},
      {"404 at once", {status_reply(404)}, {}, HttpErrorKind::Status, 404, 1},
      {"429 is not retried", {status_reply(429)}, {}, HttpErrorKind::Status, 429, 1},
      {"500 then 400", {status_reply(500), status_reply(400)}, {"  ! API 500 (attempt 1), retrying in 0s"},
       HttpErrorKind::Status, 400, 2},
      {"drop, 502, drop",
       {drop_reply(), status_reply(502), drop_reply()},
       {"  ! API request failed (attempt 1): *, retrying in 0s", "  ! API 502 (attempt 2), retrying in 1s"},
       HttpErrorKind::Protocol, 0, 3},
      {"drop, 502, 502",
       {drop_reply(), status_reply(502, 2)},
       {"  ! API request failed (attempt 1): *, retrying in 0s", "  ! API 502 (attempt 2), retrying in 1s"},
       HttpErrorKind::Status, 502, 3},
      {"501 and 505 are retried",
       {status_reply(501), status_reply(505)},
       {"  ! API 501 (attempt 1), retrying in 0s", "  ! API 505 (attempt 2), retrying in 1s"},
       std::nullopt, 0, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new stub for each row, so neither unused replies nor request counts carry over.
    PlatformStub stub;
    for (const auto& r : c.replies) stub.add_reply(r);
    // Added after the row's own replies, so it answers only once those are used up. With two drops
    // it serves the third attempt.
    stub.add_reply(status_reply(200, 0));
    std::optional<HttpErrorKind> raised;
    long raised_status = 0;
    ::testing::internal::CaptureStdout();
    quenlo::testing::run_async_void([&]() -> asio::awaitable<void> {
      QuenloPlatformClient api(co_await asio::this_coro::executor, stub.base_url(), "", "w");
      // The scale changes the real wait but not the printed delay, so the expected lines still say
      // 0s and 1s.
      api.set_retry_sleep_scale(0);
      try {
        auto r = co_await api.request_with_retry("GET", stub.base_url() + "/probe");
        EXPECT_EQ(r.status, 200);
      } catch (const HttpStatusError& e) {
        raised = e.kind();
        raised_status = e.status();
      } catch (const HttpError& e) {
        raised = e.kind();
      }
      co_await api.aclose();
    });
    auto lines = quenlo::testing::split_lines(::testing::internal::GetCapturedStdout());
    // Must be an ASSERT, because the loop below indexes both lists with the same counter.
    ASSERT_EQ(lines.size(), c.lines.size()) << ::testing::PrintToString(lines);
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_TRUE(line_matches(lines[i], c.lines[i])) << lines[i];
    EXPECT_EQ(raised, c.raised);
    EXPECT_EQ(raised_status, c.raised_status);
    EXPECT_EQ(stub.requests_to("GET", "/probe$").size(), c.requests);
  }
}

TEST(PlatformClient, ConnectFailureAndTimeoutAreRetriedThenRaised) {
  struct Case {
    const char* name;
    HttpErrorKind kind;
  };
  PlatformStub slow;
  ScriptedReply r = status_reply(200, 0);
  // Far longer than the client's 0.2 s timeout, so each attempt gives up before the reply is sent.
  r.delay_seconds = 1.5;
  slow.add_reply(r);
  for (auto c : {Case{"connect", HttpErrorKind::Connect}, Case{"timeout", HttpErrorKind::Timeout}}) {
    SCOPED_TRACE(c.name);
    // The connect case points at a port where nothing listens, so it never touches the slow stub.
    std::string url = c.kind == HttpErrorKind::Connect
                          ? "http://127.0.0.1:" + std::to_string(quenlo::testing::closed_port()) + "/probe"
                          : slow.base_url() + "/probe";
    std::optional<HttpErrorKind> raised;
    std::string message;
    ::testing::internal::CaptureStdout();
    quenlo::testing::run_async_void([&]() -> asio::awaitable<void> {
      QuenloPlatformClient api(co_await asio::this_coro::executor, url, "", "w", /*timeout_seconds=*/0.2);
      api.set_retry_sleep_scale(0);
      try {
        co_await api.request_with_retry("GET", url);
      } catch (const HttpError& e) {
        raised = e.kind();
        message = e.what();
      }
    });
    auto lines = quenlo::testing::split_lines(::testing::internal::GetCapturedStdout());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(line_matches(lines[0], "  ! API request failed (attempt 1): *, retrying in 0s")) << lines[0];
    EXPECT_TRUE(line_matches(lines[1], "  ! API request failed (attempt 2): *, retrying in 1s")) << lines[1];
    EXPECT_EQ(raised, c.kind);
    // The wording belongs to the HTTP client, so the test only requires that there is some.
    EXPECT_FALSE(message.empty());
  }
  // All three come from the timeout case: each attempt reached the stub and was abandoned there.
  EXPECT_EQ(slow.requests_to("GET", "/probe$").size(), 3u);
}

TEST(PlatformClient, HeadersAsRecorded) {
  PlatformStub stub;
  stub.set_runs(json::array({{{"id", "r1"}}}));
  // The second pass has an empty key, for which the header has to be missing altogether and not
  // sent as a bare "Bearer".
  for (std::string key : std::vector<std::string>{"secret-key", ""}) {
    SCOPED_TRACE(key);
    stub.clear_requests();
    quenlo::testing::run_async_void([&]() -> asio::awaitable<void> {
      QuenloPlatformClient api(co_await asio::this_coro::executor, stub.base_url(), key, "w");
      co_await api.get_pending_operations();
      co_await api.aclose();
    });
    auto reqs = stub.requests();
    // Also guards the reqs[0] lookups that follow.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0]["headers"].value("Content-Type", ""), "application/json");
    if (key.empty())
      EXPECT_FALSE(reqs[0]["headers"].contains("Authorization"));
    else
      EXPECT_EQ(reqs[0]["headers"].value("Authorization", ""), "Bearer secret-key");
  }
}

TEST(PlatformClient, ConstructorRefusesUnsafeKeys) {
  asio::io_context io;
  // A line break would end the Authorization header early and turn the rest of the key into a
  // header of its own. Carriage return and line feed are each refused alone as well as together.
  for (std::string key : std::vector<std::string>{"abc\r\nX-Evil: 1", "abc\n", "abc\r"}) {
    try {
      QuenloPlatformClient api(io.get_executor(), "https://api.example.test", key, "w");
      ADD_FAILURE() << "accepted a key with a line break";
    } catch (const ValueError& e) {
      // The error text can end up in logs, so it must not repeat any part of the key.
      EXPECT_EQ(std::string(e.what()).find("abc"), std::string::npos) << e.what();
    }
  }
  try {
    QuenloPlatformClient api(io.get_executor(), "http://api.example.test/v1/", "sk-very-secret", "w");
    ADD_FAILURE() << "accepted plain http to a remote host";
  } catch (const ValueError& e) {
    std::string m = e.what();
    // The message names the offending URL to make the setting easy to find, yet leaves the key
    // out.
    EXPECT_NE(m.find("http://api.example.test/v1"), std::string::npos) << m;
    EXPECT_EQ(m.find("sk-very-secret"), std::string::npos) << m;
  }
  // No scheme, or another one: libcurl would guess plain http for the first.
  for (const char* url : {"192.0.2.2:8443/", "api.example.test/v1", "ftp://api.example.test", "//api.example.test"}) {
    try {
      QuenloPlatformClient api(io.get_executor(), url, "sk-very-secret", "w");
      ADD_FAILURE() << "accepted " << url;
    } catch (const ValueError& e) {
      std::string m = e.what();
      EXPECT_NE(m.find("must start with https://"), std::string::npos) << m;
      EXPECT_EQ(m.find("sk-very-secret"), std::string::npos) << m;
    }
  }
  // The scheme is compared without regard to case, so upper-case HTTPS counts as https.
  EXPECT_NO_THROW(QuenloPlatformClient(io.get_executor(), "HTTPS://api.example.test", "k", "w"));
  // Accepted: https anywhere, plain http on loopback, plain http without a key, empty values.
  EXPECT_NO_THROW(QuenloPlatformClient(io.get_executor(), "https://api.example.test", "k", "w"));
  EXPECT_NO_THROW(QuenloPlatformClient(io.get_executor(), "http://127.0.0.1:9/", "k", "w"));
  EXPECT_NO_THROW(QuenloPlatformClient(io.get_executor(), "http://localhost:9", "k", "w"));
  EXPECT_NO_THROW(QuenloPlatformClient(io.get_executor(), "http://api.example.test", "", "w"));
  EXPECT_NO_THROW(QuenloPlatformClient(io.get_executor(), "", "", ""));
}

// A URL without a scheme goes out as https (so never in clear to a plain
// server), and no protocol but http and https is spoken.
TEST(PlatformClient, HandlesSpeakOnlyHttpAndHttps) {
  PlatformStub stub;
  const std::string port = std::to_string(stub.port());
  // All three URLs lead to the port of a stub that speaks plain HTTP. A client that fell back to
  // http for any of them would leave a recorded request.
  for (std::string url : {"127.0.0.1:" + port + "/probe", "ftp://127.0.0.1:" + port + "/probe",
                          "gopher://127.0.0.1:" + port + "/probe"}) {
    bool failed = false;
    quenlo::testing::run_async_void([&]() -> asio::awaitable<void> {
      HeaderList headers;
      headers.emplace_back("Authorization", "Bearer k");
      // Uses HttpClient directly, because the platform client's constructor already refuses such
      // base URLs when a key is set.
      HttpClient client(co_await asio::this_coro::executor, headers, 5);
      try {
        co_await client.request("GET", url);
      } catch (const HttpError&) {
        failed = true;
      }
    });
    EXPECT_TRUE(failed) << url;
  }
  // The streamed part is evaluated only when the check fails, that is when the list has an
  // element, so front() is never called on an empty list.
  EXPECT_TRUE(stub.requests().empty()) << stub.requests().front().dump();
}

TEST(PlatformClient, BaseUrlLosesTrailingSlashes) {
  asio::io_context io;
  struct Case {
    const char* in;
    const char* out;
  };
  // Every trailing slash goes but the path before it stays: "/api///" becomes "/api". A value of
  // slashes only ends up empty, which the constructor accepts.
  for (auto c : {Case{"http://127.0.0.1:1/", "http://127.0.0.1:1"}, Case{"http://127.0.0.1:1/api///", "http://127.0.0.1:1/api"},
                 Case{"///", ""}, Case{"", ""}}) {
    QuenloPlatformClient api(io.get_executor(), c.in, "", " w ");
    EXPECT_EQ(api.base_url(), c.out);
    // The workspace id is kept exactly as given, surrounding spaces included.
    EXPECT_EQ(api.workspace_id(), " w ");
  }
}

TEST(PlatformClient, EndpointsSendTheRightRequests) {
  PlatformStub stub;
  // The first id contains a slash and a space, so it works as a path segment only when encoded.
  // The second run is there to be failed, since the first ends up completed.
  stub.set_runs(json::array({{{"id", "a/b c"}, {"operation_type", "x_y"}}, {{"id", "r2"}}}));
  stub.set_connections(json::array({{{"connection_id", "c1"}, {"name", "Cal"}, {"integration_key", "calendly"}}}));
  // This value has to come back as worker_id in the claim body and in the run's state.
  config::cfg().MACHINE_ID = "machine-7";
  json pending, connections;
  quenlo::testing::run_async_void([&]() -> asio::awaitable<void> {
    // The trailing slash must not produce a double slash in the paths below, and the empty
    // workspace id must still be sent as a query parameter.
    QuenloPlatformClient api(co_await asio::this_coro::executor, stub.base_url() + "/", "k", "");
    // Named objects live in the coroutine frame, so they stay valid across all the awaits that use
    // them.
    const json id = std::string("a/b c"), r2 = std::string("r2");
    const json output = json::parse(R"({"removed": true, "name": "Zoë"})");
    const json error = std::string("Unknown operation: x");
    connections = co_await api.get_connections();
    pending = co_await api.get_pending_operations();
    co_await api.claim_operation(id);
    co_await api.send_heartbeat(id);
    co_await api.complete_operation(id, output);
    co_await api.fail_operation(r2, error);
    co_await api.aclose();
  });
  EXPECT_EQ(connections.size(), 1u);
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0]["id"], "a/b c");

  struct Expect {
    const char* method;
    const char* path;
    json query;
    json body;  // null: empty body
  };
  // Listed in the order of the calls above, as the comparison goes by index. In the id, the slash
  // becomes %2F and the space %20.
  const std::vector<Expect> expected = {
      {"GET", "/agent-browser/operations/connections", {{"workspace_id", ""}}, nullptr},
      {"GET", "/agent-browser/operations/pending", {{"workspace_id", ""}}, nullptr},
      {"POST", "/agent-browser/operations/a%2Fb%20c/claim", json::object(), {{"worker_id", "machine-7"}}},
      {"POST", "/agent-browser/operations/a%2Fb%20c/heartbeat", json::object(), nullptr},
      {"POST", "/agent-browser/operations/a%2Fb%20c/complete", json::object(),
       {{"output", {{"removed", true}, {"name", "Zoë"}}}}},
      {"POST", "/agent-browser/operations/r2/fail", json::object(), {{"error", "Unknown operation: x"}}},
  };
  auto reqs = stub.requests();
  ASSERT_EQ(reqs.size(), expected.size());
  for (std::size_t i = 0; i < reqs.size(); ++i) {
    SCOPED_TRACE(expected[i].path);
    EXPECT_EQ(reqs[i]["method"], expected[i].method);
    EXPECT_EQ(reqs[i]["path"], expected[i].path);
    EXPECT_EQ(reqs[i]["query"], expected[i].query);
    // An absent body is compared as text, the others as parsed JSON, so key order, spacing and
    // escaping of the non-ASCII letter do not matter.
    if (expected[i].body.is_null())
      EXPECT_EQ(reqs[i]["body"], "");
    else
      EXPECT_EQ(json::parse(reqs[i]["body"].get<std::string>()), expected[i].body);
    EXPECT_EQ(reqs[i]["headers"].value("Authorization", ""), "Bearer k");
  }
  auto states = stub.run_states();
  // The state is stored under the decoded id, which shows that the encoded path led to the
  // intended run.
  EXPECT_EQ(states["a/b c"]["state"], "completed");
  EXPECT_EQ(states["a/b c"]["worker_id"], "machine-7");
  EXPECT_EQ(states["r2"]["state"], "failed");
}

// Claims one id after the other, so the recorded requests have the same order as ids. It closes
// the client at the end, so the caller cannot send anything more with it.
asio::awaitable<void> claim_each(QuenloPlatformClient& api, std::vector<std::string> ids) {
  for (const auto& id : ids) {
    const json run_id = id;
    co_await api.claim_operation(run_id);
  }
  co_await api.aclose();
}

// Ids made only of dots have each dot written as %2E. In "a.b" the dot can stay, and in "../x" the
// encoded slash already keeps the segment from being "..".
TEST(PlatformClient, DotIdsStayOneSegment) {
  // libcurl removes "." and ".." segments, so they must not appear as such.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {".", "%2E"}, {"..", "%2E%2E"}, {"...", "%2E%2E%2E"}, {"a.b", "a.b"}, {"../x", "..%2Fx"}};
  PlatformStub stub;
  json runs = json::array();
  std::vector<std::string> ids;
  for (const auto& [id, segment] : cases) {
    runs.push_back({{"id", id}, {"operation_type", "x_y"}});
    ids.push_back(id);
  }
  stub.set_runs(runs);
  quenlo::testing::run_async_void([&]() -> asio::awaitable<void> {
    QuenloPlatformClient api(co_await asio::this_coro::executor, stub.base_url(), "k", "w");
    co_await claim_each(api, ids);
  });
  auto reqs = stub.requests();
  ASSERT_EQ(reqs.size(), cases.size());
  auto states = stub.run_states();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].first);
    EXPECT_EQ(reqs[i]["path"], "/agent-browser/operations/" + cases[i].second + "/claim");
    // Checks that each claim reached its own run and did not land on a shortened path.
    EXPECT_EQ(states[cases[i].first]["state"], "claimed");
  }
}

TEST(PlatformClient, ReplyAndArgumentChecks) {
  PlatformStub stub;
  stub.set_runs(json::array({{{"id", "r1"}}}));
  // Queues one scripted reply, by default a single 200, so that each table row needs just the
  // parts it is about.
  auto reply = [&](const char* method, const char* path, std::string body, int status = 200, int times = 1) {
    ScriptedReply r;
    r.method = method;
    r.path = path;
    r.body = std::move(body);
    r.status = status;
    r.times = times;
    stub.add_reply(r);
  };
  // The outcomes the table tells apart. Nothing means that the call returned normally.
  enum class Raises { Nothing, Type, Value, Status };
  struct Case {
    const char* name;
    std::function<void()> script;
    // These coroutine lambdas capture nothing and are stored in the table, which outlives every
    // run, so no coroutine refers to a closure that is gone.
    std::function<asio::awaitable<void>(QuenloPlatformClient&)> call;
    Raises raises;
    // 0 shows that an argument was refused before anything was sent, and 3 that all attempts were
    // used.
    std::size_t requests;
  };
  // Null passes for the pending list and for fail, while another JSON kind is a type error and
  // text that is not JSON a value error. An empty 2xx body fails a claim, whose reply is parsed,
  // but not a heartbeat.
  const std::vector<Case> cases = {
      {"pending null gives null", [&] { reply("GET", "/pending$", "null"); },
       [](QuenloPlatformClient& api) -> asio::awaitable<void> {
         const json v = co_await api.get_pending_operations();
         EXPECT_TRUE(v.is_null());
       },
       Raises::Nothing, 1},
      {"pending object is a type error", [&] { reply("GET", "/pending$", R"({"id": "r1"})"); },
       [](QuenloPlatformClient& api) -> asio::awaitable<void> { co_await api.get_pending_operations(); }, Raises::Type, 1},
      {"pending non-JSON", [&] { reply("GET", "/pending$", "<html>oops</html>"); },
       [](QuenloPlatformClient& api) -> asio::awaitable<void> { co_await api.get_pending_operations(); }, Raises::Value, 1},
      {"claim with an empty 2xx body", [&] { reply("POST", "/claim$", ""); },
       [](QuenloPlatformClient& api) -> asio::awaitable<void> { co_await api.claim_operation(json("r1")); }, Raises::Value, 1},
      {"complete with an array reply", [&] { reply("POST", "/complete$", "[]"); },
       [](QuenloPlatformClient& api) -> asio::awaitable<void> { co_await api.complete_operation(json("r1"), json::object()); },
       Raises::Type, 1},
      {"fail with a null reply", [&] { reply("POST", "/fail$", "null"); },
       [](QuenloPlatformClient& api) -> asio::awaitable<void> {
         const json v = co_await api.fail_operation(json("r1"), json("e"));
         EXPECT_TRUE(v.is_null());
       },
       Raises::Nothing, 1},
      {"heartbeat with an empty 2xx body", [&] { reply("POST", "/heartbeat$", "", 204); },
       [](QuenloPlatformClient& api) -> asio::awaitable<void> { co_await api.send_heartbeat(json("r1")); }, Raises::Nothing, 1},
      {"claim 404 at once", [&] { reply("POST", "/claim$", "{}", 404); },
       [](QuenloPlatformClient& api) -> asio::awaitable<void> { co_await api.claim_operation(json("r1")); }, Raises::Status, 1},
      {"heartbeat 503 three times", [&] { reply("POST", "/heartbeat$", "{}", 503, 3); },
       [](QuenloPlatformClient& api) -> asio::awaitable<void> { co_await api.send_heartbeat(json("r1")); }, Raises::Status, 3},
      {"numeric run id", [] {},
       [](QuenloPlatformClient& api) -> asio::awaitable<void> { co_await api.claim_operation(json(42)); }, Raises::Type, 0},
      {"null output", [] {},
       [](QuenloPlatformClient& api) -> asio::awaitable<void> { co_await api.complete_operation(json("r1"), json()); },
       Raises::Type, 0},
      {"error not text", [] {},
       [](QuenloPlatformClient& api) -> asio::awaitable<void> { co_await api.fail_operation(json("r1"), json::object()); },
       Raises::Type, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared before the row's script runs, so a reply left unused by an earlier row cannot answer
    // this one.
    stub.clear_replies();
    stub.clear_requests();
    c.script();
    Raises got = Raises::Nothing;
    std::string message;
    ::testing::internal::CaptureStdout();
    quenlo::testing::run_async_void([&]() -> asio::awaitable<void> {
      QuenloPlatformClient api(co_await asio::this_coro::executor, stub.base_url(), "", "w");
      api.set_retry_sleep_scale(0);
      try {
        co_await c.call(api);
      } catch (const TypeError& e) {
        got = Raises::Type;
        message = e.what();
      } catch (const ValueError& e) {
        got = Raises::Value;
      } catch (const HttpStatusError& e) {
        got = Raises::Status;
      }
    });
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(got, c.raises) << message;
    // For the rows with a malformed reply, a count of 1 shows that a reply which arrived but
    // cannot be used is not retried.
    EXPECT_EQ(stub.requests().size(), c.requests);
  }
}

TEST(PlatformClient, TypeErrorsNameParameterAndKinds) {
  std::string message;
  quenlo::testing::run_async_void([&]() -> asio::awaitable<void> {
    QuenloPlatformClient api(co_await asio::this_coro::executor, "http://127.0.0.1:9", "", "w");
    try {
      // The argument is checked before any request goes out, so no server is needed at this
      // address.
      co_await api.complete_operation(json("r1"), json());
    } catch (const TypeError& e) {
      message = e.what();
    }
  });
  // The whole text is pinned: the parameter's name, the kind expected and the kind received.
  EXPECT_EQ(message, "output: expected an object (map), received null");
}

TEST(PlatformClient, SelfSignedHttpsIsRefused) {
  // The process id in the name keeps test processes running side by side out of each other's
  // directory.
  auto dir = std::filesystem::temp_directory_path() / ("quenlo-tls-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Makes a certificate signed by its own key, with the address the client dials as its subject.
  // No authority known to the client has signed it. The openssl command must be installed, or the
  // next check stops the test.
  std::string gen = "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -days 1 -keyout " +
                    (dir / "k.pem").string() + " -out " + (dir / "c.pem").string() + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(gen.c_str()), 0);
  // Carries the server's standard output to the test, the only place where the chosen port is
  // announced.
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t pid = ::fork();
  // The child sends its output to the pipe and becomes the openssl server on a port chosen by the
  // kernel. If exec fails it leaves through _exit, so it never goes on to run the parent's tests
  // or exit handlers.
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    std::string cert = (dir / "c.pem").string(), key = (dir / "k.pem").string();
    ::execlp("openssl", "openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", cert.c_str(), "-key",
             key.c_str(), "-www", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  // With the parent's copy of the write end closed, reading reaches end of file if the server
  // dies, and the loop below cannot hang on it.
  FILE* f = ::fdopen(out[0], "r");
  char buf[256];
  int port = 0;
  while (std::fgets(buf, sizeof buf, f))
    if (std::sscanf(buf, "ACCEPT 127.0.0.1:%d", &port) == 1) break;
  ASSERT_GT(port, 0);
  std::optional<HttpErrorKind> kind;
  std::string message;
  ::testing::internal::CaptureStdout();
  quenlo::testing::run_async_void([&]() -> asio::awaitable<void> {
    std::string url = "https://127.0.0.1:" + std::to_string(port);
    QuenloPlatformClient api(co_await asio::this_coro::executor, url, "k", "w");
    api.set_retry_sleep_scale(0);
    try {
      co_await api.get_pending_operations();
    } catch (const HttpError& e) {
      kind = e.kind();
      message = e.what();
    }
  });
  ::testing::internal::GetCapturedStdout();
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  // The read end is closed only after the server has been reaped, so the server never writes into
  // a pipe without a reader.
  std::fclose(f);
  std::filesystem::remove_all(dir);
  // The failed handshake counts as a connection error, as no HTTP reply was ever read.
  EXPECT_EQ(kind, HttpErrorKind::Connect);
  EXPECT_NE(message.find("certificate"), std::string::npos) << message;
}

TEST(PlatformClient, CancellationEndsTheCallAtOnce) {
  struct Case {
    const char* name;
    ScriptedReply reply;
    std::size_t cancel_after;  // requests seen before cancelling
  };
  ScriptedReply slow = status_reply(200, 0);
  slow.delay_seconds = 2;
  ScriptedReply failing = status_reply(503, 0);
  // The first case cancels about 2 s before its reply is due. The second waits for two requests,
  // because the back-off after the first 503 is 0 s and only the one after the second lasts 1 s.
  for (const auto& c : {Case{"in flight", slow, 1}, Case{"during the 1 s back-off", failing, 2}}) {
    SCOPED_TRACE(c.name);
    PlatformStub stub;
    stub.add_reply(c.reply);
    bool cancelled = false;
    // Starts at a value other than 0, so the check below passes only if the count was really read.
    std::size_t in_flight_after = 99;
    ::testing::internal::CaptureStdout();
    quenlo::testing::run_async_void([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      // The sleep scale is left alone here, since the second case needs the real back-off to
      // cancel into.
      QuenloPlatformClient api(ex, stub.base_url(), "", "w");
      auto task = async::Task::start(ex, probe(api, stub.base_url() + "/probe", nullptr));
      while (stub.requests().size() < c.cancel_after) co_await async::sleep_for(async::Seconds(0.01));
      // Lets the second 503 arrive and the back-off begin, as the stub records a request before
      // the client has its reply.
      co_await async::sleep_for(async::Seconds(0.05));
      task.cancel();
      try {
        co_await task.join();
      } catch (...) {
        cancelled = async::is_cancellation(std::current_exception());
      }
      // Read directly after join(), so the transfer must already be gone when the cancelled task
      // ends, not some time later.
      in_flight_after = api.http().in_flight();
      // Long enough for a third attempt to show up if one were made.
      co_await async::sleep_for(async::Seconds(1.2));
    });
    ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(in_flight_after, 0u);
    // The wait of 1.2 s is longer than the 1 s back-off, so an attempt that survived the
    // cancellation would be counted here.
    EXPECT_EQ(stub.requests().size(), c.cancel_after);
  }
}

TEST(PlatformClient, OverlappingRequestsOnOneClient) {
  PlatformStub stub;
  ScriptedReply slow = status_reply(200, 0);
  // Long enough for all four requests to be under way before the first reply comes.
  slow.delay_seconds = 0.3;
  stub.add_reply(slow);
  int done = 0;
  quenlo::testing::run_async_void([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    QuenloPlatformClient api(ex, stub.base_url(), "", "w");
    std::vector<async::Task> tasks;
    for (int i = 0; i < 4; ++i)
      tasks.push_back(async::Task::start(ex, probe(api, stub.base_url() + "/probe", &done)));
    // All tasks were started before the first join, so waiting for them in order does not make
    // them run one by one. Each must have ended before the client is closed.
    for (auto& t : tasks) co_await t.join();
    co_await api.aclose();
    try {
      co_await api.request_with_retry("GET", stub.base_url() + "/probe");
      ADD_FAILURE() << "request after aclose";
    } catch (const HttpError& e) {
      // A closed client reports its own error kind.
      EXPECT_EQ(e.kind(), HttpErrorKind::Other);
    }
  });
  EXPECT_EQ(done, 4);
  // Still 4, so the request made after aclose() never reached the stub.
  EXPECT_EQ(stub.requests().size(), 4u);
}
