// The sync target rules: which web-app origins the data sync may talk to, and
// the address of the workspace's connections page.
#include "sync/quenlo_upload.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "common/config.h"
#include "common/errors.h"
#include "common/text.h"
#include "sync/url_split.h"

namespace quenlo::upload {

namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Only what a DNS name can hold. A browser reads "\" as "/" and drops or
// rewrites other characters, so anything else could make the origin the
// browser opens differ from the host checked here.
bool plain_host_name(std::string_view host) {
  return std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
  });
}

// The workspace id as path segments: each encoded, "." and ".." left out, so
// the id cannot climb to another page of the web app.
std::string workspace_path(std::string_view id) {
  std::vector<std::string> kept;
  size_t start = 0;
  for (;;) {
    const auto slash = id.find('/', start);
    const std::string_view seg = id.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (seg != "." && seg != "..") kept.push_back(percent_encode(seg));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  std::string joined;
  for (size_t i = 0; i < kept.size(); ++i) joined += (i ? "/" : "") + kept[i];
  const auto b = joined.find_first_not_of('/');
  if (b == std::string::npos) return "";
  return joined.substr(b, joined.find_last_not_of('/') - b + 1);
}

}  // namespace

bool _is_allowed_sync_host(const std::string& hostname) {
  std::string host = ascii_lower(trim(hostname));
  while (!host.empty() && host.back() == '.') host.pop_back();
  if (host.empty()) return false;
  if (std::find(SYNC_APP_ALLOWED_HOSTS.begin(), SYNC_APP_ALLOWED_HOSTS.end(), host) != SYNC_APP_ALLOWED_HOSTS.end())
    return true;
  return std::any_of(SYNC_APP_ALLOWED_SUFFIXES.begin(), SYNC_APP_ALLOWED_SUFFIXES.end(),
                     [&](std::string_view suffix) { return ends_with(host, suffix); });
}

std::string normalize_sync_app_base_url(const std::string& raw_value) {
  std::string raw = trim(raw_value);
  if (raw.empty()) return QUENLO_APP_URL;
  if (raw.find("://") == std::string::npos) raw = "https://" + raw;

  const SplitUrl url = split_url(raw);
  const std::string host = url.hostname().value_or("");
  const std::optional<int> port = url.port();

  if (host.empty()) throw ValueError("Sync target URL must include a hostname.");
  if (!plain_host_name(host) || !_is_allowed_sync_host(host))
    throw ValueError("Sync target URL must use an approved Quenlo host.");
  if (!(url.path.empty() || url.path == "/") || !url.params.empty() || !url.query.empty() || !url.fragment.empty())
    throw ValueError("Sync target URL must be a base origin without a path or query.");
  if (host == "localhost" || host == "127.0.0.1") {
    if (url.scheme != "http" && url.scheme != "https") throw ValueError("Local sync target URLs must use http or https.");
  } else if (url.scheme != "https") {
    throw ValueError("Sync target URL must use https.");
  }
  std::string origin = url.scheme + "://" + host;
  if (port) {
    origin += ':';
    origin += std::to_string(*port);
  }
  return origin;
}

std::string get_sync_app_base_url() {
  const char* env = std::getenv("QUENLO_SYNC_APP_URL");
  const std::string value = trim(env ? env : "");
  if (value.empty()) return QUENLO_APP_URL;
  try {
    return normalize_sync_app_base_url(value);
  } catch (const ValueError&) {
    return QUENLO_APP_URL;
  }
}

std::string get_workspace_connections_url() {
  const std::string app_base_url = get_sync_app_base_url();
  std::string id = trim(config::cfg().WORKSPACE_ID);
  const auto b = id.find_first_not_of('/');
  id = b == std::string::npos ? "" : id.substr(b, id.find_last_not_of('/') - b + 1);
  if (id.empty()) return app_base_url;
  const std::string path = workspace_path(id);
  if (path.empty()) return app_base_url;
  return app_base_url + "/" + path + "/connections";
}

}  // namespace quenlo::upload
