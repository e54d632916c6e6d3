#pragma once
// A small checkbox list for a real terminal: arrow keys (or j/k) move, space
// toggles, Enter confirms, Ctrl-C cancels. The terminal's mode is restored on
// every way out.
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quenlo::sync_tool {

struct CheckboxChoice {
  std::string title;
  std::string value;
  bool checked = false;
};

// Style class ("pointer", "checkbox", "checkbox-checked", ...) -> style text
// ("fg:#00ff00 bold"); an empty text means no styling.
using CheckboxStyle = std::map<std::string, std::string>;

// The widget cannot run here (no terminal, a terminal without cursor
// movement, a read error).
class CheckboxUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Asks on `in_fd`/`out_fd`. The values of the checked choices in choice
// order (empty when none was checked), or nullopt when cancelled.
std::optional<std::vector<std::string>> ask_checkbox(const std::string& message,
                                                     const std::vector<CheckboxChoice>& choices,
                                                     const std::string& qmark, const CheckboxStyle& style,
                                                     int in_fd = 0, int out_fd = 1);

// The ANSI sequence of a style text ("fg:#00ff00 bold" -> "\x1b[38;2;0;255;0m\x1b[1m"); unknown parts are ignored.
std::string ansi_for_style(const std::string& style_text);

}  // namespace quenlo::sync_tool
