#pragma once
// Loopback stand-in of the platform's web app for the CSV upload: the
// workspace's connections page (any workspace id path), one page per
// connection with its users object's action menu and the CSV dialog, and
// endpoints that record the uploaded files. Pages live in
// tests/fixtures/webapp/; state and variants come from WebappOptions.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace quenlo::testing {

class FixtureServer;

enum class FileInput {
  Present,  // in the dialog from the start
  Missing,  // never there
  Late,     // mounted lazily: the first lookup misses it and brings it in
};

enum class RowStyle {
  Links,  // <a href=".../connections/<id>"> rows
  Cards,  // clickable <div class="connection-card"> rows in a "connections-list"
  Table,  // plain <tr> rows with a <td> name, no class or link
};

struct WebappConnection {
  WebappConnection(std::string display_name, FileInput input = FileInput::Present)
      : name(std::move(display_name)), file_input(input) {}
  std::string name;  // display name, as the list shows it
  std::string id;    // empty: derived from the name ("Parse.ly" -> "parse-ly")
  FileInput file_input = FileInput::Present;
  bool save_button = true;
  bool connects = true;  // false: after Save the status ends as "Not Connected"
};

struct WebappOptions {
  // Rows of the connections list, in this order; default: the seven apps.
  std::vector<WebappConnection> connections = default_connections();
  RowStyle row_style = RowStyle::Links;
  // Non-empty: the connections page redirects there (an expired session).
  std::string redirect_to;
  int upload_ms = 150;  // "Uploading 40%" -> request -> "Uploading 100%"
  int sync_ms = 300;    // "Syncing" after Save, then the final status
  // Non-empty: each upload is also written there as "<seq>-<connection id>-<file name>"
  // with one JSON line in "uploads.jsonl".
  std::filesystem::path upload_dir;

  static std::vector<WebappConnection> default_connections();
};

struct WebappUpload {
  std::string connection_id;
  std::string connection_name;
  std::string file_name;  // as the browser sent it
  std::string bytes;      // exact content
  bool saved = false;     // Save was clicked after this upload
};

// "Parse.ly" -> "parse-ly", "ChatGPT Enterprise" -> "chatgpt-enterprise".
std::string webapp_connection_id(const std::string& name);

class WebappFixture {
 public:
  // Installs the routes on `server`; `base_url` is the server's own origin
  // (the default expired-session redirect goes to the other loopback name).
  WebappFixture(httplib::Server& server, std::string base_url, WebappOptions options = {},
                std::filesystem::path pages_dir = {});
  WebappFixture(const WebappFixture&) = delete;
  WebappFixture& operator=(const WebappFixture&) = delete;

  void set_options(WebappOptions options);  // takes effect at the next request
  WebappOptions options() const;
  std::vector<WebappUpload> uploads() const;
  void clear_uploads();

  // http://localhost:PORT/__webapp/login: a sign-in page on another origin
  // than http://127.0.0.1:PORT.
  std::string login_url() const;

 private:
  // Shared with the server's handlers, which may outlive this object.
  struct State;
  std::shared_ptr<State> state_;
};

// The web app on a test's FixtureServer.
std::unique_ptr<WebappFixture> install_webapp_fixture(FixtureServer& server, WebappOptions options = {});

}  // namespace quenlo::testing
