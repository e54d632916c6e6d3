/*
 * Runs an HTTP server on a background thread that imitates the operation API from state held in
 * memory. A request that reaches the handlers is recorded first, then offered to the scripted
 * replies, then checked for the API key, and last routed to the pending, connections or per-run
 * endpoints. Files under /static are served by httplib's mount point ahead of the handlers, so
 * they skip all of these steps. Server threads and the owner's calls share the runs, replies and
 * records under one mutex, and a condition variable wakes callers waiting for requests.
 */
#include "platform_stub/platform_stub.h"

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>

namespace quenlo::testing {

using nlohmann::json;

// Malformed escapes are copied through unchanged instead of being rejected: "%2F" becomes 2 * 16 +
// 15 = 47, which is '/', while "%zz" and a trailing "%" or "%4" stay as they are.
std::string url_decode(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  auto hexval = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hexval(text[i + 1]), lo = hexval(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        // Moves to the second hex digit; the loop's ++i then steps past it.
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// Missing keys take the defaults given here, while a key of the wrong type makes the JSON library
// throw.
ScriptedReply ScriptedReply::from_json(const json& j) {
  ScriptedReply r;
  r.method = j.value("method", "");
  r.path = j.value("path", "");
  r.status = j.value("status", 200);
  // Without a "body" key the optional stays unset and handle() supplies its default text. An empty
  // string still counts as a body and is sent empty, and a JSON null is sent as the text "null".
  if (j.contains("body")) r.body = j["body"].is_string() ? j["body"].get<std::string>() : j["body"].dump();
  r.content_type = j.value("content_type", "application/json");
  r.delay_seconds = j.value("delay", 0.0);
  r.drop = j.value("drop", false);
  r.times = j.value("times", 1);
  return r;
}

namespace {

// State lives beside the record, not in it, so the pending list returns each record just as it was
// loaded. worker_id, output and error stay null until a claim, complete or fail request sets them.
struct Run {
  json record;
  std::string state = "pending";
  json worker_id;
  json output;
  json error;
  int heartbeats = 0;
};

// The pattern is compiled once, when the reply is added. The used counter is compared with
// reply.times to decide when the entry is spent.
struct Scripted {
  ScriptedReply reply;
  std::regex pattern;
  int used = 0;
};

// Works on the undecoded target because httplib has already percent-decoded req.path. An escaped
// slash in a run id thus stays inside its segment: "/a%2Fb?x=1" gives "/a%2Fb".
std::string raw_path(const httplib::Request& req) {
  std::string t = req.target.empty() ? req.path : req.target;
  auto q = t.find('?');
  return q == std::string::npos ? t : t.substr(0, q);
}

void send_json(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

}  // namespace

// mu guards the runs, connections, scripted replies, recorded requests and the record stream. The
// options and the port are written only in the constructor, before the server thread starts, so
// they are read without the lock.
struct PlatformStub::Impl {
  PlatformStubOptions options;
  httplib::Server server;
  std::thread thread;
  int port = 0;

  mutable std::mutex mu;
  mutable std::condition_variable changed;
  std::vector<Run> runs;
  json connections = json::array();
  std::vector<Scripted> scripted;
  std::vector<json> recorded;
  std::ofstream record_out;

  // The caller must hold mu, except in the constructor, where no other thread exists yet.
  // Reloading discards all earlier progress, and pointers from find_run become invalid.
  void load_runs(const json& list) {
    runs.clear();
    if (!list.is_array()) throw std::invalid_argument("runs must be a JSON array");
    for (const auto& r : list) {
      Run run;
      run.record = r;
      runs.push_back(std::move(run));
    }
  }

  // The returned pointer points into the vector, so it may be used only while mu stays held. A run
  // without a text id is never found here, though it is still listed as pending; with duplicate
  // ids the first one wins.
  Run* find_run(const std::string& id) {
    for (auto& r : runs)
      if (r.record.is_object() && r.record.contains("id") && r.record["id"].is_string() && r.record["id"] == id)
        return &r;
    return nullptr;
  }

  // Runs before any reply is produced, so a client that has its answer can rely on its request
  // being in requests(). When a query name or header is repeated, the last value is kept.
  json record(const httplib::Request& req) {
    json query = json::object();
    for (const auto& [k, v] : req.params) query[k] = v;
    json headers = json::object();
    for (const auto& [k, v] : req.headers) {
      // These entries describe the connection and are put among the headers by httplib itself, not
      // sent by the client.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
      headers[k] = v;
    }
    json rec = {{"method", req.method}, {"path", raw_path(req)}, {"target", req.target},
                {"query", query},       {"headers", headers},   {"body", req.body}};
    std::lock_guard lock(mu);
    recorded.push_back(rec);
    if (record_out.is_open()) {
      // Request bodies can hold bytes that are not valid UTF-8, on which a plain dump() would
      // throw; the replace handler substitutes them. Newlines inside strings are escaped, so a
      // record always fills exactly one line.
      record_out << rec.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
      // Flushed per record so that another process can read the line while the stub is still
      // running.
      record_out.flush();
    }
    changed.notify_all();
    return rec;
  }

  // Returns a copy because the entry may be erased here. With times = 3 the third match raises
  // used to 3 and removes the entry; with times = 0 the first test fails, so it is never counted
  // or removed. The pattern is searched, not anchored, so an empty path matches every request.
  std::optional<ScriptedReply> take_scripted(const std::string& method, const std::string& path) {
    std::lock_guard lock(mu);
    for (auto it = scripted.begin(); it != scripted.end(); ++it) {
      if (!it->reply.method.empty() && it->reply.method != method) continue;
      if (!std::regex_search(path, it->pattern)) continue;
      ScriptedReply r = it->reply;
      if (r.times > 0 && ++it->used >= r.times) scripted.erase(it);
      return r;
    }
    return std::nullopt;
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    record(req);
    const std::string path = raw_path(req);
    if (auto s = take_scripted(req.method, path)) {
      // The lock was released when take_scripted returned, so a delayed reply does not hold up
      // requests on other threads.
      if (s->delay_seconds > 0)
        std::this_thread::sleep_for(std::chrono::duration<double>(s->delay_seconds));
      res.status = s->status;
      std::string body = s->body ? *s->body : json{{"detail", "scripted"}}.dump();
      if (s->drop) {
        // Promise a body, then fail before sending it: the client sees the
        // connection close in the middle of the response.
        auto size = body.size() + 16;
        res.set_content_provider(size, s->content_type, [](size_t, size_t, httplib::DataSink&) { return false; });
      } else {
        res.set_content(body, s->content_type);
      }
      // Leaves before the key check and the routing, so a scripted answer to a claim does not
      // change the run: it stays pending and can be claimed by the next request.
      return;
    }
    if (!options.api_key.empty() && req.get_header_value("Authorization") != "Bearer " + options.api_key) {
      send_json(res, 401, {{"detail", "Invalid or missing API key"}});
      return;
    }
    route(req, res, path);
  }

  // Holds mu for the whole call, which makes each state check and the change after it one step. Of
  // two simultaneous claims on one run, one gets 200 and the other 409.
  void route(const httplib::Request& req, httplib::Response& res, const std::string& path) {
    static const std::string prefix = "/agent-browser/operations/";
    std::lock_guard lock(mu);
    if (req.method == "GET" && (path == prefix + "pending" || path == prefix + "connections")) {
      // The parameter only has to be present; its value does not filter the answer.
      if (!req.has_param("workspace_id")) {
        send_json(res, 422, {{"detail", "workspace_id is required"}});
        return;
      }
      if (path == prefix + "connections") {
        send_json(res, 200, connections);
        return;
      }
      json pending = json::array();
      for (const auto& r : runs)
        if (r.state == "pending") pending.push_back(r.record);
      send_json(res, 200, pending);
      return;
    }
    // Matched against the raw path, so an id containing a slash must arrive escaped: "a%2Fb"
    // passes as one segment and is decoded to "a/b" just before the lookup.
    static const std::regex per_run("^/agent-browser/operations/([^/]+)/(claim|complete|fail|heartbeat)$");
    std::smatch m;
    if (req.method != "POST" || !std::regex_match(path, m, per_run)) {
      send_json(res, 404, {{"detail", "Not Found"}});
      return;
    }
    const std::string id = url_decode(m[1]);
    const std::string action = m[2];
    Run* run = find_run(id);
    if (!run) {
      send_json(res, 404, {{"detail", "Operation run not found"}});
      return;
    }
    json body;
    // A heartbeat's body is never parsed, so it may be empty or anything else.
    if (action != "heartbeat") {
      // With exceptions turned off, bad JSON comes back as a discarded value, which the next test
      // turns into a 422.
      body = json::parse(req.body, nullptr, false);
      if (body.is_discarded() || !body.is_object()) {
        send_json(res, 422, {{"detail", "Body must be a JSON object"}});
        return;
      }
    }
    // Each action validates its body before it looks at the state, so a malformed complete request
    // on a finished run gets 422, not 409.
    auto conflict = [&] { send_json(res, 409, {{"detail", "Operation run is " + run->state}}); };
    if (action == "claim") {
      if (!body.contains("worker_id") || !body["worker_id"].is_string()) {
        send_json(res, 422, {{"detail", "worker_id is required"}});
        return;
      }
      if (run->state != "pending") return conflict();
      run->state = "claimed";
      run->worker_id = body["worker_id"];
      send_json(res, 200, {{"id", id}, {"status", "CLAIMED"}, {"worker_id", run->worker_id}});
    } else if (action == "complete") {
      if (!body.contains("output") || !body["output"].is_object()) {
        send_json(res, 422, {{"detail", "output must be an object"}});
        return;
      }
      if (run->state != "claimed") return conflict();
      run->state = "completed";
      run->output = body["output"];
      send_json(res, 200, {{"id", id}, {"status", "COMPLETED"}});
    } else if (action == "fail") {
      if (!body.contains("error") || !body["error"].is_string()) {
        send_json(res, 422, {{"detail", "error must be a string"}});
        return;
      }
      // Unlike complete, a failure is accepted without a prior claim.
      if (run->state != "pending" && run->state != "claimed") return conflict();
      run->state = "failed";
      run->error = body["error"];
      send_json(res, 200, {{"id", id}, {"status", "FAILED"}});
    } else {
      if (run->state != "claimed") return conflict();
      ++run->heartbeats;
      send_json(res, 200, {{"id", id}, {"status", "CLAIMED"}});
    }
    changed.notify_all();
  }
};

// All state is filled in before the server thread starts, and each explicit failure check throws
// before that point, so a failed construction leaves no thread to join.
PlatformStub::PlatformStub(PlatformStubOptions options) : impl_(std::make_unique<Impl>()) {
  auto& I = *impl_;
  I.options = std::move(options);
  I.load_runs(I.options.runs);
  I.connections = I.options.connections;
  for (auto& r : I.options.replies) add_reply(r);
  if (I.options.record_file) {
    // Append mode keeps the records of earlier runs that used the same file.
    I.record_out.open(*I.options.record_file, std::ios::app);
    if (!I.record_out) throw std::runtime_error("cannot open " + I.options.record_file->string());
  }
  // Replies go out in two writes (head, body); without this Nagle holds the
  // second one for a delayed ACK.
  I.server.set_tcp_nodelay(true);
  if (I.options.static_dir && !I.server.set_mount_point("/static", I.options.static_dir->string()))
    throw std::runtime_error("cannot serve " + I.options.static_dir->string());
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { impl_->handle(req, res); };
  // The pattern matches any path, so unknown paths are recorded too and get the JSON 404 from
  // route().
  I.server.Get(".*", handler);
  I.server.Post(".*", handler);
  I.server.Put(".*", handler);
  I.server.Delete(".*", handler);
  I.server.Patch(".*", handler);
  // Binding is separate from listening so that the port is known before the thread starts. Both
  // branches report failure as a port that is not positive, which the single check below relies
  // on.
  if (I.options.port == 0) {
    I.port = I.server.bind_to_any_port("127.0.0.1");
  } else {
    I.port = I.server.bind_to_port("127.0.0.1", I.options.port) ? I.options.port : -1;
  }
  if (I.port <= 0) throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(I.options.port));
  // listen_after_bind blocks its thread until the server is stopped. The loop that follows waits
  // for the running state, because httplib's stop() has no effect on a server that is not running
  // yet and the join would then hang.
  I.thread = std::thread([this] { impl_->server.listen_after_bind(); });
  while (!I.server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

PlatformStub::~PlatformStub() { stop(); }

// May be called repeatedly: after the first join the thread is no longer joinable, so the
// destructor's call returns at once. Recorded requests and run states remain readable afterwards.
void PlatformStub::stop() {
  if (!impl_->thread.joinable()) return;
  impl_->server.stop();
  impl_->thread.join();
}

int PlatformStub::port() const { return impl_->port; }
std::string PlatformStub::base_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

void PlatformStub::set_runs(json runs) {
  std::lock_guard lock(impl_->mu);
  impl_->load_runs(runs);
}

void PlatformStub::set_connections(json connections) {
  std::lock_guard lock(impl_->mu);
  impl_->connections = std::move(connections);
}

// The regex is compiled before the reply is moved away, and an invalid one throws with the list
// unchanged. New replies go to the end, so an older matching reply is served first.
void PlatformStub::add_reply(ScriptedReply reply) {
  std::lock_guard lock(impl_->mu);
  std::regex pattern(reply.path);
  impl_->scripted.push_back(Scripted{std::move(reply), std::move(pattern), 0});
}

void PlatformStub::clear_replies() {
  std::lock_guard lock(impl_->mu);
  impl_->scripted.clear();
}

std::vector<json> PlatformStub::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->recorded;
}

// Filters the copy returned by requests(), so the lock is not held while the regex runs.
std::vector<json> PlatformStub::requests_to(const std::string& method, const std::string& path_regex) const {
  std::regex re(path_regex);
  std::vector<json> out;
  for (auto& r : requests())
    if ((method.empty() || r["method"] == method) && std::regex_search(r["path"].get<std::string>(), re))
      out.push_back(r);
  return out;
}

// Clears only the list in memory; lines already written to the record file stay.
void PlatformStub::clear_requests() {
  std::lock_guard lock(impl_->mu);
  impl_->recorded.clear();
}

bool PlatformStub::wait_for_requests(const std::string& method, const std::string& path_regex, std::size_t count,
                                     double timeout_seconds) const {
  std::regex re(path_regex);
  // Reads the recorded list directly because wait_for calls this with mu held; going through
  // requests() would lock the same mutex twice and deadlock.
  auto matches = [&] {
    std::size_t n = 0;
    for (auto& r : impl_->recorded)
      if ((method.empty() || r["method"] == method) && std::regex_search(r["path"].get<std::string>(), re)) ++n;
    return n >= count;
  };
  std::unique_lock lock(impl_->mu);
  // The condition is tested before the first wait, so requests recorded earlier count: with count
  // = 2 and one match already present, one more is enough.
  return impl_->changed.wait_for(lock, std::chrono::duration<double>(timeout_seconds), matches);
}

json PlatformStub::run_states() const {
  std::lock_guard lock(impl_->mu);
  json out = json::object();
  for (const auto& r : impl_->runs) {
    if (!r.record.is_object() || !r.record.contains("id") || !r.record["id"].is_string()) continue;
    out[r.record["id"].get<std::string>()] = {{"state", r.state},
                                              {"worker_id", r.worker_id},
                                              {"output", r.output},
                                              {"error", r.error},
                                              {"heartbeats", r.heartbeats}};
  }
  return out;
}

}  // namespace quenlo::testing
