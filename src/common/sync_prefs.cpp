/*
 * Reads, writes and migrates a flat map of text settings. A load tests for the JSON file, parses
 * it and passes an object to to_sync_prefs; when the file is absent or holds another kind of JSON
 * value, the older file is parsed line by line, saved as JSON and then deleted. A save builds the
 * JSON text by hand and makes sure of the private folder before it writes the file. The line
 * parser works on decoded code points, so trimming and line splitting see Unicode characters
 * rather than bytes.
 */
#include "common/sync_prefs.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "common/config.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/json_limits.h"
#include "common/text.h"

namespace quenlo::sync_prefs {

namespace fs = std::filesystem;

namespace {

constexpr char32_t kInvalid = 0xFFFFFFFF;

// Decodes UTF-8; nullopt on any malformed sequence.
std::optional<std::u32string> decode_utf8(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0, len = 0; i < s.size(); i += len) {
    const char32_t cp = decode_utf8_at(s, i, len);
    // A zero length would also keep `i` from advancing, so the loop has to end here.
    if (len == 0) return std::nullopt;
    out.push_back(cp);
  }
  return out;
}

std::string encode_utf8(std::u32string_view s) {
  std::string out;
  for (char32_t cp : s) append_utf8(out, cp);
  return out;
}

// The white space that a text's strip removes (Unicode's, not only ASCII's).
bool is_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D:
    case 0x1C: case 0x1D: case 0x1E: case 0x1F: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Every line break of a text's line splitting.
bool is_line_break(char32_t c) {
  switch (c) {
    case 0x0A: case 0x0B: case 0x0C: case 0x0D:
    case 0x1C: case 0x1D: case 0x1E:
    case 0x85: case 0x2028: case 0x2029:
      return true;
    default:
      return false;
  }
}

// The result is a view into the caller's text, which must outlive it. White space alone gives an
// empty view.
std::u32string_view strip(std::u32string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::u32string_view strip_char(std::u32string_view s, char32_t ch) {
  while (!s.empty() && s.front() == ch) s.remove_prefix(1);
  while (!s.empty() && s.back() == ch) s.remove_suffix(1);
  return s;
}

// A JSON string literal with everything outside printable ASCII escaped.
void append_json_string(std::string& out, const std::string& text) {
  out.push_back('"');
  auto decoded = decode_utf8(text);
  std::u32string cps;
  if (decoded) {
    cps = std::move(*decoded);
  } else {
    // Not UTF-8: keep the valid parts, a replacement character for each bad byte.
    for (unsigned char c : text) cps.push_back(c < 0x80 ? c : 0xFFFD);
  }
  char buf[16];
  auto escape = [&](unsigned v) {
    // `v` is at most 0xFFFF at each call, so the output is six characters and a terminator.
    std::snprintf(buf, sizeof buf, "\\u%04x", v);
    out += buf;
  };
  for (char32_t cp : cps) {
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (cp >= 0x20 && cp <= 0x7E) {
          out.push_back(static_cast<char>(cp));
        } else if (cp > 0xFFFF) {
          const char32_t v = cp - 0x10000;
          escape(0xD800 + static_cast<unsigned>(v >> 10));
          escape(0xDC00 + static_cast<unsigned>(v & 0x3FF));
        } else {
          escape(static_cast<unsigned>(cp));
        }
    }
  }
  out.push_back('"');
}

std::string value_text(const nlohmann::json& v) {
  // Strings are returned as they are, because dump() would put quotes around them; 5 becomes 5 and
  // true becomes true as text. With the replace handler, invalid UTF-8 inside a nested string does
  // not throw.
  if (v.is_string()) return v.get<std::string>();
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// ENOENT and ENOTDIR alone count as absent. Other errors, such as a folder that may not be
// searched, throw, so that a load does not take an unreachable file for a missing one and migrate
// over it.
bool exists_unguarded(const fs::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  throw fs::filesystem_error("cannot test", p, std::error_code(errno, std::generic_category()));
}

}  // namespace

SyncPrefs to_sync_prefs(const nlohmann::json& settings) {
  if (!settings.is_object()) throw TypeError("settings must be a map");
  SyncPrefs out;
  for (auto it = settings.begin(); it != settings.end(); ++it) {
    if (it.value().is_null()) continue;
    out[it.key()] = value_text(it.value());
  }
  return out;
}

std::string sync_json_text(const SyncPrefs& prefs) {
  if (prefs.empty()) return "{}\n";
  std::string out = "{\n";
  size_t n = 0;
  for (const auto& [k, v] : prefs) {
    out += "  ";
    append_json_string(out, k);
    out += ": ";
    append_json_string(out, v);
    // JSON allows no comma after the last entry, hence the count before the comparison.
    if (++n < prefs.size()) out.push_back(',');
    out.push_back('\n');
  }
  out += "}\n";
  return out;
}

namespace detail {

SyncPrefs parse_legacy_sync_env(const fs::path& path) {
  SyncPrefs out;
  std::optional<std::u32string> text;
  try {
    text = decode_utf8(read_text_file(path));
  } catch (const std::exception&) {
    return {};
  }
  if (!text) return {};
  static constexpr std::u32string_view kExport = U"export ";
  // `rest` and the views cut from it point into `*text`, which must stay unchanged until the loop
  // ends.
  std::u32string_view rest(*text);
  while (!rest.empty()) {
    size_t end = 0;
    while (end < rest.size() && !is_line_break(rest[end])) ++end;
    std::u32string_view line = strip(rest.substr(0, end));
    // "\r\n" is one break.
    size_t next = end;
    // At the end of the text there is no break to skip, so `next` stays at rest.size() and
    // remove_prefix stays in range.
    if (next < rest.size()) next += (rest[next] == '\r' && next + 1 < rest.size() && rest[next + 1] == '\n') ? 2 : 1;
    rest.remove_prefix(next);

    if (line.empty() || line.front() == U'#') continue;
    if (line.substr(0, kExport.size()) == kExport) line.remove_prefix(kExport.size());
    // The first '=' ends the name, so export A="x=1" gives the name A and the value x=1.
    const size_t eq = line.find(U'=');
    if (eq == std::u32string_view::npos) continue;
    const std::u32string_view name = strip(line.substr(0, eq));
    if (name.empty()) continue;
    std::u32string_view value = strip(line.substr(eq + 1));
    // Double quotes go first, then single ones, and the two ends need not balance: "'a'" becomes
    // a, while '"a"' keeps its double quotes.
    value = strip_char(value, U'"');
    value = strip_char(value, U'\'');
    // A repeated name overwrites the earlier value, and an empty value is stored as an empty
    // string.
    out[encode_utf8(name)] = encode_utf8(value);
  }
  return out;
}

}  // namespace detail

SyncPrefs load_sync_prefs(const fs::path& settings_path, const std::optional<fs::path>& legacy_env_path) {
  if (exists_unguarded(settings_path)) {
    nlohmann::json data;
    try {
      // Too deep to copy safely counts as damaged too.
      data = parse_json_bounded(read_text_file(settings_path));
    } catch (const std::exception&) {
      return {};  // damaged: the next save replaces it; the older file stays
    }
    // Valid JSON of another kind, such as [], goes on to the older file, unlike damaged text.
    if (data.is_object()) return to_sync_prefs(data);
  }
  if (legacy_env_path && exists_unguarded(*legacy_env_path)) {
    SyncPrefs legacy = detail::parse_legacy_sync_env(*legacy_env_path);
    if (!legacy.empty()) {
      // Saving comes before deleting: if the save throws, the older file is still there for the
      // next load. If the deletion fails, the saved object is found first from then on, so the
      // leftover is not read again.
      save_sync_prefs(settings_path, legacy);
      std::error_code ignored;
      fs::remove(*legacy_env_path, ignored);
    }
    return legacy;
  }
  return {};
}

void save_sync_prefs(const fs::path& settings_path, const SyncPrefs& settings) {
  config::ensure_private_dir(settings_path.parent_path());
  config::write_private_text(settings_path, sync_json_text(settings));
}

void save_sync_prefs(const fs::path& settings_path, const nlohmann::json& settings) {
  // The conversion runs before anything is written, so a TypeError leaves the existing file as it
  // was.
  save_sync_prefs(settings_path, to_sync_prefs(settings));
}

}  // namespace quenlo::sync_prefs
