#pragma once
// Small text helpers shared by the modules.
#include <string>
#include <string_view>

namespace quenlo {

// Without leading and trailing ASCII white space (space, \t, \n, \v, \f, \r).
std::string trim(std::string_view s);
// ASCII letters lower-cased; other bytes unchanged.
std::string ascii_lower(std::string_view s);

// For printing text from outside on one line: control characters (C0, DEL
// and the C1 range U+0080-U+009F) become escapes (\n, \r, \t, \xHH,
// \u0085), so a value cannot start a line of its own or steer the terminal.
// Everything else, backslashes included, is kept.
std::string escape_control(std::string_view s);

// For texts compared with what a page shows (addresses, role names, menu
// texts), the way the page's own script compares them: every letter
// lower-cased by code point, whatever the process locale, and white space
// trimmed as JavaScript's trim() does (Unicode spaces and line breaks, the
// byte-order mark). Bytes that are not valid UTF-8 stay as they are.
std::string fold_lower(std::string_view s);
std::string trim_space(std::string_view s);

}  // namespace quenlo
