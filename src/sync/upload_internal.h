#pragma once
// Module-private steps of the CSV upload, shared by its source files.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "browser/webdriver.h"

namespace quenlo::upload {

bool _is_allowed_sync_host(const std::string& hostname);

// {"status":"failed","error":msg}
nlohmann::json _fail(const std::string& msg);

// Opens the action menu of the connection's users object; false when no
// action button exists (after printing why).
bool _click_users_action_menu(browser::WebDriver& driver);

// Attaches the CSV in the open upload dialog, saves and waits until the
// connection reads "Connected".
nlohmann::json _upload_file(browser::WebDriver& driver, const std::string& csv_path);

// The three XPath queries that find an app's row in the connections list,
// in the order tried.
std::vector<std::string> _row_queries(const std::string& app_name);

// True when the page text shows the connection as connected: a line reading
// exactly "Connected" ("Not Connected" and "Disconnected" do not count), and
// no "Syncing" anywhere.
bool _shows_connected(const std::string& page_text);

}  // namespace quenlo::upload
