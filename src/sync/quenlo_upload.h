#pragma once
// Platform CSV upload: the sync target URL rules and the upload of one CSV
// file to the matching connection in the platform's web app, driven through
// the caller's signed-in browser session. Synchronous; pauses and waits go
// through driver.clock().
#include <array>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "browser/webdriver.h"

namespace quenlo::upload {

// Web-app hosts of the platform. The default origin is the sync target when
// none (or an invalid one) is configured.
inline constexpr const char* QUENLO_APP_HOST = "app.quenlo.com";
inline constexpr const char* QUENLO_STAGING_HOST = "staging.quenlo.com";
inline constexpr const char* QUENLO_TEST_DOMAIN_SUFFIX = ".quenlo-test.com";
inline constexpr const char* QUENLO_APP_URL = "https://app.quenlo.com";

inline constexpr int QUENLO_INITIAL_LOAD_TIMEOUT_SECONDS = 90;
inline constexpr int QUENLO_SEARCH_BAR_TIMEOUT_SECONDS = 90;

inline constexpr std::array<std::string_view, 4> SYNC_APP_ALLOWED_HOSTS = {
    QUENLO_APP_HOST, QUENLO_STAGING_HOST, "localhost", "127.0.0.1"};
inline constexpr std::array<std::string_view, 1> SYNC_APP_ALLOWED_SUFFIXES = {QUENLO_TEST_DOMAIN_SUFFIX};

// Display names of every app the data sync uploads for, as the web app's
// connections list shows them. The row lookup uses them to tell a connection
// from another one whose name contains it ("ChatGPT" / "ChatGPT Enterprise").
inline constexpr std::array<std::string_view, 7> CONNECTION_DISPLAY_NAMES = {
    "Calendly", "ChatGPT", "ChatGPT Enterprise", "Figma Professional", "Imagn", "Linear", "Parse.ly"};

// The base origin (scheme://host[:port]) of `raw_value`, QUENLO_APP_URL when
// it is blank. Throws quenlo::ValueError with a fixed message when the URL is
// not an approved base origin.
std::string normalize_sync_app_base_url(const std::string& raw_value);

// The current sync target: QUENLO_SYNC_APP_URL, read at every call, or
// QUENLO_APP_URL when it is blank or invalid. Never throws.
std::string get_sync_app_base_url();

// <target>/<workspace id>/connections, or the bare target without a
// workspace id (config::cfg().WORKSPACE_ID).
std::string get_workspace_connections_url();

// Uploads `csv_path` to the connection named `app_name`. Returns
// {"status":"connected"} or {"status":"failed","error":text}; driver errors
// other than the expected missing-element and time-out cases propagate.
nlohmann::json upload_csv_to_quenlo(browser::WebDriver& driver, const std::string& csv_path,
                                    const std::string& app_name = "Calendly");

}  // namespace quenlo::upload
