#pragma once
// Client of the platform's operation API: one asynchronous HTTP client with
// default headers and a time-out, retries, and the endpoint methods.
// Must come before any standard header: asio picks its frame allocator from
// what was included before it, and every unit has to pick the same one.
#include "common/async.h"
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "actions/http_client.h"

namespace quenlo::actions {

inline constexpr int MAX_RETRIES = 3;
inline constexpr double RETRY_BACKOFF_SECONDS[] = {0, 1, 2};

class QuenloPlatformClient {
 public:
  // Throws (ValueError) for an API key with CR/LF and for a key that would go
  // over plain http to a host that is not loopback. No request is made.
  QuenloPlatformClient(asio::any_io_executor ex, const std::string& base_url, const std::string& api_key,
                       const std::string& workspace_id, double timeout_seconds = 30);
  ~QuenloPlatformClient();

  const std::string& base_url() const { return base_url_; }
  const std::string& workspace_id() const { return workspace_id_; }

  // JSON array, or null. Failures are raised after the client's retries.
  // Replies nested deeper than MAX_JSON_DEPTH are refused (ValueError), but
  // the pending list is not: its runs are checked one by one.
  async::awaitable<nlohmann::json> get_connections();
  // Members keep the order they were received in.
  async::awaitable<nlohmann::ordered_json> get_pending_operations();
  // JSON object, or null.
  async::awaitable<nlohmann::json> claim_operation(const nlohmann::json& operation_run_id);
  async::awaitable<nlohmann::json> complete_operation(const nlohmann::json& operation_run_id,
                                                      const nlohmann::json& output);
  async::awaitable<nlohmann::json> fail_operation(const nlohmann::json& operation_run_id,
                                                  const nlohmann::json& error);
  async::awaitable<void> send_heartbeat(const nlohmann::json& operation_run_id);
  async::awaitable<void> aclose();

  // The single request path: up to MAX_RETRIES attempts; connect failures,
  // time-outs, protocol errors and 5xx statuses are retried after the
  // back-off, with one "  ! API ..." line each. Returns the first 2xx response;
  // raises the HTTP client's failure unchanged.
  async::awaitable<HttpResponse> request_with_retry(const std::string& method, const std::string& url,
                                                    RequestOptions options = {});

  // Test hook: the back-off pauses last `scale` times the table's values
  // (the printed delays stay the table's).
  void set_retry_sleep_scale(double scale) { retry_sleep_scale_ = scale; }
  HttpClient& http() { return *client_; }

 private:
  std::string base_url_;
  std::string workspace_id_;
  std::unique_ptr<HttpClient> client_;
  double retry_sleep_scale_ = 1.0;
};

// Beats until `stop_event` is found set or the task is cancelled.
async::awaitable<void> heartbeat_loop(QuenloPlatformClient& api, nlohmann::json operation_run_id,
                                      async::Event& stop_event);

}  // namespace quenlo::actions
