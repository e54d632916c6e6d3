// The sync target rules: every accepted form and every refusal, by message.
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "common/config.h"
#include "common/errors.h"
#include "support/fixture_server.h"
#include "sync/quenlo_upload.h"
#include "sync/upload_internal.h"

namespace quenlo::upload {
namespace {

const char* const NO_HOST = "Sync target URL must include a hostname.";
const char* const NOT_APPROVED = "Sync target URL must use an approved Quenlo host.";
const char* const NOT_BASE = "Sync target URL must be a base origin without a path or query.";
const char* const LOCAL_SCHEME = "Local sync target URLs must use http or https.";
const char* const NOT_HTTPS = "Sync target URL must use https.";
const char* const BAD_PORT = "Port could not be read as a number: 'abc'";
const char* const PORT_RANGE = "Port out of range 0-65535";
const char* const BAD_IPV6 = "Invalid IPv6 URL";

struct Case {
  const char* raw;
  const char* origin;  // nullptr: refused
  const char* error = nullptr;
};

TEST(SyncTarget, NormalizeTable) {
  const Case cases[] = {
      {"", QUENLO_APP_URL},
      {" \t\n ", QUENLO_APP_URL},
      {"  https://app.quenlo.com  ", "https://app.quenlo.com"},
      {"app.quenlo.com", "https://app.quenlo.com"},
      {"staging.quenlo.com", "https://staging.quenlo.com"},
      {"localhost:8080", "https://localhost:8080"},
      {"http://127.0.0.1:3000/", "http://127.0.0.1:3000"},
      {"HTTP://LOCALHOST:8080", "http://localhost:8080"},
      {"HTTPS://APP.QUENLO.COM/", "https://app.quenlo.com"},
      {"https://app.quenlo.com?", "https://app.quenlo.com"},
      {"https://app.quenlo.com/#", "https://app.quenlo.com"},
      {"https://app.quenlo.com/;", "https://app.quenlo.com"},
      {"https://user:secret@app.quenlo.com", "https://app.quenlo.com"},
      {"https://evil.example@app.quenlo.com", "https://app.quenlo.com"},
      {"https://eu.quenlo-test.com", "https://eu.quenlo-test.com"},
      {"https://a.b.quenlo-test.com:8443", "https://a.b.quenlo-test.com:8443"},
      {"https://localhost.", "https://localhost."},
      {"https://app.quenlo.com.", "https://app.quenlo.com."},
      {"http://localhost:0", "http://localhost:0"},
      {"http://localhost:0080", "http://localhost:80"},
      {"https://app.quenlo.com:443", "https://app.quenlo.com:443"},
      {"https://localhost:", "https://localhost"},
      {"https://app.quenlo.com", QUENLO_APP_URL},
      // Refusals, first broken rule wins.
      {"https://", nullptr, NO_HOST},
      {"https:///connections", nullptr, NO_HOST},
      {"https://user@", nullptr, NO_HOST},
      {"1https://app.quenlo.com", nullptr, NO_HOST},
      {"https://:99999", nullptr, PORT_RANGE},
      {"https://app.quenlo.com:65536", nullptr, PORT_RANGE},
      {"https://app.quenlo.com:99999/path", nullptr, PORT_RANGE},
      {"https://localhost:abc", nullptr, BAD_PORT},
      {"https://localhost:-1", nullptr, "Port could not be read as a number: '-1'"},
      {"https://[::1", nullptr, BAD_IPV6},
      {"https://::1]", nullptr, BAD_IPV6},
      {"https://[app.quenlo.com]", nullptr, BAD_IPV6},
      {"https://[::1]", nullptr, NOT_APPROVED},
      {"https://[::1]:8080", nullptr, NOT_APPROVED},
      {"https://quenlo-test.com", nullptr, NOT_APPROVED},
      {"https://app.quenlo.com.evil.example", nullptr, NOT_APPROVED},
      {"https://app.quenlo.com@evil.example", nullptr, NOT_APPROVED},
      {"https://xapp.quenlo.com", nullptr, NOT_APPROVED},
      {"ftp://evil.example/path", nullptr, NOT_APPROVED},
      // Only DNS characters: a browser reads "\" as "/" and would go to evil.example.
      {"https://evil.example\\.quenlo-test.com", nullptr, NOT_APPROVED},
      {"https://a_b.quenlo-test.com", nullptr, NOT_APPROVED},
      {"https://a%2eb.quenlo-test.com", nullptr, NOT_APPROVED},
      {"https://\xc3\xa9vil.quenlo-test.com", nullptr, NOT_APPROVED},
      {"https:// localhost", nullptr, NOT_APPROVED},
      {"https://app.quenlo.com/path", nullptr, NOT_BASE},
      {"https://app.quenlo.com/;v=1", nullptr, NOT_BASE},
      {"https://app.quenlo.com/?x=1", nullptr, NOT_BASE},
      {"https://app.quenlo.com#top", nullptr, NOT_BASE},
      {"http://app.quenlo.com/path", nullptr, NOT_BASE},
      {"ftp://localhost", nullptr, LOCAL_SCHEME},
      {"ws://127.0.0.1:9000", nullptr, LOCAL_SCHEME},
      {"http://app.quenlo.com", nullptr, NOT_HTTPS},
      {"http://eu.quenlo-test.com", nullptr, NOT_HTTPS},
      {"http://localhost.", nullptr, NOT_HTTPS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    if (c.origin) {
      EXPECT_EQ(normalize_sync_app_base_url(c.raw), c.origin);
      continue;
    }
    try {
      const std::string got = normalize_sync_app_base_url(c.raw);
      ADD_FAILURE() << "accepted as " << got;
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

class SyncTargetEnv : public ::testing::Test {
 protected:
  testing::TempHome home_;
  void set_target(const char* value) {
    if (value) {
      ::setenv("QUENLO_SYNC_APP_URL", value, 1);
    } else {
      ::unsetenv("QUENLO_SYNC_APP_URL");
    }
  }
};

TEST_F(SyncTargetEnv, CurrentTargetFallsBackToTheDefault) {
  const std::pair<const char*, std::string> cases[] = {
      {nullptr, QUENLO_APP_URL},
      {"   ", QUENLO_APP_URL},
      {"http://evil.example", QUENLO_APP_URL},
      {"https://localhost:abc", QUENLO_APP_URL},
      {" http://127.0.0.1:5000/ ", "http://127.0.0.1:5000"},
      {"eu.quenlo-test.com", "https://eu.quenlo-test.com"},
  };
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(value ? value : "(unset)");
    set_target(value);
    EXPECT_EQ(get_sync_app_base_url(), expected);
  }
}

TEST_F(SyncTargetEnv, ConnectionsUrl) {
  set_target("http://127.0.0.1:5000");
  const std::string t = "http://127.0.0.1:5000";
  const std::pair<const char*, std::string> cases[] = {
      {"", t},
      {"   ", t},
      {"/", t},
      {"//", t},
      {" /ws1/ ", t + "/ws1/connections"},
      {"org/ws1", t + "/org/ws1/connections"},
      {"ws_1-a.b~c", t + "/ws_1-a.b~c/connections"},
      // Segments stay segments: nothing in the id reaches another page.
      {"..", t},
      {"./.", t},
      {"../admin", t + "/admin/connections"},
      {"a/../../b", t + "/a/b/connections"},
      {"ws1?tab=users#x", t + "/ws1%3Ftab%3Dusers%23x/connections"},
      {"a b", t + "/a%20b/connections"},
      {"a\\..\\b", t + "/a%5C..%5Cb/connections"},
      {"%2e%2e", t + "/%252e%252e/connections"},
      {"\xc3\xa9", t + "/%C3%A9/connections"},
  };
  for (const auto& [id, expected] : cases) {
    SCOPED_TRACE(id);
    config::cfg().WORKSPACE_ID = id;
    EXPECT_EQ(get_workspace_connections_url(), expected);
  }
  // The target is read at every call.
  config::cfg().WORKSPACE_ID = "ws1";
  set_target(nullptr);
  EXPECT_EQ(get_workspace_connections_url(), std::string(QUENLO_APP_URL) + "/ws1/connections");
}

TEST(UploadStatus, OnlyAStandaloneConnectedCounts) {
  const std::pair<const char*, bool> cases[] = {
      {"Linear\nConnected\nUsers", true},
      {"Linear\n  Connected  \nUsers", true},
      {"Linear\nConnected\nSyncing", false},
      {"Connected Syncing", false},
      {"Linear\nNot Connected", false},
      {"Linear\nDisconnected", false},
      {"Status: Connected", false},
      {"Linear\nconnected", false},
      {"", false},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(_shows_connected(text), expected);
  }
}

}  // namespace
}  // namespace quenlo::upload
