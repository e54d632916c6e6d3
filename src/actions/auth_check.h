#pragma once
// Is the browser on the integration's sign-in page instead of its console?
#include "common/async.h"  // first: see http_client.h
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quenlo::browser {
class WebDriver;
}

namespace quenlo::actions {

// Integration name -> marker texts, matched case-insensitively as substrings
// of the current URL, else of the page source.
const std::map<std::string, std::vector<std::string>>& AUTH_PAGE_MARKERS();

// The failure text when the page is a sign-in page, else nullopt. Only the
// URL and then the source are read; a read that fails counts as signed in.
std::optional<std::string> check_auth(browser::WebDriver& driver, const std::string& integration);

// The same over two readers (what check_auth passes from the driver).
std::optional<std::string> check_auth_page(const std::function<std::string()>& current_url,
                                           const std::function<std::string()>& page_source,
                                           const std::string& integration);

}  // namespace quenlo::actions
