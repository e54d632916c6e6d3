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

// One code point of UTF-8 text `s` at byte `i` (i < s.size()), its length in
// bytes in `len`; `len` is 0 for a byte that starts no valid sequence
// (overlong forms, surrogates and values beyond Unicode included).
char32_t decode_utf8_at(std::string_view s, size_t i, size_t& len);
// Appends code point `cp` (at most U+10FFFF) as UTF-8.
void append_utf8(std::string& out, char32_t cp);

// RFC 3986 percent-encoding: every byte but the unreserved ASCII characters
// (letters, digits, "-", ".", "_", "~") is escaped, so the result is safe as
// one path segment or one query component.
std::string percent_encode(std::string_view text);
// `name` as exactly one URL path segment: percent_encode, and the dots escaped
// too when it is all dots (libcurl would resolve "." and ".." away).
std::string path_segment(std::string_view name);

}  // namespace quenlo
