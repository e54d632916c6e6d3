/*
 * Trims, lower-cases, escapes and encodes text held as bytes. fold_lower and trim_space share one
 * strict decoder, decode_utf8_at, which reports a bad sequence through a zero length: fold_lower
 * then copies one byte and moves on, while trim_space stops trimming. trim and ascii_lower compare
 * single bytes and so leave multi-byte characters intact.
 */
#include "common/text.h"

#include <locale.h>
#include <wctype.h>

namespace quenlo {

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// glibc's case tables for Unicode, independent of setlocale().
locale_t utf8_locale() {
  // Created once, on first use, and kept for the life of the process. newlocale gives 0 when the
  // system lacks this locale, and fold_lower then falls back to ASCII.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

// JavaScript's WhiteSpace and LineTerminator code points.
bool js_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

}  // namespace

std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && blank(s[b])) ++b;
  while (e > b && blank(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string escape_control(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Where char is signed, bytes from 0x80 up would be negative, pass the `c < 0x20` test and
    // index `hex` out of range.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      const auto cp = static_cast<unsigned char>(s[++i]);
      out += "\\u00";
      out += hex[cp >> 4];
      out += hex[cp & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string fold_lower(std::string_view s) {
  const locale_t loc = utf8_locale();
  if (loc == static_cast<locale_t>(0)) return ascii_lower(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len;
    const char32_t cp = decode_utf8_at(s, i, len);
    if (len == 0) {
      out.push_back(s[i++]);
      continue;
    }
    const wint_t lower = towlower_l(static_cast<wint_t>(cp), loc);
    // A result of 0 or WEOF keeps the original code point. The lower-case form can take a
    // different number of bytes, so offsets in the result need not match those in `s`.
    append_utf8(out, lower > 0 && lower <= 0x10FFFF ? static_cast<char32_t>(lower) : cp);
    i += len;
  }
  return out;
}

std::string trim_space(std::string_view s) {
  size_t b = 0, e = s.size(), len;
  while (b < e) {
    const char32_t cp = decode_utf8_at(s, b, len);
    if (len == 0 || !js_space(cp)) break;
    b += len;
  }
  while (e > b) {
    // Step back to the start of the last code point.
    size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && e - start < 4) --start;
    const char32_t cp = decode_utf8_at(s, start, len);
    // The decoded length must reach exactly to `e`. With "a" and a stray byte 0x80 at the end,
    // `start` steps back to the "a", which decodes to 1 byte of 2, so trimming stops and the stray
    // byte stays.
    if (len != e - start || !js_space(cp)) break;
    e = start;
  }
  return std::string(s.substr(b, e - b));
}

char32_t decode_utf8_at(std::string_view s, size_t i, size_t& len) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  // Callers must test `len`, not the returned value, because 0 is also the valid code point U+0000
  // with length 1.
  len = 0;
  if (c < 0x80) {
    len = 1;
    return c;
  }
  size_t n;
  char32_t cp, min;
  if ((c & 0xE0) == 0xC0) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // This has to come before the loop, which reads the bytes up to i + n - 1.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  // `min` rejects overlong forms: C0 80 decodes to 0, below the 0x80 that two bytes must reach.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  len = n;
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    // U+00E9 gives C3 (0xC0 | 3) and then A9 (0x80 | 0x29).
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string percent_encode(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Works byte by byte, so a space becomes %20 and the two-byte U+00E9 becomes %C3%A9.
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string path_segment(std::string_view name) {
  // percent_encode leaves dots alone, which suits a name such as v1.2; ".." continues below and
  // becomes %2E%2E.
  if (name.empty() || name.find_first_not_of('.') != std::string_view::npos) return percent_encode(name);
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) out += "%2E";
  return out;
}

}  // namespace quenlo
