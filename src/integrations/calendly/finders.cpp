// Element finders: each returns the element found or nothing, and turns an
// error while reading one element into a skip of that element.
#include <cmath>

#include "integrations/calendly/workflows_internal.h"
#include "common/text.h"

namespace quenlo::calendly {

using browser::By::CSS_SELECTOR;
using browser::WebElement;

namespace {

bool is_alnum_or_wide(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  // Bytes from 0x80 up belong to non-ASCII characters and count as letters, so such a character
  // next to an address blocks a match.
  return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u >= 0x80;
}
// Could extend the address to the left (a longer local part).
bool extends_local_part(char c) {
  return is_alnum_or_wide(c) || c == '.' || c == '_' || c == '%' || c == '+' || c == '-' || c == '@';
}
// Could extend the address to the right (a longer domain).
bool extends_domain(char c) { return is_alnum_or_wide(c) || c == '.' || c == '-'; }

}  // namespace

bool _email_in_text(std::string_view text, std::string_view email) {
  // An empty address would be found at the first position of any text.
  if (trim_space(email).empty()) return false;
  const std::string t = fold_lower(text);
  const std::string e = fold_lower(email);
  for (size_t pos = t.find(e); pos != std::string::npos; pos = t.find(e, pos + 1)) {
    const size_t end = pos + e.size();
    const bool clear_before = pos == 0 || !extends_local_part(t[pos - 1]);
    const bool clear_after = end == t.size() || !extends_domain(t[end]);
    if (clear_before && clear_after) return true;
  }
  return false;
}

std::optional<WebElement> _find_user_row(browser::WebDriver& /*driver*/, const std::vector<WebElement>& rows,
                                         const std::string& email) {
  // The first matching row wins, in the order given.
  for (const auto& row : rows) {
    try {
      if (_email_in_text(row.text(), email)) return row;
    } catch (const std::exception&) {
      // A row that left the page (re-render) is skipped.
    }
  }
  return std::nullopt;
}

std::optional<WebElement> _wait_for_user_row(browser::WebDriver& driver, const std::string& row_selector,
                                             const std::string& email, double timeout, const Clock& clock) {
  // The fraction is dropped: 1.5 waits for 1 second, and 0.9 becomes 0, which returns nothing
  // without a single look.
  const double whole = std::trunc(timeout);
  const auto deadline = clock.now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(Seconds(whole));
  while (clock.now() < deadline) {
    // Rows are fetched again in each round, because those from an earlier round may have left the
    // page. An error from this lookup is not caught here and reaches the caller.
    auto rows = driver.find_elements(CSS_SELECTOR, row_selector);
    if (auto row = _find_user_row(driver, rows, email)) return row;
    clock.sleep(Seconds(0.4));
  }
  return std::nullopt;
}

std::optional<WebElement> _find_menu_button_fallback(const WebElement& user_row) {
  std::vector<WebElement> candidates;
  std::vector<std::string> selectors = KEBAB_FALLBACK_SELECTORS;
  // Plain buttons come last, so matches of the kebab selectors are judged first. A button may be
  // listed twice, which does not change the result since the first fit is returned.
  selectors.emplace_back("button");
  for (const auto& sel : selectors) {
    try {
      auto found = user_row.find_elements(CSS_SELECTOR, sel);
      candidates.insert(candidates.end(), found.begin(), found.end());
    } catch (const std::exception&) {
      // This selector's lookup failed; the others still count.
    }
  }
  for (const auto& c : candidates) {
    try {
      const std::string text = fold_lower(c.text());
      const std::string label = fold_lower(c.get_attribute("aria-label").value_or(""));
      const std::string popup = fold_lower(c.get_attribute("aria-haspopup").value_or(""));
      // Being found by a selector is not enough: the element must also announce a menu, through
      // its popup type, its label or a text with three dots. A missing attribute reads as empty
      // and matches none of these.
      if (popup == "menu" || label.find("more") != std::string::npos || label.find("menu") != std::string::npos ||
          text.find("...") != std::string::npos) {
        return c;
      }
    } catch (const std::exception&) {
    }
  }
  return std::nullopt;
}

std::optional<WebElement> _find_clickable_text_element(const std::vector<WebElement>& elements,
                                                       const std::string& text) {
  const std::string target = fold_lower(trim_space(text));
  // The first pass wants equal text and the second accepts text that contains the target, so with
  // "Role" as target a later "Role" is chosen over an earlier "Change Role". A blank target is
  // contained in any text, so the second pass would then take any displayed element.
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& el : elements) {
      try {
        if (!el.is_displayed()) continue;
        const std::string value = fold_lower(trim_space(el.text()));
        if (pass == 0 ? value == target : value.find(target) != std::string::npos) return el;
      } catch (const std::exception&) {
      }
    }
  }
  return std::nullopt;
}

}  // namespace quenlo::calendly
