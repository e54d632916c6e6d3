#pragma once
// Snapshot commands: a readable text picture of the page with element refs,
// and the two page commands "click" (a ref) and "eval" (a script).
//
// A snapshot lists the page's visible interactive and text elements, one per
// line, indented under the dialogs, menus, tables and rows that hold them:
//
//   Page: Users
//   URL: http://127.0.0.1:8123/calendly/users.html
//   - heading "Users" [ref=e1]
//   - textbox "Search users" [ref=e2] value=""
//   - row "Ada ada@example.com Admin" [ref=e3]
//     - text "ada@example.com"
//     - button "More options" [ref=e4] [haspopup]
//   - dialog "Change role" [ref=e9]
//     - combobox "Role" [ref=e10] text="Admin" [expanded]
//
// Refs are given by one script in the page and stay the same for the same
// node across snapshots of one document; they are never reused within one
// AgentBrowser, so a ref from an earlier page fails cleanly instead of
// clicking something else.
//
// The commands are bound to a browser explicitly (an AgentBrowser made from
// a BrowserManager or a WebDriver) instead of a hidden global session. Each
// has a synchronous form and an awaitable one that runs on a worker thread
// (async::run_blocking), so the event loop keeps serving heartbeats.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "browser/browser_manager.h"
#include "browser/webdriver.h"
#include "common/async.h"

namespace quenlo::browser {

struct Snapshot {
  std::string url;
  std::string title;
  std::string text;  // the lines shown above
  int refs = 0;      // number of refs in `text`
  nlohmann::json to_json() const;  // {"url", "title", "text", "refs"}
};

class AgentBrowser {
 public:
  // Uses the manager's live driver at each call (it may be re-initialised).
  explicit AgentBrowser(BrowserManager& manager);
  explicit AgentBrowser(WebDriver& driver);

  // Synchronous forms.
  Snapshot snapshot();
  // {"click", ref} or {"eval", source}. Result: {"output": text} on success,
  // {"error": text, "output": ""} on failure; never throws for page errors.
  // "eval" takes an expression (an immediately invoked function, say) or,
  // failing that, a function body; its value comes back as text (strings as
  // they are, other values as JSON, undefined/null as ""). Promises are awaited
  // up to `timeout` seconds.
  nlohmann::json run(const std::vector<std::string>& command, double timeout = 15);
  // PNG of the current page at `path` (owner-only, replacing what is there):
  // {"output": path} or {"error": text}.
  nlohmann::json screenshot(const std::string& path);

  // Awaitable forms, named as the snapshot flows call them.
  async::awaitable<nlohmann::json> run_agent_browser(std::vector<std::string> command, double timeout = 15);
  async::awaitable<Snapshot> take_snapshot();
  async::awaitable<nlohmann::json> capture_screenshot(std::string path);

 private:
  WebDriver& driver();
  BrowserManager* manager_ = nullptr;
  WebDriver* driver_ = nullptr;
  int next_ref_ = 1;
};

// The snapshot's text. Also accepts a map that carries a snapshot under
// "snapshot" (as a Snapshot::to_json() map or as text), a map with "text",
// or the text itself; anything else gives "".
std::string snapshot_text(const Snapshot& snapshot);
std::string snapshot_text(const nlohmann::json& value);

// One element line of a snapshot text: `- role "name" [ref=eN] rest`, with
// `ref` empty on lines that carry none (text lines).
struct SnapshotLine {
  size_t indent = 0;
  std::string role, name, ref, rest;
};
// The line read as an element line; nullopt for any other line.
std::optional<SnapshotLine> parse_snapshot_line(const std::string& line);
// The unescaped text="..." value of a line's rest ("" when it has none).
std::string shown_text(const std::string& rest);

// The ref of the element labelled `label` in a snapshot text: an interactive
// element whose name or visible text equals the label (case-sensitive,
// surrounding blanks ignored), then any element with a ref so labelled, then
// an interactive element whose label contains it. Within each rank, elements
// inside a dialog or menu come first, enabled before disabled, then page order.
std::optional<std::string> find_ref_by_text(const std::string& snapshot_text, const std::string& label);

}  // namespace quenlo::browser
