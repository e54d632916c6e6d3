// Desktop notifications of each app's outcome, through the OS's own tool.
#include "sync_tool/run/run.h"  // first: it brings Asio in before any standard header

#include <exception>

namespace quenlo::sync_tool {

// AppleScript reads a backslash as an escape and a quote as the end of the string, so each gets a
// backslash in front: a"b\c becomes "a\"b\\c".
std::string applescript_string_literal(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else
      out += c;
  }
  out += '"';
  return out;
}

// Gives the inside of a literal; the caller adds the outer quotes. Doubling is the only escape
// needed there, since $ and the backtick are plain text between single quotes: it's becomes it''s.
std::string powershell_single_quoted(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\'') {
      out += "''";
      continue;
    }
    // U+2018..U+201B are E2 80 98..9B in UTF-8; PowerShell ends a literal at each.
    if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < text.size() &&
        static_cast<unsigned char>(text[i + 1]) == 0x80) {
      // The third byte decides: E2 80 99 is doubled as a whole, while a dash, E2 80 94, falls
      // through and is copied byte by byte.
      const auto third = static_cast<unsigned char>(text[i + 2]);
      if (third >= 0x98 && third <= 0x9B) {
        const std::string quote = text.substr(i, 3);
        out += quote + quote;
        // Skips two bytes; the loop's own step passes the third.
        i += 2;
        continue;
      }
    }
    out += c;
  }
  return out;
}

// Only builds the argument list and starts nothing. With nullopt, for an unsupported system or a
// Linux without notify-send, the sender returns quietly.
std::optional<std::vector<std::string>> notification_command(const std::string& system, const std::string& title,
                                                              const std::string& message, const Os& os) {
  if (system == "Darwin") {
    const std::string script = "display notification " + applescript_string_literal(message) + " with title " +
                               applescript_string_literal(title);
    return std::vector<std::string>{"osascript", "-e", script};
  }
  if (system == "Linux") {
    if (!os.which("notify-send")) return std::nullopt;
    return std::vector<std::string>{"notify-send", title, message};
  }
  if (system == "Windows") {
    // Show takes the text first and the caption second, the reverse of the notify-send arguments
    // above.
    const std::string script =
        "Add-Type -AssemblyName System.Windows.Forms; [System.Windows.Forms.MessageBox]::Show('" +
        powershell_single_quoted(message) + "', '" + powershell_single_quoted(title) + "') | Out-Null";
    return std::vector<std::string>{"powershell", "-NoProfile", "-Command", script};
  }
  return std::nullopt;
}

void _send_system_notification(const std::string& title, const std::string& message, const Os& os) {
  try {
    const auto argv = notification_command(os.system(), title, message, os);
    if (!argv) return;
    ChildOptions options;
    options.capture_output = true;  // discarded, like the exit status
    options.discard_stderr = true;
    // Bounds the wait: the Windows message box stays open until someone dismisses it and would
    // otherwise hold up the caller.
    options.timeout_seconds = NOTIFICATION_WAIT_SECONDS;
    os.run(*argv, options);
  } catch (const std::exception&) {
    // A notification that cannot be shown is dropped.
  }
}

void _notify_sync_failure(const std::string& app_name, const std::string& reason, const Os& os) {
  _send_system_notification("Quenlo sync failed: " + app_name,
                            app_name + " data sync failed (" + reason +
                                "). Please contact Quenlo support, or re-login by running 'quenlo-sync setup' "
                                "(auth may be expired).",
                            os);
}

void _notify_sync_success(const std::string& app_name, const Os& os) {
  _send_system_notification("Quenlo sync complete: " + app_name, app_name + " data synced successfully.", os);
}

}  // namespace quenlo::sync_tool
