/*
 * Splits a URL into scheme, network location, path, params, query and fragment, and reads the host
 * and port out of the network location. split_url takes pieces off one working string: scheme and
 * location from the front, then fragment, query and params from the back, and what remains is the
 * path. hostname() and port() parse the stored location again at each call, so a bad port throws
 * when port() is called, not during the split. Nothing is percent-decoded, and malformed brackets
 * or ports raise ValueError.
 */
#include "sync/url_split.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "common/errors.h"
#include "common/text.h"

namespace quenlo::upload {

namespace {

// Plain range checks keep the result independent of the locale, and bytes outside ASCII fail all
// four tests.
bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool hex_digit(char c) { return ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool scheme_char(char c) { return ascii_alpha(c) || ascii_digit(c) || c == '+' || c == '-' || c == '.'; }

// Schemes whose last path segment may carry ";params".
constexpr std::array<std::string_view, 16> kParamSchemes = {
    "", "ftp", "hdl", "prospero", "http", "imap", "https", "shttp",
    "rtsp", "rtsps", "rtspu", "sip", "sips", "mms", "sftp", "tel"};

// The host information: the network location after the last "@".
std::string_view host_info(std::string_view netloc) {
  // The last "@" counts because user info may hold one itself: "a@b@host:81" gives "host:81".
  const auto at = netloc.rfind('@');
  return at == std::string_view::npos ? netloc : netloc.substr(at + 1);
}

// "[...]" must hold an IPv6 address (hex digits, ":" and "." with an
// optional "%zone") or an IPvFuture literal ("v" hex "." something).
void check_bracketed_host(std::string_view host) {
  bool ok;
  if (!host.empty() && (host[0] == 'v' || host[0] == 'V')) {
    const auto dot = host.find('.');
    // dot > 1 demands at least one hex digit after the "v", and dot + 1 < size something after the
    // dot: "v1.x" passes, "v.x" and "v1." do not.
    ok = dot != std::string_view::npos && dot > 1 && dot + 1 < host.size() &&
         std::all_of(host.begin() + 1, host.begin() + static_cast<long>(dot), hex_digit);
  } else {
    // The zone is cut off before the test, so "fe80::1%eth0" is judged as "fe80::1". The required
    // colon refuses an IPv4 address in brackets.
    const std::string_view addr = host.substr(0, host.find('%'));
    ok = !addr.empty() && addr.find(':') != std::string_view::npos &&
         std::all_of(addr.begin(), addr.end(), [](char c) { return hex_digit(c) || c == ':' || c == '.'; });
  }
  if (!ok) throw ValueError("Invalid IPv6 URL");
}

}  // namespace

SplitUrl split_url(const std::string& url) {
  SplitUrl out;
  std::string rest = url;

  const auto colon = rest.find(':');
  if (colon != std::string::npos && colon > 0 && ascii_alpha(rest[0]) &&
      std::all_of(rest.begin(), rest.begin() + static_cast<long>(colon), scheme_char)) {
    out.scheme = ascii_lower(rest.substr(0, colon));
    rest.erase(0, colon + 1);
  }

  if (rest.rfind("//", 0) == 0) {
    // The search starts behind the two slashes, which would otherwise end the location at once.
    const auto end = rest.find_first_of("/?#", 2);
    out.netloc = rest.substr(2, end == std::string::npos ? std::string::npos : end - 2);
    rest.erase(0, end == std::string::npos ? rest.size() : end);
    const bool open = out.netloc.find('[') != std::string::npos;
    const bool close = out.netloc.find(']') != std::string::npos;
    if (open != close) throw ValueError("Invalid IPv6 URL");
    if (open) {
      const auto b = out.netloc.find('[') + 1;
      const auto e = out.netloc.find(']', b);
      check_bracketed_host(std::string_view(out.netloc).substr(b, e == std::string::npos ? std::string::npos : e - b));
    }
  }

  // The fragment goes before the query, because a "?" after "#" belongs to the fragment: "/a#b?c"
  // has fragment "b?c" and no query.
  if (const auto hash = rest.find('#'); hash != std::string::npos) {
    out.fragment = rest.substr(hash + 1);
    rest.erase(hash);
  }
  if (const auto q = rest.find('?'); q != std::string::npos) {
    out.query = rest.substr(q + 1);
    rest.erase(q);
  }
  // Starting at the last slash leaves earlier segments whole: "/a;x/b;y" gives path "/a;x/b" and
  // params "y".
  if (std::find(kParamSchemes.begin(), kParamSchemes.end(), out.scheme) != kParamSchemes.end()) {
    const auto last_slash = rest.rfind('/');
    const auto semi = rest.find(';', last_slash == std::string::npos ? 0 : last_slash);
    if (semi != std::string::npos) {
      out.params = rest.substr(semi + 1);
      rest.erase(semi);
    }
  }
  out.path = std::move(rest);
  return out;
}

// Returns the host in lower case and without brackets; an empty host becomes nullopt, never an
// empty string.
std::optional<std::string> SplitUrl::hostname() const {
  const std::string_view info = host_info(netloc);
  std::string_view host;
  if (const auto open = info.find('['); open != std::string_view::npos) {
    host = info.substr(open + 1);
    host = host.substr(0, host.find(']'));
  } else {
    host = info.substr(0, info.find(':'));
  }
  if (host.empty()) return std::nullopt;
  return ascii_lower(host);
}

std::optional<int> SplitUrl::port() const {
  std::string_view info = host_info(netloc);
  // Colons inside brackets belong to the address, so the part up to "]" is skipped: "[::1]:8080"
  // leaves ":8080".
  if (const auto open = info.find('['); open != std::string_view::npos) {
    info = info.substr(open + 1);
    const auto close = info.find(']');
    info = close == std::string_view::npos ? std::string_view() : info.substr(close + 1);
  }
  const auto colon = info.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view text = info.substr(colon + 1);
  // A colon with nothing after it counts as no port.
  if (text.empty()) return std::nullopt;
  if (!std::all_of(text.begin(), text.end(), ascii_digit))
    throw ValueError("Port could not be read as a number: '" + std::string(text) + "'");
  // Leading zeros go first, so "000443" gives 443 and the five-digit limit keeps std::stoi within
  // range. For "000" the search finds nothing, std::min clamps the position to the end, and the
  // empty rest means port 0.
  const std::string_view digits = text.substr(std::min(text.find_first_not_of('0'), text.size()));
  if (digits.size() > 5 || (digits.empty() ? 0 : std::stoi(std::string(digits))) > 65535)
    throw ValueError("Port out of range 0-65535");
  return digits.empty() ? 0 : std::stoi(std::string(digits));
}

}  // namespace quenlo::upload
