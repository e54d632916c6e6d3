#pragma once
// Asynchronous HTTP client on libcurl's multi interface, driven by the Asio
// event loop (socket readiness and timer callbacks). Overlapping requests on
// one client share its connection cache; cancelling the awaiting coroutine
// removes its transfer at once. Loop-thread only.
// Must come before any standard header: asio picks its frame allocator from
// what was included before it, and every unit has to pick the same one.
#include "common/async.h"
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>


namespace quenlo::actions {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  long status = 0;
  std::string reason;  // reason phrase of the status line, may be empty
  HeaderList headers;
  std::string body;
  std::string method;
  std::string url;
  // First header of that name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

// How a request failed. Connect, Timeout and Protocol are transient transport
// failures; Status is a reply whose status is not 2xx; Other is everything else
// (malformed URL, closed client, local TLS set-up...).
enum class HttpErrorKind { Connect, Timeout, Protocol, Status, Other };

class HttpError : public std::runtime_error {
 public:
  HttpError(HttpErrorKind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  HttpErrorKind kind() const { return kind_; }

 private:
  HttpErrorKind kind_;
};

// Rejected by the status check; carries the response.
class HttpStatusError : public HttpError {
 public:
  explicit HttpStatusError(HttpResponse response);
  const HttpResponse& response() const { return response_; }
  long status() const { return response_.status; }

 private:
  HttpResponse response_;
};

struct RequestOptions {
  HeaderList params;                   // query parameters, appended percent-encoded
  std::optional<nlohmann::json> json;  // JSON body
  HeaderList headers;                  // besides the client's defaults
};

class HttpClient {
 public:
  // Header values must not hold CR, LF or NUL (ValueError). No connection is
  // opened here. TLS peers are verified; redirects are not followed.
  HttpClient(asio::any_io_executor ex, HeaderList default_headers, double timeout_seconds);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends one request and returns the complete response whatever its status.
  // Throws HttpError (Connect, Timeout, Protocol, Other) for transport
  // failures and asio::system_error(operation_aborted) when cancelled.
  async::awaitable<HttpResponse> request(std::string method, std::string url, RequestOptions options = {});

  // Throws HttpStatusError unless the status is 2xx.
  static void raise_for_status(const HttpResponse& response);

  // Closes the pooled connections; later requests fail with an Other error.
  async::awaitable<void> aclose();
  bool closed() const;
  // Transfers now in flight.
  std::size_t in_flight() const;

  struct Impl;  // the multi driver (http_client.cpp)

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace quenlo::actions
