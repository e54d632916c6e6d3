/*
 * Turns the current page into an indented text outline whose element lines carry refs such as e3,
 * and lets callers act on the page through those refs. The page itself keeps the maps between refs
 * and elements; AgentBrowser keeps only the next free number, so that a new document starts above
 * those already given out. run() clicks a ref or evaluates script text, and the coroutine methods
 * do the same blocking work on a worker thread. The functions at the end read outline text back,
 * so the script's line format and the parser have to change together.
 */
#include "browser/snapshot.h"
#include "common/config.h"
#include "common/text.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <sstream>

namespace quenlo::browser {

using nlohmann::json;

namespace {

// Walks the DOM once and returns {text, seq, refs}. arguments[0] is the first
// ref number to hand out in a document that has none yet.
const char* kSnapshotScript = R"JS(
const firstRef = arguments[0];
const MAX_LINES = 4000, MAX_NAME = 120;
if (!window.__quenloRefs) {
  window.__quenloRefs = new Map();
  window.__quenloRefOf = new WeakMap();
  window.__quenloRefSeq = firstRef;
}
const refs = window.__quenloRefs, refOf = window.__quenloRefOf;
const LEAF = new Set(['button','link','textbox','searchbox','checkbox','radio','combobox','option',
  'menuitem','menuitemcheckbox','menuitemradio','tab','switch','slider','spinbutton','treeitem','img']);
const CONTAINER = new Set(['dialog','alertdialog','menu','menubar','listbox','table','grid','row','heading',
  'list','listitem','navigation','tablist','tree','form','alert','status','tabpanel','group','radiogroup']);
const SKIP = new Set(['SCRIPT','STYLE','NOSCRIPT','TEMPLATE','HEAD','META','LINK','IFRAME','OBJECT']);
const clean = s => (s || '').replace(/\s+/g, ' ').trim();
const cut = s => s.length > MAX_NAME ? s.slice(0, MAX_NAME - 1) + '\u2026' : s;
const q = s => '"' + cut(s).replace(/\\/g, '\\\\').replace(/"/g, '\\"') + '"';
function roleOf(el) {
  const r = (el.getAttribute('role') || '').trim().split(/\s+/)[0];
  if (r && r !== 'presentation' && r !== 'none' && r !== 'generic') return r;
  switch (el.tagName) {
    case 'A': return el.hasAttribute('href') ? 'link' : '';
    case 'BUTTON': case 'SUMMARY': return 'button';
    case 'SELECT': return el.multiple ? 'listbox' : 'combobox';
    case 'TEXTAREA': return 'textbox';
    case 'INPUT': {
      const t = (el.getAttribute('type') || 'text').toLowerCase();
      if (t === 'hidden') return '';
      if (['button','submit','reset','image','file'].includes(t)) return 'button';
      if (t === 'checkbox' || t === 'radio') return t;
      if (t === 'range') return 'slider';
      if (t === 'number') return 'spinbutton';
      if (t === 'search') return 'searchbox';
      return 'textbox';
    }
    case 'H1': case 'H2': case 'H3': case 'H4': case 'H5': case 'H6': return 'heading';
    case 'DIALOG': return 'dialog';
    case 'TABLE': return 'table';
    case 'TR': return 'row';
    case 'UL': case 'OL': return 'list';
    case 'LI': return 'listitem';
    case 'NAV': return 'navigation';
    case 'OPTION': return 'option';
    case 'IMG': return clean(el.getAttribute('alt')) ? 'img' : '';
  }
  return '';
}
function byIds(ids) {
  return clean(ids.split(/\s+/).map(id => { const x = document.getElementById(id); return x ? x.textContent : ''; }).join(' '));
}
function nameOf(el, role) {
  let n = clean(el.getAttribute('aria-label'));
  if (n) return n;
  const lb = el.getAttribute('aria-labelledby');
  if (lb && (n = byIds(lb))) return n;
  if (el.labels && el.labels.length && (n = clean(Array.from(el.labels).map(l => l.innerText).join(' ')))) return n;
  if (el.tagName === 'INPUT' || el.tagName === 'TEXTAREA') {
    const t = (el.type || '').toLowerCase();
    if (['button','submit','reset'].includes(t)) return clean(el.value);
    if ((n = clean(el.getAttribute('placeholder')))) return n;
    return clean(el.getAttribute('title') || el.getAttribute('name'));
  }
  if (el.tagName === 'SELECT') return clean(el.getAttribute('title') || el.getAttribute('name'));
  if (el.tagName === 'IMG') return clean(el.getAttribute('alt'));
  if ((n = clean(el.innerText))) return n;
  return clean(el.getAttribute('title'));
}
function visible(el) {
  if (el.getAttribute('aria-hidden') === 'true') return false;
  if (el.checkVisibility) return el.checkVisibility({visibilityProperty: true});
  const st = getComputedStyle(el);
  return st.display !== 'none' && st.visibility !== 'hidden' && el.getClientRects().length > 0;
}
function refFor(el) {
  let r = refOf.get(el);
  if (!r) {
    r = 'e' + (window.__quenloRefSeq++);
    refOf.set(el, r);
  }
  refs.set(r, new WeakRef(el));
  return r;
}
const lines = [];
let cutLines = 0, refCount = 0;
function emit(depth, s) {
  if (lines.length >= MAX_LINES) { cutLines++; return; }
  lines.push('  '.repeat(depth) + '- ' + s);
}
function line(el, role, depth) {
  const name = nameOf(el, role);
  let s = role + ' ' + q(name) + ' [ref=' + refFor(el) + ']';
  refCount++;
  const tag = el.tagName;
  if (tag === 'INPUT' || tag === 'TEXTAREA') {
    const t = (el.type || '').toLowerCase();
    if (!['button','submit','reset','image','file','checkbox','radio'].includes(t))
      s += ' value=' + q(t === 'password' ? (el.value ? '********' : '') : el.value || '');
  } else if (tag === 'SELECT') {
    const o = el.selectedOptions && el.selectedOptions[0];
    s += ' value=' + q(o ? clean(o.textContent) : '');
  } else if (LEAF.has(role)) {
    const text = clean(el.innerText);
    if (text && text !== name) s += ' text=' + q(text);
  }
  const a = k => el.getAttribute(k);
  if (el.disabled || a('aria-disabled') === 'true') s += ' [disabled]';
  if (el.checked === true || a('aria-checked') === 'true') s += ' [checked]';
  if (a('aria-selected') === 'true' || (tag === 'OPTION' && el.selected)) s += ' [selected]';
  if (a('aria-expanded') === 'true') s += ' [expanded]';
  if (a('aria-haspopup') && a('aria-haspopup') !== 'false') s += ' [haspopup]';
  if (role === 'heading') { const m = /^H(\d)$/.exec(tag); const lv = a('aria-level') || (m && m[1]); if (lv) s += ' [level=' + lv + ']'; }
  emit(depth, s);
}
function walk(node, depth) {
  for (const child of node.childNodes) {
    if (child.nodeType === 3) {
      const t = clean(child.textContent);
      if (t) emit(depth, 'text ' + q(t));
      continue;
    }
    if (child.nodeType !== 1) continue;
    const el = child;
    if (SKIP.has(el.tagName) || el.id === 'quenlo-interaction-lock') continue;
    if (el.tagName === 'svg' || el.tagName === 'SVG') {
      const n = clean(el.getAttribute('aria-label'));
      if (n && visible(el)) emit(depth, 'img ' + q(n));
      continue;
    }
    if (!visible(el)) {
      // display:contents and zero-size wrappers still hold visible children.
      const st = getComputedStyle(el);
      if (st.display === 'none' || el.getAttribute('aria-hidden') === 'true') continue;
      if (st.display !== 'contents' && st.visibility !== 'hidden') continue;
    }
    const role = roleOf(el);
    if (role && (LEAF.has(role) || CONTAINER.has(role))) {
      line(el, role, depth);
      if (!LEAF.has(role) || role === 'listbox') walk(el.shadowRoot || el, depth + 1);
    } else {
      walk(el.shadowRoot || el, depth);
    }
  }
}
if (document.body) walk(document.body, 0);
if (cutLines) lines.push('- text "(' + cutLines + ' more lines not shown)"');
return {text: lines.join('\n'), seq: window.__quenloRefSeq, refs: refCount};
)JS";

// Gives null when this document has had no snapshot, when the ref is unknown to it, and when the
// element was collected or taken out of the page. A stale ref thus ends in an error message
// instead of a click on something else.
const char* kRefElementScript = R"JS(
const m = window.__quenloRefs;
const w = m && m.get(arguments[0]);
const el = w && w.deref();
return el && el.isConnected ? el : null;
)JS";

// Runs `arguments[0]` (JS text of an expression or function body, already
// wrapped by the caller) and races it against a timer; result as text.
std::string eval_wrapper(const std::string& body) {
  // The body runs inside an async function, so it may use await, and whatever it throws comes back
  // as ok=false instead of a script error. The newline after the body keeps a trailing // comment
  // from swallowing the closing brace. Results become text: null and undefined give "", strings
  // stay as they are, and an object such as {a: 1} gives {"a":1}. The timer ends the wait, not the
  // work already started in the page.
  return "const __ms = arguments[0];\n"
         "const __run = async () => {\n" +
         body +
         "\n};\n"
         "const __text = v => v === undefined || v === null ? '' : typeof v === 'string' ? v :"
         " (() => { try { const j = JSON.stringify(v); return j === undefined ? String(v) : j; }"
         " catch (e) { return String(v); } })();\n"
         "return Promise.race([__run(), new Promise((_, rej) => setTimeout(() => rej(new Error("
         "'eval did not finish within ' + __ms / 1000 + ' s')), __ms))])\n"
         "  .then(v => ({ok: true, out: __text(v)}),\n"
         "        e => ({ok: false, out: String(e && e.message ? e.message : e)}));";
}

// "output" is present here as well, so a caller can read it without testing first; the "error" key
// is what marks a failure.
json error_map(const std::string& msg) { return {{"error", msg}, {"output", ""}}; }

}  // namespace

json Snapshot::to_json() const { return {{"url", url}, {"title", title}, {"text", text}, {"refs", refs}}; }

// With a manager the driver is looked up on each call, so a session reopened by initialize() is
// picked up. With a bare driver that one object is used throughout. Either is only borrowed and
// must outlive this object.
AgentBrowser::AgentBrowser(BrowserManager& manager) : manager_(&manager) {}
AgentBrowser::AgentBrowser(WebDriver& driver) : driver_(&driver) {}

WebDriver& AgentBrowser::driver() {
  WebDriver* d = manager_ ? manager_->driver() : driver_;
  if (!d) throw InvalidSessionError("invalid session id", "the browser is not initialised");
  return *d;
}

Snapshot AgentBrowser::snapshot() {
  WebDriver& d = driver();
  Snapshot s;
  s.url = d.current_url();
  s.title = d.title();
  // The number passed in counts only in a document that has no refs yet; elsewhere the page's own
  // counter goes on, and an element keeps the ref it had. If the last snapshot ended with seq 41,
  // a new page begins at e41, and an old e7 finds nothing there.
  const json r = d.execute_script(kSnapshotScript, json::array({next_ref_}));
  std::string body = r.value("text", "");
  // The larger number wins, because a document restored from the browser's history may still hold
  // its own lower counter.
  next_ref_ = std::max(next_ref_, r.value("seq", next_ref_));
  // Counts the elements given a ref, including those whose lines fell past the script's line limit
  // and are missing from the text.
  s.refs = r.value("refs", 0);
  // The two header lines do not start with "- ", so parse_snapshot_line() passes over them.
  s.text = "Page: " + s.title + "\nURL: " + s.url + (body.empty() ? "" : "\n" + body);
  return s;
}

// Success is an object with "output"; failure comes from error_map(). WebDriver errors are turned
// into such an object, while exceptions of other kinds pass through. The timeout is in seconds and
// bounds eval only, not click.
json AgentBrowser::run(const std::vector<std::string>& command, double timeout) {
  if (command.size() != 2) return error_map("expected a command and one operand, like [\"click\", \"e3\"]");
  const std::string& verb = command[0];
  const std::string& operand = command[1];
  try {
    WebDriver& d = driver();
    if (verb == "click") {
      const json found = d.execute_script(kRefElementScript, json::array({operand}));
      auto el = d.element_from_json(found);
      if (!el) return error_map("No element with ref " + operand + " on the current page (take a new snapshot)");
      el->click();
      return {{"output", "clicked " + operand}};
    }
    if (verb == "eval") {
      // Seconds become whole milliseconds, at least one: 2.5 gives 2500, and 0.0004 would be cut
      // to 0 but gives 1.
      const long ms = std::max(1L, static_cast<long>(timeout * 1000));
      json r;
      try {
        // The text is about to stand inside parentheses, where a closing semicolon is a syntax
        // error: "document.title; " is cut to "document.title".
        std::string expr = operand;
        while (!expr.empty() && (std::isspace(static_cast<unsigned char>(expr.back())) || expr.back() == ';'))
          expr.pop_back();
        // The expression form comes first so that a plain value needs no return. Text made of
        // statements, like "const a = 1; return a", does not parse this way and falls to the
        // function body form below, where it has to return its result itself.
        r = d.execute_script(eval_wrapper("return (\n" + expr + "\n);"), json::array({ms}));
      } catch (const JavascriptError&) {
        // Errors of the running script come back inside the result, so this
        // is a parse error: not an expression. Run it as a function body.
        r = d.execute_script(eval_wrapper(operand), json::array({ms}));
      }
      if (!r.is_object()) return error_map("eval gave no result");
      // ok is false for a thrown error, a rejected promise and a timer that ran out; the message
      // is then in "out".
      if (!r.value("ok", false)) return error_map(r.value("out", std::string("eval failed")));
      return {{"output", r.value("out", "")}};
    }
    return error_map("Unknown command: " + verb + " (expected click or eval)");
  } catch (const WebDriverError& e) {
    return error_map(e.what());
  }
}

// Catches more than run() does, because creating directories and writing the file can fail as well
// as the browser.
json AgentBrowser::screenshot(const std::string& path) {
  try {
    // Owner-only, and a link at `path` is replaced, never written through.
    const std::string png = driver().screenshot_png();
    const std::filesystem::path target(path);
    // A bare file name has no parent, and an empty path is nothing that could be created.
    if (target.has_parent_path()) std::filesystem::create_directories(target.parent_path());
    config::write_private_text(target, png);
    return {{"output", path}};
  } catch (const std::exception& e) {
    return error_map(e.what());
  }
}

// The results travel through the coroutine frame: the worker writes them
// while this frame waits, and the frame outlives the blocking call.
async::awaitable<json> AgentBrowser::run_agent_browser(std::vector<std::string> command, double timeout) {
  // command is taken by value so that it lives in this frame too; a reference to a caller's
  // temporary could dangle by the time the worker reads it.
  json out;
  co_await async::run_blocking([&] { out = run(command, timeout); });
  co_return out;
}

async::awaitable<Snapshot> AgentBrowser::take_snapshot() {
  Snapshot out;
  co_await async::run_blocking([&] { out = snapshot(); });
  co_return out;
}

async::awaitable<json> AgentBrowser::capture_screenshot(std::string path) {
  json out;
  co_await async::run_blocking([&] { out = screenshot(path); });
  co_return out;
}

std::string snapshot_text(const Snapshot& snapshot) { return snapshot.text; }

// Accepts a bare string, an object with "text", or either of these wrapped under "snapshot", which
// is followed first: {"snapshot": {"text": "a"}} gives "a". Anything else gives an empty string.
std::string snapshot_text(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (!value.is_object()) return "";
  if (value.contains("snapshot")) return snapshot_text(value["snapshot"]);
  if (value.contains("text") && value["text"].is_string()) return value["text"].get<std::string>();
  return "";
}

namespace {

// These are the script's LEAF roles without img: an image gets a ref but ranks as not interactive
// in find_ref_by_text(). A role added to the script's set has to be considered here as well.
const std::set<std::string>& interactive_roles() {
  static const std::set<std::string> r = {"button", "link", "textbox", "searchbox", "checkbox", "radio",
                                          "combobox", "option", "menuitem", "menuitemcheckbox",
                                          "menuitemradio", "tab", "switch", "slider", "spinbutton",
                                          "treeitem"};
  return r;
}

// Reads a quoted string at `s[pos]` (which must be '"'); returns the
// unescaped text and moves `pos` past the closing quote.
std::optional<std::string> read_quoted(const std::string& s, size_t& pos) {
  if (pos >= s.size() || s[pos] != '"') return std::nullopt;
  std::string out;
  for (size_t i = pos + 1; i < s.size(); ++i) {
    // The character after a backslash is taken as it stands, which undoes the script's escaping of
    // quotes and backslashes. An escaped quote therefore does not end the string.
    if (s[i] == '\\' && i + 1 < s.size()) {
      out += s[++i];
    } else if (s[i] == '"') {
      pos = i + 1;
      return out;
    } else {
      out += s[i];
    }
  }
  // No closing quote was found; pos has not moved.
  return std::nullopt;
}

}  // namespace

// The line '  - button "Save" [ref=e3] [disabled]' gives indent 2, role button, name Save, ref e3
// and rest ' [disabled]'. A result without a ref is still valid, so callers have to test ref
// before using it.
std::optional<SnapshotLine> parse_snapshot_line(const std::string& ln) {
  SnapshotLine l;
  l.indent = ln.find_first_not_of(' ');
  // Blank lines and lines without the "- " marker are no outline entries.
  if (l.indent == std::string::npos || ln.compare(l.indent, 2, "- ") != 0) return std::nullopt;
  size_t pos = l.indent + 2;
  const size_t sp = ln.find(' ', pos);
  if (sp == std::string::npos) return std::nullopt;
  l.role = ln.substr(pos, sp - pos);
  pos = sp + 1;
  auto name = read_quoted(ln, pos);
  if (!name) return std::nullopt;
  l.name = *name;
  static const std::string tag = " [ref=";
  if (ln.compare(pos, tag.size(), tag) != 0) {
    l.rest = ln.substr(pos);
    return l;  // no ref (text lines)
  }
  pos += tag.size();
  const size_t close = ln.find(']', pos);
  if (close == std::string::npos) return std::nullopt;
  l.ref = ln.substr(pos, close - pos);
  // The rest keeps its leading space, which shown_text() relies on when it searches for ' text="'.
  l.rest = ln.substr(close + 1);
  return l;
}

// The script writes this part when a leaf's inner text differs from its name, as with an
// aria-label. A rest of ' text="Save all" [disabled]' gives "Save all"; a missing or unclosed part
// gives an empty string.
std::string shown_text(const std::string& rest) {
  const auto at = rest.find(" text=\"");
  if (at == std::string::npos) return "";
  // Six characters on, past the space, the word and the equals sign, stands the opening quote that
  // read_quoted() expects.
  size_t pos = at + 6;
  return read_quoted(rest, pos).value_or("");
}

// Scores the matching lines and returns the ref with the lowest rank, or nullopt when none
// matches. Comparison is case-sensitive and looks at both the name and the shown text, trimmed.
std::optional<std::string> find_ref_by_text(const std::string& text, const std::string& label) {
  const std::string want = trim(label);
  // An empty label would be found inside every name, so it has to match nothing.
  if (want.empty()) return std::nullopt;
  std::optional<std::pair<int, std::string>> best;  // (rank, ref)
  // Holds the ancestors of the line being read. Entries indented as far as that line or further
  // are dropped first, so what remains encloses it.
  std::vector<std::pair<size_t, bool>> stack;       // (indent, opens an overlay)
  std::istringstream in(text);
  std::string ln;
  while (std::getline(in, ln)) {
    auto l = parse_snapshot_line(ln);
    if (!l) continue;
    while (!stack.empty() && stack.back().first >= l->indent) stack.pop_back();
    // Worked out before the line itself is pushed: a dialog does not count as being inside itself,
    // but its children do.
    const bool in_overlay = std::any_of(stack.begin(), stack.end(), [](const auto& p) { return p.second; });
    const std::string& role = l->role;
    // Pushed before the filters below, since a container that does not match the label may still
    // enclose lines that do.
    stack.emplace_back(l->indent, role == "dialog" || role == "alertdialog" || role == "menu" || role == "listbox");
    if (l->ref.empty()) continue;
    const std::string name = trim(l->name);
    const std::string shown = trim(shown_text(l->rest));
    const bool interactive = interactive_roles().count(role) > 0;
    // A lower tier is better: exact on an interactive element, exact on another element, then
    // partial on an interactive one. Partial matches on other roles are dropped, because a
    // container's name can be all the text inside it.
    int tier;
    if (interactive && (name == want || shown == want))
      tier = 0;
    else if (name == want || shown == want)
      tier = 1;
    else if (interactive && (name.find(want) != std::string::npos || shown.find(want) != std::string::npos))
      tier = 2;
    else
      continue;
    const bool disabled = l->rest.find("[disabled]") != std::string::npos;
    // The tier outweighs the rest, which adds at most 3. An exact interactive match that is
    // disabled and outside an overlay gets 0 + 2 + 1 = 3 and still beats an enabled partial match
    // inside a dialog, 8 + 0 + 0 = 8.
    const int rank = tier * 4 + (in_overlay ? 0 : 2) + (disabled ? 1 : 0);
    // The strict comparison lets the first line in page order win a tie.
    if (!best || rank < best->first) best.emplace(rank, l->ref);
  }
  if (!best) return std::nullopt;
  return best->second;
}

}  // namespace quenlo::browser
