/*
 * Decides whether a browser shows a sign-in page by looking for the integration's marker texts in
 * the page's URL and source. check_auth wraps a live driver in two readers and passes them to
 * check_auth_page, which does the matching.
 */
#include "actions/auth_check.h"


#include "browser/webdriver.h"
#include "common/text.h"

namespace quenlo::actions {

const std::map<std::string, std::vector<std::string>>& AUTH_PAGE_MARKERS() {
  static const std::map<std::string, std::vector<std::string>> markers = {
      {"openai", {"auth.openai.com", "auth0.openai.com", "/auth/login", "Log in to ChatGPT"}},
      {"calendly", {"auth.calendly.com", "login", "Sign in"}},
  };
  return markers;
}

std::optional<std::string> check_auth_page(const std::function<std::string()>& current_url,
                                           const std::function<std::string()>& page_source,
                                           const std::string& integration) {
  const auto& all = AUTH_PAGE_MARKERS();
  auto it = all.find(integration);
  // An integration without markers counts as signed in, and the browser is not read at all.
  if (it == all.end() || it->second.empty()) return std::nullopt;
  std::string url, source;
  // Both reads come before any matching, so a failing source read gives nullopt even when the URL
  // alone would have matched.
  try {
    url = current_url();
    source = page_source();
  } catch (const std::exception&) {
    return std::nullopt;  // the workflow meets a broken browser itself
  }
  // Only these copies are lowered; the message shows the URL as it was read.
  const std::string url_l = ascii_lower(url), source_l = ascii_lower(source);
  for (const auto& marker : it->second) {
    const std::string m = ascii_lower(marker);
    if (url_l.find(m) != std::string::npos || source_l.find(m) != std::string::npos)
      return "Not authenticated to " + integration + ". Browser is on login page: " + url +
             "\n  Run 'quenlo-agent login' to authenticate first.";
  }
  return std::nullopt;
}

std::optional<std::string> check_auth(browser::WebDriver& driver, const std::string& integration) {
  return check_auth_page([&] { return driver.current_url(); }, [&] { return driver.page_source(); }, integration);
}

}  // namespace quenlo::actions
