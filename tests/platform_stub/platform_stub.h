#pragma once
// Loopback stand-in of the platform's operation API (cpp-httplib on
// 127.0.0.1). Serves scripted pending runs and connections, keeps each run's
// state (pending -> claimed -> completed/failed), records every API request,
// and can answer chosen requests with scripted statuses, bodies, delays or a
// dropped connection.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quenlo::testing {

// One scripted answer. The first reply whose method and path pattern match a
// request serves it (scripted replies come before authentication and the
// default routes) and is used up after `times` requests (0: never).
struct ScriptedReply {
  std::string method;    // "GET", "POST"; empty: any
  std::string path;      // ECMAScript regex searched in the raw request path
  int status = 200;
  std::optional<std::string> body;  // raw body; unset: {"detail": "scripted"}
  std::string content_type = "application/json";
  double delay_seconds = 0;  // wait before answering
  bool drop = false;         // send the headers, then close before the body
  int times = 1;

  // From {"method", "path", "status", "body", "content_type", "delay", "drop",
  // "times"}; "body" may be text or any JSON value (sent as JSON).
  static ScriptedReply from_json(const nlohmann::json& j);
};

struct PlatformStubOptions {
  int port = 0;                 // 0: an ephemeral port
  std::string api_key;          // non-empty: "Authorization: Bearer KEY" required, else 401
  std::optional<std::filesystem::path> static_dir;   // served under /static/
  std::optional<std::filesystem::path> record_file;  // JSON Lines, one record per request
  nlohmann::json runs = nlohmann::json::array();
  nlohmann::json connections = nlohmann::json::array();
  std::vector<ScriptedReply> replies;
};

class PlatformStub {
 public:
  explicit PlatformStub(PlatformStubOptions options = {});
  ~PlatformStub();
  PlatformStub(const PlatformStub&) = delete;
  PlatformStub& operator=(const PlatformStub&) = delete;

  int port() const;
  std::string base_url() const;  // "http://127.0.0.1:PORT"

  void set_runs(nlohmann::json runs);  // every run pending again
  void set_connections(nlohmann::json connections);
  void add_reply(ScriptedReply reply);
  void clear_replies();

  // Recorded API requests, oldest first: {"method", "path" (raw), "target",
  // "query" {name: value}, "headers" {name: value}, "body" (text)}.
  std::vector<nlohmann::json> requests() const;
  // Those whose method matches (empty: any) and whose raw path matches `path_regex`.
  std::vector<nlohmann::json> requests_to(const std::string& method, const std::string& path_regex) const;
  void clear_requests();
  // Waits until `count` recorded requests match; false after `timeout_seconds`.
  bool wait_for_requests(const std::string& method, const std::string& path_regex, std::size_t count,
                         double timeout_seconds) const;

  // id -> {"state", "worker_id", "output", "error", "heartbeats"} for runs
  // with a text id.
  nlohmann::json run_states() const;

  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Percent-decoding of one URL component ("+" stays as it is).
std::string url_decode(const std::string& text);

}  // namespace quenlo::testing
