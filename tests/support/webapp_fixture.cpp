/*
 * Installs on a running HTTP server the routes of a small web app: a connections list, a page per
 * connection, a login page, a script, and two endpoints that take uploads and saves. Page requests
 * copy the current options under a mutex, turn them into JSON and put that JSON into an HTML file
 * read from disk. An upload is stored in memory and, if a folder is set, on disk; a later save
 * marks the newest upload of its connection. The route handlers and the owning object share one
 * state block, so a test can change options or read uploads while the server thread answers
 * requests.
 */
#include "support/webapp_fixture.h"

#include <fstream>
#include <iomanip>
#include <mutex>
#include <sstream>

#include "support/fixture_server.h"

namespace quenlo::testing {

namespace fs = std::filesystem;

namespace {

// The default branch covers Links. The word goes into the list page's configuration, where a
// "style" query parameter can replace it.
const char* row_style_name(RowStyle s) {
  switch (s) {
    case RowStyle::Cards: return "cards";
    case RowStyle::Table: return "table";
    default: return "links";
  }
}

const char* file_input_name(FileInput f) {
  switch (f) {
    case FileInput::Missing: return "missing";
    case FileInput::Late: return "late";
    default: return "present";
  }
}

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened throws with its
// path in the message, so a wrong pages folder does not pass for an empty page.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("webapp fixture: cannot read " + path.string());
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Lets JSON sit inside a double-quoted HTML attribute: {"id":"x"} becomes
// {&quot;id&quot;:&quot;x&quot;}. Each input character is handled once, so the ampersands added
// here are not escaped again.
std::string html_attribute(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// A file name that stays one plain entry of the upload directory.
std::string safe_file_name(const std::string& name) {
  std::string out;
  for (char c : name) {
    // Explicit ASCII ranges keep the result independent of the locale. Each byte of a multi-byte
    // UTF-8 character becomes its own underscore.
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                       c == '-' || c == '_';
    out += plain ? c : '_';
  }
  // The prefix rules out an empty name, "." and "..", as well as hidden files: "../a.csv" first
  // becomes ".._a.csv", then "_.._a.csv".
  if (out.empty() || out[0] == '.') out.insert(out.begin(), '_');
  return out;
}

// The list rows and the lookups by id both go through here, so a link on the list page finds its
// connection whether the id was given or derived.
std::string connection_id(const WebappConnection& c) { return c.id.empty() ? webapp_connection_id(c.name) : c.id; }

// Query overrides, for a person poking at the pages by hand.
void apply_variant(WebappConnection& c, const std::string& variant) {
  // An empty or unknown variant matches none of these and leaves the connection as configured.
  if (variant == "no-file-input") c.file_input = FileInput::Missing;
  if (variant == "late-file-input") c.file_input = FileInput::Late;
  if (variant == "no-save") c.save_button = false;
  if (variant == "never-connected") c.connects = false;
}

}  // namespace

struct WebappFixture::State {
  fs::path pages_dir;
  std::string base_url;
  std::mutex mutex;
  WebappOptions options;
  std::vector<WebappUpload> uploads;
  // Sequence number of the last upload written to disk, changed under the mutex. Clearing the
  // uploads does not reset it, so later files do not reuse earlier names.
  int written = 0;

  // Returns a copy, so a handler works on one consistent set of options and does not hold the lock
  // while it reads files and builds its answer.
  WebappOptions current() {
    std::lock_guard lock(mutex);
    return options;
  }
  std::string login_url() const {
    std::string url = base_url;
    if (const auto at = url.find("127.0.0.1"); at != std::string::npos) url.replace(at, 9, "localhost");
    return url + "/__webapp/login";
  }
  std::string page(const std::string& file, const nlohmann::json& config) const {
    std::string html = read_file(pages_dir / file);
    const std::string marker = "{{CONFIG}}";
    // Only the first marker is replaced, and a page without one is returned unchanged.
    if (auto at = html.find(marker); at != std::string::npos) html.replace(at, marker.size(), html_attribute(config.dump()));
    return html;
  }
  void record(WebappUpload upload);
};

std::vector<WebappConnection> WebappOptions::default_connections() {
  std::vector<WebappConnection> out;
  for (const char* name :
       {"Calendly", "ChatGPT", "ChatGPT Enterprise", "Figma Professional", "Imagn", "Linear", "Parse.ly"})
    out.push_back(WebappConnection{name});
  return out;
}

std::string webapp_connection_id(const std::string& name) {
  std::string out;
  for (char c : name) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += c;
    } else if (c >= 'A' && c <= 'Z') {
      // Lower-cases by ASCII offset. A run of other characters gives one dash, and none at the
      // start: " A & B!" becomes "a-b-", and the loop below cuts it to "a-b".
      out += static_cast<char>(c - 'A' + 'a');
    } else if (!out.empty() && out.back() != '-') {
      out += '-';
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  // A name without ASCII letters or digits would give an empty id, which the route for a single
  // connection cannot match.
  return out.empty() ? "connection" : out;
}

WebappFixture::WebappFixture(httplib::Server& server, std::string base_url, WebappOptions options,
                             fs::path pages_dir)
    : state_(std::make_shared<State>()) {
  state_->pages_dir = pages_dir.empty() ? fixtures_dir() / "webapp" : std::move(pages_dir);
  state_->base_url = std::move(base_url);
  state_->options = std::move(options);
  // Each handler captures its own copy of this pointer, which keeps the state alive for as long as
  // the server holds the handler.
  std::shared_ptr<State> st = state_;

  server.Get(R"(^/(.+)/connections/?$)", [st](const httplib::Request& req, httplib::Response& res) {
    const WebappOptions o = st->current();
    // A configured target wins over the login page; "expired=1" alone leads to the login page on
    // the other origin.
    if (!o.redirect_to.empty() || req.get_param_value("expired") == "1") {
      res.set_redirect(o.redirect_to.empty() ? st->login_url() : o.redirect_to);
      return;
    }
    std::string style = row_style_name(o.row_style);
    if (req.has_param("style")) style = req.get_param_value("style");
    nlohmann::json rows = nlohmann::json::array();
    for (const auto& c : o.connections) rows.push_back({{"name", c.name}, {"id", connection_id(c)}});
    res.set_content(st->page("connections.html", {{"row_style", style}, {"connections", rows}}), "text/html; charset=utf-8");
  });

  server.Get(R"(^/(.+)/connections/([^/]+)$)", [st](const httplib::Request& req, httplib::Response& res) {
    const WebappOptions o = st->current();
    // Group 1 is the workspace path, which may itself contain slashes; group 2 is the last
    // segment, the connection id.
    const std::string id = req.matches[2];
    // Taken by value because the variant below edits it; the change lasts for this one response.
    for (WebappConnection c : o.connections) {
      if (connection_id(c) != id) continue;
      apply_variant(c, req.get_param_value("variant"));
      nlohmann::json config = {{"name", c.name},
                               {"id", id},
                               {"file_input", file_input_name(c.file_input)},
                               {"save_button", c.save_button},
                               {"connects", c.connects},
                               {"upload_ms", o.upload_ms},
                               {"sync_ms", o.sync_ms}};
      res.set_content(st->page("connection.html", config), "text/html; charset=utf-8");
      return;
    }
    res.status = 404;
    res.set_content("no such connection", "text/plain");
  });

  server.Get("/__webapp/login", [st](const httplib::Request&, httplib::Response& res) {
    res.set_content(st->page("login.html", nlohmann::json::object()), "text/html; charset=utf-8");
  });
  server.Get("/__webapp/app.js", [st](const httplib::Request&, httplib::Response& res) {
    res.set_content(read_file(st->pages_dir / "app.js"), "text/javascript");
  });

  server.Post("/__webapp/upload", [st](const httplib::Request& req, httplib::Response& res) {
    const WebappOptions o = st->current();
    const std::string id = req.get_param_value("connection");
    for (const auto& c : o.connections) {
      if (connection_id(c) != id) continue;
      // The ids and the file name come from request parameters, while the whole request body is
      // kept as the file's content.
      st->record(WebappUpload{id, c.name, req.get_param_value("file"), req.body});
      res.set_content(R"({"ok":true})", "application/json");
      return;
    }
    res.status = 404;
  });
  server.Post("/__webapp/save", [st](const httplib::Request& req, httplib::Response& res) {
    const std::string id = req.get_param_value("connection");
    std::lock_guard lock(st->mutex);
    // Searches from the newest upload back, so after two uploads to one connection only the second
    // is marked. With no upload for the id nothing changes, and the answer is still ok.
    for (auto it = st->uploads.rbegin(); it != st->uploads.rend(); ++it) {
      if (it->connection_id == id) {
        it->saved = true;
        break;
      }
    }
    res.set_content(R"({"ok":true})", "application/json");
  });
}

void WebappFixture::set_options(WebappOptions options) {
  std::lock_guard lock(state_->mutex);
  state_->options = std::move(options);
}

WebappOptions WebappFixture::options() const { return state_->current(); }

std::vector<WebappUpload> WebappFixture::uploads() const {
  std::lock_guard lock(state_->mutex);
  return state_->uploads;
}

void WebappFixture::clear_uploads() {
  std::lock_guard lock(state_->mutex);
  state_->uploads.clear();
}

std::string WebappFixture::login_url() const { return state_->login_url(); }

// One lock spans the counter, the files and the list, so their order agrees. It reads the options
// directly because current() would lock the same non-recursive mutex again.
void WebappFixture::State::record(WebappUpload upload) {
  std::lock_guard lock(mutex);
  if (!options.upload_dir.empty()) {
    std::ostringstream name;
    // The first upload of "my users.csv" to "figma" is written as "0001-figma-my_users.csv". The
    // width applies only to the number.
    name << std::setw(4) << std::setfill('0') << ++written << "-" << upload.connection_id << "-"
         << safe_file_name(upload.file_name);
    const fs::path path = options.upload_dir / name.str();
    fs::create_directories(options.upload_dir);
    std::ofstream(path, std::ios::binary) << upload.bytes;
    // The JSON line keeps the file name as it was sent, next to the path that holds the cleaned
    // one.
    nlohmann::json line = {{"seq", written},
                           {"connection_id", upload.connection_id},
                           {"connection", upload.connection_name},
                           {"file_name", upload.file_name},
                           {"size", upload.bytes.size()},
                           {"path", path.string()}};
    std::ofstream(options.upload_dir / "uploads.jsonl", std::ios::app) << line.dump() << "\n";
  }
  uploads.push_back(std::move(upload));
}

std::unique_ptr<WebappFixture> install_webapp_fixture(FixtureServer& server, WebappOptions options) {
  return std::make_unique<WebappFixture>(server.server(), server.base_url(), std::move(options));
}

}  // namespace quenlo::testing
