#pragma once
// Splits a URL the way the common scheme/netloc/path splitters do (not a
// browser's URL parser): no normalisation, no percent-decoding, no IDNA.
#include <optional>
#include <string>

namespace quenlo::upload {

struct SplitUrl {
  std::string scheme;  // lower-cased; empty when the text has no valid scheme
  std::string netloc;  // between "//" and the first "/", "?" or "#"
  std::string path;
  std::string params;  // after the ";" in the last path segment
  std::string query;
  std::string fragment;

  // The host without user information, port and IPv6 brackets, lower-cased;
  // nullopt when there is none.
  std::optional<std::string> hostname() const;
  // The port after the host; nullopt for none (or a bare ":"). Throws
  // quenlo::ValueError when it is not decimal digits or above 65535.
  std::optional<int> port() const;
};

// Throws quenlo::ValueError for an unbalanced or malformed IPv6 bracket.
SplitUrl split_url(const std::string& url);

}  // namespace quenlo::upload
