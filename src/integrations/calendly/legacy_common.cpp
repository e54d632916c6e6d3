/*
 * Drives the Calendly admin users page and keeps the records of each run made there. Page actions
 * go out as click or eval commands, and their effect is read back by polling text snapshots, which
 * are parsed into indented lines whose nesting tells rows, cells and overlays apart. A run is
 * built as a FlowRun, which creates its artifact folder at once; run_flow then opens the page if
 * needed, awaits the steps and closes the run. Steps share that FlowRun and must set its final
 * status before they end, because close() copies it into the log line. By convention a null JSON
 * result means "go on", and anything else is the result the run ends with.
 */
#include "integrations/calendly/legacy_common.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <sstream>
#include <system_error>

#include "common/config.h"
#include "common/files.h"
#include "common/text.h"
#include "common/timefmt.h"
#include "integrations/calendly/workflows_internal.h"

namespace quenlo::calendly::legacy {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Both values are seconds. The time-out is passed with click and eval commands; snapshots are
// taken without it, so a polling loop can overrun its deadline by the length of one snapshot.
constexpr double kCommandTimeout = 15;
constexpr double kPoll = 0.25;

// A JSON string literal safe to splice into a script: quotes, backslashes,
// control characters and everything outside ASCII are escaped.
std::string js_string(const std::string& s) {
  // The replace handler turns invalid UTF-8 into U+FFFD; the library's default handler would throw
  // on such input.
  return ordered_json(s).dump(-1, ' ', true, ordered_json::error_handler_t::replace);
}

// Sets the value through the prototype's own setter, because page frameworks may shadow `value` on
// the element and miss a plain assignment. The bubbling input and change events then let the
// page's listeners filter the table. The script's result is "typed" or "no_search_box", and
// set_search_text compares against the first of these.
std::string set_search_script(const std::string& text) {
  return "(() => {"
         "  const box = document.querySelector(\"input[type='search'], input[placeholder*='Search'],"
         " input[aria-label*='Search']\");"
         "  if (!box) return 'no_search_box';"
         "  const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;"
         "  box.focus();"
         "  setter.call(box, " +
         js_string(text) +
         ");"
         "  box.dispatchEvent(new Event('input', {bubbles: true}));"
         "  box.dispatchEvent(new Event('change', {bubbles: true}));"
         "  return 'typed';"
         "})()";
}

// ---- snapshot lines ---------------------------------------------------------

using Line = browser::SnapshotLine;
using browser::shown_text;

// Lines the parser does not recognise are dropped, so indexes used by the helpers below count
// parsed lines, not lines of the snapshot text.
std::vector<Line> parse_lines(const std::string& text) {
  std::vector<Line> out;
  std::istringstream in(text);
  std::string ln;
  while (std::getline(in, ln)) {
    auto l = browser::parse_snapshot_line(ln);
    if (l) out.push_back(std::move(*l));
  }
  return out;
}

bool has_flag(const Line& l, const char* flag) { return l.rest.find(flag) != std::string::npos; }

// Index one past the last descendant of lines[i].
size_t subtree_end(const std::vector<Line>& lines, size_t i) {
  // With indents 0, 2, 4, 2, 0 and i = 1, the scan passes the 4, stops at the second 2 and gives
  // 3. A line with no descendants gives i + 1, an empty range.
  size_t j = i + 1;
  while (j < lines.size() && lines[j].indent > lines[i].indent) ++j;
  return j;
}

// These roles decide what find_overlay_ref may match: an element with none of them among its
// ancestors is ignored.
bool is_overlay(const std::string& role) {
  return role == "dialog" || role == "alertdialog" || role == "menu" || role == "listbox";
}

// The texts of a row's cells: its descendants' names and shown texts.
std::vector<std::string> cell_texts(const std::vector<Line>& lines, size_t row) {
  std::vector<std::string> out;
  for (size_t j = row + 1; j < subtree_end(lines, row); ++j) {
    // The name is added even when empty, so the list is empty only for a row without any parsed
    // descendant. matching_rows relies on this to choose its fallback.
    out.push_back(trim(lines[j].name));
    const std::string shown = trim(shown_text(lines[j].rest));
    if (!shown.empty()) out.push_back(shown);
  }
  return out;
}

std::vector<size_t> matching_rows(const std::vector<Line>& lines, const std::string& email) {
  std::vector<size_t> out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].role != "row") continue;
    const auto cells = cell_texts(lines, i);
    // The row's own name is its cells joined (and may be cut short), so the
    // cells decide; a row without cells falls back to its name.
    bool hit = cells.empty() ? _email_in_text(lines[i].name, email) : false;
    for (const auto& c : cells) hit = hit || _email_in_text(c, email);
    if (hit) out.push_back(i);
  }
  return out;
}

// Prefers the first button marked as opening a popup, wherever it stands in the row, and otherwise
// takes the first button with a ref. Buttons without a ref are passed over since they cannot be
// clicked.
std::optional<std::string> row_menu_ref(const std::vector<Line>& lines, size_t row) {
  std::optional<std::string> any_button;
  for (size_t j = row + 1; j < subtree_end(lines, row); ++j) {
    const Line& l = lines[j];
    if (l.ref.empty() || l.role != "button") continue;
    if (has_flag(l, "[haspopup]")) return l.ref;
    if (!any_button) any_button = l.ref;
  }
  return any_button;
}

// Compares the whole role, so a "rowgroup" line does not count as a "row".
bool has_role_line(const std::string& text, const std::string& role) {
  for (const auto& l : parse_lines(text))
    if (l.role == role) return true;
  return false;
}

// Rows with an address: a users table's data rows (the header has none).
std::vector<std::string> address_rows(const std::string& text) {
  std::vector<std::string> out;
  const auto lines = parse_lines(text);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].role != "row") continue;
    // Joins the row's name and cells, lower-cased, so that search_for_user can look for the
    // lower-cased query anywhere in the row.
    std::string all = lines[i].name;
    for (const auto& c : cell_texts(lines, i)) all += " " + c;
    if (all.find('@') != std::string::npos) out.push_back(ascii_lower(all));
  }
  return out;
}

bool is_url_of_sign_in(const std::string& url) {
  // The query and fragment are cut off first, so "/users?next=login" is judged as "/users" and is
  // not taken for a sign-in page. Without "?" or "#" the search gives npos and the whole URL is
  // kept.
  std::string where = ascii_lower(url.substr(0, url.find_first_of("?#")));
  for (const char* marker : {"signin", "sign_in", "sign-in", "login", "auth.calendly.com"})
    if (where.find(marker) != std::string::npos) return true;
  return false;
}

}  // namespace

// ---- the page ---------------------------------------------------------------

CalendlyAdminPage::CalendlyAdminPage(browser::WebDriver& driver, std::string users_url, const Clock& clock)
    : driver_(driver), agent_(driver), users_url_(std::move(users_url)), clock_(clock) {}

async::awaitable<void> CalendlyAdminPage::pause(double seconds) {
  const Clock* clock = &clock_;
  auto job = [clock, seconds] { clock->sleep(Seconds(seconds)); };
  co_await async::run_blocking(std::move(job));
}

async::awaitable<void> CalendlyAdminPage::navigate(std::string url) {
  // The job refers to `url` in this coroutine's own frame, which is why the parameter is taken by
  // value: a reference parameter could outlive a caller's temporary.
  auto job = [this, &url] { driver_.get(url); };
  co_await async::run_blocking(std::move(job));
}

async::awaitable<ordered_json> CalendlyAdminPage::ensure_calendly_authenticated() {
  co_await navigate(users_url_);
  bool sign_in = false;
  auto job = [this, &sign_in] {
    // Either sign is enough: a sign-in URL, or a password field on a page whose URL gives nothing
    // away. The element lookup runs only when the URL does not match. The flag is read only after
    // the blocking job has been awaited.
    sign_in = is_url_of_sign_in(driver_.current_url()) ||
              !driver_.find_elements(browser::By::CSS_SELECTOR, "input[type='password']").empty();
  };
  co_await async::run_blocking(std::move(job));
  if (!sign_in) co_return ordered_json(nullptr);
  ordered_json failure = ordered_json::object();
  failure["status"] = "error";
  failure["error"] = "Not signed in to Calendly: the browser shows the sign-in page. Run 'quenlo-agent login' first.";
  co_return failure;
}

async::awaitable<ordered_json> CalendlyAdminPage::wait_for_users_table() {
  // The deadline is tested after each snapshot, so the page is looked at once even if time has
  // already run out. With 0.25 s between looks, 30 s allows about 120 of them at most, fewer as
  // snapshots take time.
  const auto deadline = clock_.now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(Seconds(30));
  for (;;) {
    const browser::Snapshot snap = co_await agent_.take_snapshot();
    if (has_role_line(snap.text, "table") && has_role_line(snap.text, "row")) co_return ordered_json::object();
    if (clock_.now() >= deadline) break;
    co_await pause(kPoll);
  }
  ordered_json failure = ordered_json::object();
  failure["error"] = "Users table did not load";
  co_return failure;
}

async::awaitable<bool> CalendlyAdminPage::set_search_text(std::string text) {
  std::vector<std::string> command = {"eval", set_search_script(text)};
  const json r = co_await agent_.run_agent_browser(std::move(command), kCommandTimeout);
  // A result without "output", such as a failed command, reads as the empty text and so counts as
  // not typed.
  co_return r.value("output", "") == "typed";
}

async::awaitable<ordered_json> CalendlyAdminPage::search_for_user(std::string email) {
  const bool typed = co_await set_search_text(email);
  if (!typed) {
    ordered_json failure = ordered_json::object();
    failure["error"] = "Could not find the users search box";
    co_return failure;
  }
  // The results are in once every listed address row holds the query (the
  // table filters as the text arrives); after 10 s the page is taken as it is.
  const std::string query = ascii_lower(trim(email));
  const auto deadline = clock_.now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(Seconds(10));
  browser::Snapshot snap;
  for (;;) {
    snap = co_await agent_.take_snapshot();
    const auto rows = address_rows(snap.text);
    // This is a substring test, so a longer address that contains the query also counts as
    // settled; find_user_row makes the whole-address decision later. With no address rows, all_of
    // is true and the wait ends at once.
    const bool settled = std::all_of(rows.begin(), rows.end(),
                                     [&](const std::string& r) { return r.find(query) != std::string::npos; });
    if (settled || clock_.now() >= deadline) break;
    co_await pause(kPoll);
  }
  ordered_json out = ordered_json::object();
  // find_user_row reads the snapshot text back out of this map, so the two must agree on its
  // shape.
  out["snapshot"] = ordered_json(snap.to_json());
  co_return out;
}

async::awaitable<ordered_json> CalendlyAdminPage::find_user_row(std::string email, ordered_json search) {
  const auto rows = rows_with_email(browser::snapshot_text(json(search)), email);
  if (rows.empty()) co_return ordered_json(nullptr);
  if (rows.size() > 1) co_return ordered_json(false);
  co_return rows.front();
}

async::awaitable<bool> CalendlyAdminPage::open_kebab_menu(std::string email) {
  // Looks the row up again in a fresh snapshot instead of taking the ref found by find_user_row,
  // and clicks only if there is still exactly one match with a button.
  const browser::Snapshot snap = co_await agent_.take_snapshot();
  const auto rows = rows_with_email(snap.text, email);
  if (rows.size() != 1 || !rows.front()["menu_ref"].is_string()) co_return false;
  std::vector<std::string> command = {"click", rows.front()["menu_ref"].get<std::string>()};
  const json clicked = co_await agent_.run_agent_browser(std::move(command), kCommandTimeout);
  if (clicked.contains("error")) co_return false;
  const auto deadline = clock_.now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(Seconds(5));
  for (;;) {
    const browser::Snapshot now = co_await agent_.take_snapshot();
    // A click that reports no error is not enough; success means a "menu" line has appeared within
    // 5 s.
    if (has_role_line(now.text, "menu")) co_return true;
    if (clock_.now() >= deadline) co_return false;
    co_await pause(kPoll);
  }
}

// The typing result is dropped, so a missing search box does not turn a clean-up into a failure.
async::awaitable<void> CalendlyAdminPage::clear_search() { co_await set_search_text(""); }

// Does not check for a sign-in page: if one shows up, no table appears and the result is false
// after the 30 s wait.
async::awaitable<bool> CalendlyAdminPage::refresh_users_page() {
  co_await navigate(users_url_);
  const ordered_json table = co_await wait_for_users_table();
  co_return !truthy_entry(table, "error");
}

// ---- snapshot reading -------------------------------------------------------

std::vector<ordered_json> rows_with_email(const std::string& snapshot_text, const std::string& email) {
  const auto lines = parse_lines(snapshot_text);
  std::vector<ordered_json> out;
  for (size_t i : matching_rows(lines, email)) {
    ordered_json row = ordered_json::object();
    row["ref"] = lines[i].ref;
    row["text"] = lines[i].name;
    const auto menu = row_menu_ref(lines, i);
    row["menu_ref"] = menu ? ordered_json(*menu) : ordered_json(nullptr);
    out.push_back(std::move(row));
  }
  return out;
}

std::optional<std::string> find_overlay_ref(const std::string& snapshot_text, const std::string& label) {
  const std::string want = trim(label);
  if (want.empty()) return std::nullopt;
  const auto lines = parse_lines(snapshot_text);
  std::optional<std::pair<int, std::string>> best;
  // Holds the ancestors of the current line. Containers at the same or a deeper indent are popped
  // first: after lines at indents 0, 2 and 4, a new line at 2 leaves only the one at 0.
  std::vector<std::pair<size_t, std::string>> stack;  // (indent, role) of the open containers
  for (const Line& l : lines) {
    while (!stack.empty() && stack.back().first >= l.indent) stack.pop_back();
    bool in_dialog = false, in_overlay = false;
    for (const auto& [indent, role] : stack) {
      in_dialog = in_dialog || role == "dialog" || role == "alertdialog";
      in_overlay = in_overlay || is_overlay(role);
    }
    // Pushed after the overlay test, so a dialog is not inside itself and its own title cannot
    // match the label. Pushed before the skips below, so containers without a ref are still
    // tracked.
    stack.emplace_back(l.indent, l.role);
    if (l.ref.empty() || !in_overlay) continue;
    if (trim(l.name) != want && trim(shown_text(l.rest)) != want) continue;
    // Lower is better: 0 is enabled in a dialog, 1 disabled in a dialog, 2 enabled in a menu or
    // list box, 3 disabled there. The strict comparison below keeps the earlier element on a tie.
    const int rank = (in_dialog ? 0 : 2) + (has_flag(l, "[disabled]") ? 1 : 0);
    if (!best || rank < best->first) best.emplace(rank, l.ref);
  }
  if (!best) return std::nullopt;
  return best->second;
}

bool row_shows_role(const std::string& snapshot_text, const std::string& email, const std::string& role) {
  const auto lines = parse_lines(snapshot_text);
  const auto rows = matching_rows(lines, email);
  if (rows.size() != 1) return false;
  const auto cells = cell_texts(lines, rows.front());
  // Cells are trimmed but `role` is compared as given, so a caller's stray blank makes this false.
  // A row without cells is also false, since its name is not consulted.
  return std::find(cells.begin(), cells.end(), role) != cells.end();
}

// ---- artifacts and records --------------------------------------------------

std::string artifact_component(std::string_view raw) {
  constexpr size_t kMax = 100;
  constexpr size_t kTag = 9;  // "-" and eight hex digits
  if (raw.empty()) return "no-task";
  std::string name;
  for (char c : raw) {
    const unsigned char u = static_cast<unsigned char>(c);
    // The unsigned copy matters: where char is signed, UTF-8 bytes from 0x80 up would be negative,
    // fall below 0x20 and be replaced.
    name += (c == '/' || c == '\\' || u < 0x20 || u == 0x7f) ? '_' : c;
  }
  // Covers "." and "..", which would otherwise name the parent's own folder or the one above it;
  // ".." becomes "__".
  if (name.find_first_not_of('.') == std::string::npos) name.assign(name.size(), '_');
  if (name == raw && name.size() <= kMax) return name;
  // A changed or shortened name carries a tag of the original, so two task ids
  // that clean to the same text ("a/b", "a_b") never share a folder.
  if (name.size() > kMax - kTag) {
    // Leaves room for the tag: a 150-byte ASCII name is cut to 91 bytes, and 9 more make 100.
    // name[cut] is the first byte dropped; while it is a UTF-8 continuation byte, the cut moves
    // back to the start of that character.
    size_t cut = kMax - kTag;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name.resize(cut);
  }
  std::uint32_t h = 2166136261u;  // FNV-1a
  // Hashes the original text, not the cleaned name, since "a/b" and "a_b" are the same once
  // cleaned. The unsigned 32-bit arithmetic wraps by design.
  for (char c : raw) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
  char tag[kTag + 1];
  std::snprintf(tag, sizeof tag, "-%08x", static_cast<unsigned>(h));
  return name + tag;
}

namespace {

// `parent / name` as a real folder of ours, mode 0700.
fs::path private_subdir(const fs::path& parent, const std::string& name) {
  const fs::path dir = parent / name;
  // An existing entry is accepted here and judged by the checks that follow, so repeated runs can
  // reuse their folder.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    throw std::system_error(errno, std::generic_category(), "cannot create " + dir.string());
  struct stat st{};
  // lstat examines the name itself, so a symbolic link fails the folder test below; stat would
  // report on the link's target instead.
  if (::lstat(dir.c_str(), &st) != 0) throw std::system_error(errno, std::generic_category(), "cannot stat " + dir.string());
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    throw std::system_error(ENOTDIR, std::generic_category(), "not a folder of this user: " + dir.string());
  // Needed for a folder that already existed, whose mode mkdir leaves as it was. It comes after
  // the type and owner checks so that a refused entry is not changed.
  if (::chmod(dir.c_str(), 0700) != 0) throw std::system_error(errno, std::generic_category(), "cannot chmod " + dir.string());
  return dir;
}

}  // namespace

fs::path artifact_dir_for_task(const std::string& task_id, const std::string& email) {
  const fs::path root = config::cfg().ARTIFACTS_DIR;
  config::ensure_private_dir(root);
  const fs::path task_dir = private_subdir(root, artifact_component(task_id));
  // An empty address gets its own word here, because artifact_component would turn it into
  // "no-task". The same task and address lead to the same folder, so a later run replaces the
  // earlier audit.json.
  return private_subdir(task_dir, artifact_component(email.empty() ? std::string("no-email") : email));
}

fs::path AUDIT_LOG_PATH() { return config::cfg().LOGS_DIR / "calendly-snapshot-audit.jsonl"; }

std::string audit_document_text(const ordered_json& audit) {
  return audit.dump(2, ' ', true, ordered_json::error_handler_t::replace) + "\n";
}

void write_private_file(const fs::path& path, const std::string& text) { config::write_private_text(path, text); }

// Strings come back without quotes, and booleans and null as "True", "False" and "None"; numbers,
// arrays and objects are dumped as JSON.
std::string error_text(const ordered_json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  if (value.is_null()) return "None";
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// Flow code uses this to read mixed results: null and false both mean "nothing usable", while a
// non-empty map counts as present.
bool truthy(const ordered_json& v) {
  switch (v.type()) {
    case ordered_json::value_t::null: return false;
    case ordered_json::value_t::boolean: return v.get<bool>();
    case ordered_json::value_t::number_integer: return v.get<long long>() != 0;
    case ordered_json::value_t::number_unsigned: return v.get<unsigned long long>() != 0;
    case ordered_json::value_t::number_float: return v.get<double>() != 0;
    case ordered_json::value_t::string: return !v.get_ref<const std::string&>().empty();
    case ordered_json::value_t::array:
    case ordered_json::value_t::object: return !v.empty();
    default: return true;
  }
}

bool truthy_entry(const ordered_json& map, const char* key) {
  // The order of the tests matters: operator[] on a const map requires the key to exist.
  return map.is_object() && map.contains(key) && truthy(map[key]);
}

// ---- one flow run -----------------------------------------------------------

FlowRun::FlowRun(const Clock& clock, std::string action, std::string email, std::string task_id,
                 std::optional<std::string> target_role)
    : clock_(clock),
      action_(std::move(action)),
      email_(std::move(email)),
      task_id_(std::move(task_id)),
      target_role_(std::move(target_role)) {
  // Creates the folders on disk, so constructing a run can throw before any page action takes
  // place.
  artifact_dir = artifact_dir_for_task(task_id_, email_);
  audit_file = artifact_dir / "audit.json";
  before_screenshot = artifact_dir / "before.png";
  after_screenshot = artifact_dir / "after.png";
  // The map keeps insertion order, so the order of these assignments is the order of the keys in
  // audit.json.
  audit_["task_id"] = task_id_;
  audit_["email"] = email_;
  audit_["integration"] = "calendly";
  audit_["action"] = action_;
  if (target_role_) audit_["target_role"] = *target_role_;
  audit_["started_at"] = now();
  audit_["artifact_dir"] = artifact_dir.string();
  audit_["events"] = ordered_json::array();
}

std::string FlowRun::now() const { return iso_utc(clock_.wall_now()); }

void FlowRun::add_event(const std::string& message, const ordered_json& extra) {
  ordered_json event = ordered_json::object();
  event["ts"] = now();
  event["message"] = message;
  // Extra keys are merged last, so one called "ts" or "message" would overwrite the event's own.
  for (auto it = extra.begin(); it != extra.end(); ++it) event[it.key()] = it.value();
  audit_["events"].push_back(std::move(event));
}

// Only builds the map; callers set final_status themselves.
ordered_json FlowRun::failure(const ordered_json& error) const {
  ordered_json r = ordered_json::object();
  r["status"] = "error";
  r["error"] = error;
  r["email"] = email_;
  return r;
}

ordered_json FlowRun::not_found() const {
  ordered_json r = ordered_json::object();
  r["status"] = "skipped";
  r["reason"] = "User not found in Calendly";
  r["email"] = email_;
  r["timestamp"] = now();
  return r;
}

ordered_json FlowRun::artifacts() const {
  ordered_json a = ordered_json::object();
  a["audit_file"] = audit_file.string();
  a["before_screenshot"] = before_screenshot.string();
  a["after_screenshot"] = after_screenshot.string();
  return a;
}

void FlowRun::close() {
  audit_["ended_at"] = now();
  write_private_file(audit_file, audit_document_text(audit_));
  ordered_json line = ordered_json::object();
  line["task_id"] = task_id_;
  line["email"] = email_;
  line["integration"] = "calendly";
  line["action"] = action_;
  if (target_role_) line["target_role"] = *target_role_;
  // Reuses the time stored in the audit map, so audit.json and the log line carry the same end
  // time.
  line["ended_at"] = audit_["ended_at"];
  // A run that throws before any step sets a status is logged with the initial "unknown".
  line["status"] = final_status;
  line["artifact_dir"] = artifact_dir.string();
  line["audit_file"] = audit_file.string();
  const fs::path log = AUDIT_LOG_PATH();
  config::ensure_private_dir(log.parent_path());
  append_jsonl(log, line);
}

async::awaitable<ordered_json> fail_with(CalendlyAdminPage& page, FlowRun& run, std::string event,
                                         std::string error, ordered_json extra) {
  // The search is reset before the event is added, so the event's time includes the reset.
  co_await page.clear_search();
  run.add_event(event, extra);
  run.final_status = "error";
  co_return run.failure(error);
}

async::awaitable<ordered_json> browser_command(CalendlyAdminPage& page, std::string verb, std::string operand) {
  std::vector<std::string> command = {std::move(verb), std::move(operand)};
  const json r = co_await page.agent().run_agent_browser(std::move(command), kCommandTimeout);
  co_return ordered_json(r);
}

ordered_json error_extra(const ordered_json& result) {
  ordered_json extra = ordered_json::object();
  // `result` must have an "error" key, as const access does not create one; callers in this code
  // test it with truthy_entry first.
  extra["error"] = result["error"];
  return extra;
}

async::awaitable<ordered_json> click_or_fail(CalendlyAdminPage& page, FlowRun& run, std::string ref,
                                             std::string event, std::string what) {
  const ordered_json r = co_await browser_command(page, "click", std::move(ref));
  if (truthy_entry(r, "error")) {
    // The text is built from `what` and the command's error, giving for instance "Click failed:
    // timeout", while the event keeps the raw error value.
    std::string error = what + ": " + error_text(r["error"]);
    co_return co_await fail_with(page, run, std::move(event), std::move(error), error_extra(r));
  }
  co_return ordered_json(nullptr);
}

async::awaitable<ordered_json> open_user_menu(CalendlyAdminPage& page, FlowRun& run, std::string email) {
  const ordered_json search = co_await page.search_for_user(email);
  // There is no search to reset on this path, as the error means the search box was not found.
  if (truthy_entry(search, "error")) {
    run.add_event("search_failed", error_extra(search));
    run.final_status = "error";
    co_return run.failure(search["error"]);
  }
  run.add_event("search_completed");

  const ordered_json row = co_await page.find_user_row(email, search);
  // find_user_row gives null for no match and false for several; both are falsy, so an ambiguous
  // address is also skipped and nobody's menu is opened.
  if (!truthy(row)) {
    co_await page.clear_search();
    run.add_event("user_not_found");
    run.final_status = "skipped";
    co_return run.not_found();
  }

  // Taken before the menu opens, so the picture shows the row uncovered and unchanged.
  co_await page.agent().capture_screenshot(run.before_screenshot.string());
  run.add_event("before_screenshot_captured");

  const bool menu_open = co_await page.open_kebab_menu(email);
  if (!menu_open) co_return co_await fail_with(page, run, "open_menu_failed", "Could not open user actions menu");
  run.add_event("menu_opened");
  co_await page.pause(1);
  co_return ordered_json(nullptr);
}

async::awaitable<ordered_json> run_flow(CalendlyAdminPage& page, FlowRun& run, bool page_ready,
                                        async::awaitable<ordered_json> steps) {
  if (!page_ready) {
    ordered_json early = co_await open_users_page(page, run);
    // Returns before `steps` is awaited and before close(), so an early result leaves no
    // audit.json or log line.
    if (!early.is_null()) co_return early;
  }
  ordered_json result;
  std::exception_ptr error;
  try {
    result = co_await std::move(steps);
  } catch (...) {
    // Holding the exception lets one close() call serve both outcomes, with the rethrow after the
    // records are written.
    error = std::current_exception();
  }
  run.close();
  if (error) std::rethrow_exception(error);
  co_return result;
}

async::awaitable<ordered_json> open_users_page(CalendlyAdminPage& page, FlowRun& run) {
  ordered_json auth = co_await page.ensure_calendly_authenticated();
  if (truthy(auth)) {
    ordered_json extra = ordered_json::object();
    // The sign-in map may lack an "error" entry; the event then records null.
    extra["error"] = auth.is_object() && auth.contains("error") ? auth["error"] : ordered_json(nullptr);
    run.add_event("authentication_failed", extra);
    run.final_status = "error";
    co_return with_email(std::move(auth), run.email());
  }
  const ordered_json table = co_await page.wait_for_users_table();
  if (truthy_entry(table, "error")) {
    run.add_event("users_table_load_failed", error_extra(table));
    run.final_status = "error";
    co_return run.failure(table["error"]);
  }
  co_return ordered_json(nullptr);
}

std::string lowered_output(const ordered_json& result) {
  if (!result.is_object() || !result.contains("output")) return "";
  // Goes through error_text, so a JSON true and the text "True" both come out as "true".
  return ascii_lower(error_text(result["output"]));
}

ordered_json with_email(ordered_json map, const std::string& email) {
  map["email"] = email;
  return map;
}

}  // namespace quenlo::calendly::legacy
