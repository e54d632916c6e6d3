// Setup's choice of apps: the checkbox list in a terminal, else a typed
// selection of keys or display names.
#include <cctype>
#include <set>

#include "common/line_input.h"
#include "common/report.h"
#include "common/text.h"
#include "sync_tool/commands/checkbox.h"
#include "sync_tool/commands/commands.h"
#include "sync_tool/core/exit.h"
#include "sync_tool/core/registry.h"

namespace quenlo::sync_tool {

namespace {

std::string joined(const std::vector<std::string>& items, const std::string& sep) {
  std::string out;
  for (const auto& i : items) {
    if (!out.empty()) out += sep;
    out += i;
  }
  return out;
}

std::string display_labels(const std::vector<std::string>& keys) {
  std::vector<std::string> names;
  for (const auto& k : keys) names.push_back(display_name(k));
  return joined(names, ", ");
}

// Built once, on the first call, and shared by reference afterwards. It holds no "qmark" entry, so
// the widget prints that text unstyled.
const CheckboxStyle& checkbox_style() {
  static const CheckboxStyle style = {
      {"selected", ""},          {"pointer", "fg:#00ff00 bold"},  {"highlighted", ""},
      {"checkbox", "fg:#00ff00"}, {"checkbox-selected", "fg:#00ff00"}, {"checkbox-checked", "fg:#00ff00"},
  };
  return style;
}

// The checkbox dialogue: the chosen keys, or nullopt when the widget cannot
// run here. A cancel ends the command.
std::optional<std::vector<std::string>> ask_with_checkbox(const std::vector<std::string>& all_apps) {
  std::vector<CheckboxChoice> choices;
  // The title shows both the display name and the key, but only the key comes back in the answer.
  // The false leaves each box unchecked at the start.
  for (const auto& key : all_apps) choices.push_back({display_name(key) + " (" + key + ")", key, false});
  for (;;) {
    std::optional<std::vector<std::string>> answer;
    try {
      answer = ask_checkbox("Choose apps to set up", choices, "quenlo-sync", checkbox_style());
    } catch (const CheckboxUnavailable&) {
      // Also reached when the widget fails halfway, for example on a read error, so the caller can
      // still go on with typed input.
      return std::nullopt;
    }
    if (!answer) {
      report::line("\nSetup cancelled.");
      throw CommandExit{1};
    }
    // Confirming with nothing checked gives an empty list, not a cancel, so the question is asked
    // again. choices is unchanged, so the new round starts with the boxes clear.
    if (!answer->empty()) {
      report::line("Selected apps: " + display_labels(*answer));
      return answer;
    }
    report::line("Please select at least one app.");
  }
}

}  // namespace

std::optional<std::vector<std::string>> _parse_setup_app_selection(const std::string& raw_value) {
  const std::vector<std::string> all_apps = registry_keys();
  const std::string normalized = trim(raw_value);
  // "all" counts only as the whole answer; next to other items it is handled as an ordinary token.
  if (ascii_lower(normalized) == "all") return all_apps;
  if (normalized.empty()) return std::vector<std::string>{};

  // Runs of commas and white space separate the items.
  std::vector<std::string> tokens;
  std::string piece;
  // The added comma closes the last piece, so no extra step is needed after the loop: "ChatGPT,
  // linear" gives chatgpt and linear. The blank after the first comma finds piece empty and adds
  // no token.
  for (char c : normalized + ",") {
    if (c == ',' || std::isspace(static_cast<unsigned char>(c))) {
      if (!piece.empty()) tokens.push_back(ascii_lower(piece));
      piece.clear();
    } else {
      piece += c;
    }
  }
  // Input made of separators only, such as ", ,", gets past the empty check above but yields no
  // token.
  if (tokens.empty()) return std::vector<std::string>{};

  // A set, so an app named twice, or once by key and once by display name, is chosen once.
  std::set<std::string> canonical;
  for (const auto& token : tokens) {
    std::string candidate = token;
    for (const auto& key : all_apps)
      if (ascii_lower(display_name(key)) == token) candidate = key;
    // One unknown item rejects the whole selection, so a typing error does not silently drop an
    // app from it.
    if (find_sync_app(candidate) == nullptr) return std::nullopt;
    canonical.insert(candidate);
  }
  std::vector<std::string> out;
  for (const auto& key : all_apps)
    if (canonical.count(key)) out.push_back(key);
  return out;
}

std::vector<std::string> _prompt_setup_apps() {
  const std::vector<std::string> all_apps = registry_keys();
  report::line("\nAvailable apps:");
  for (const auto& key : all_apps) report::line("  - " + key + " (" + display_name(key) + ")");
  report::line("\nSelect apps with arrow keys + space (nothing is pre-selected), then press Enter.");
  report::line("(You can still type values if interactive checkbox is unavailable.)");

  if (auto chosen = ask_with_checkbox(all_apps)) return *chosen;

  report::line("\nFallback selection mode:");
  report::line("  Enter comma/space separated apps, or type 'all' for every app.");
  report::line("  Examples: chatgpt linear  |  calendly,linear  |  all");
  for (;;) {
    // Both nullopt (an unknown item) and an empty list lead to another prompt. The loop does not
    // spin at end of input, because read_line then throws EndOfInput.
    const auto parsed = _parse_setup_app_selection(read_line("  Apps: "));
    if (parsed && !parsed->empty()) {
      report::line("Selected apps: " + display_labels(*parsed));
      return *parsed;
    }
    report::line("Invalid app selection. Available apps: " + joined(all_apps, ", ") + " (or 'all').");
  }
}

}  // namespace quenlo::sync_tool
