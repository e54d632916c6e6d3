// The element finders on a real page.
#include <gtest/gtest.h>

#include "browser/webdriver.h"
#include "integrations/calendly/workflows_internal.h"
#include "integrations/calendly_support.h"

namespace {

using namespace quenlo;
namespace qt = quenlo::testing;
using namespace quenlo::calendly;
using browser::By::CSS_SELECTOR;
using browser::WebElement;

class CalendlyFinders : public qt::CalendlyBrowserTest {
 protected:
  void SetUp() override {
    CalendlyBrowserTest::SetUp();
    if (HasFatalFailure()) return;
    driver_->get(server_->url("/calendly/finders.html"));
  }
  std::string id_of(const std::optional<WebElement>& el) {
    return el ? el->get_attribute("id").value_or("?") : "none";
  }
  WebElement by_id(const std::string& id) { return driver_->find_element(CSS_SELECTOR, "#" + id); }
};

TEST_F(CalendlyFinders, UserRowIsTheOneHoldingTheWholeAddress) {
  auto rows = driver_->find_elements(CSS_SELECTOR, "tr.person");
  const std::pair<const char*, const char*> cases[] = {
      {"ann@example.com", "p-ann"},          // not joann@..., which comes first
      {"ANN@EXAMPLE.COM", "p-ann"},          // other capitals
      {"ann@example.com.au", "p-ann-au"},
      {"mary-ann@example.com", "p-mary"},
      {"bo@example.org", "p-sentence"},      // inside parentheses
      {"ann@example.co", "none"},
      {"example.com", "none"},
      {"", "none"},
      {"nobody@example.com", "none"},
  };
  for (const auto& [email, expected] : cases) {
    EXPECT_EQ(id_of(_find_user_row(*driver_, rows, email)), expected) << email;
  }
}

TEST_F(CalendlyFinders, UnreadableRowIsSkipped) {
  auto rows = driver_->find_elements(CSS_SELECTOR, "tr.person");
  by_id("rerender-first").click();  // the first row's node leaves the page
  rows.insert(rows.begin() + 1, rows.front());
  EXPECT_EQ(id_of(_find_user_row(*driver_, rows, "ann@example.com")), "p-ann");
  EXPECT_EQ(id_of(_find_user_row(*driver_, {rows.front()}, "joann@example.com")), "none");
}

TEST_F(CalendlyFinders, RowWaitPollsUntilTheRowRendersOrTimeRunsOut) {
  by_id("add-late").click();
  EXPECT_EQ(id_of(_wait_for_user_row(*driver_, "tr.person", "late@example.com", 30, clock_)), "p-late");

  const auto before = clock_.slept();
  EXPECT_EQ(id_of(_wait_for_user_row(*driver_, "tr.person", "gone@example.com", 2.9, clock_)), "none");
  // Whole seconds only: 2.9 counts as 2, polled every 0.4 s.
  EXPECT_NEAR((clock_.slept() - before).count(), 2.0, 0.41);

  // No time at all: the page is not even asked (an invalid selector would raise).
  EXPECT_EQ(id_of(_wait_for_user_row(*driver_, "tr[[", "ann@example.com", 0, clock_)), "none");
  EXPECT_THROW(_wait_for_user_row(*driver_, "tr[[", "ann@example.com", 1, clock_), browser::WebDriverError);
}

TEST_F(CalendlyFinders, MenuButtonFallbackScan) {
  const std::pair<const char*, const char*> cases[] = {
      {"m-popup", "m-popup-btn"},      // aria-haspopup=menu
      {"m-label", "m-label-btn"},      // "More Options" label, found in the button pass
      {"m-dots", "m-dots-btn"},        // three full stops
      {"m-ellipsis", "none"},          // the single ellipsis character is no mark
      {"m-order", "m-order-popup"},    // an earlier selector wins over document order
      {"m-expanded", "none"},          // matched by a selector but carries no mark
  };
  for (const auto& [row, expected] : cases) {
    EXPECT_EQ(id_of(_find_menu_button_fallback(by_id(row))), expected) << row;
  }
}

TEST_F(CalendlyFinders, TextElementPrefersExactDisplayedMatch) {
  auto buttons = [&](const char* cls) { return driver_->find_elements(CSS_SELECTOR, std::string(".") + cls + " button"); };
  EXPECT_EQ(id_of(_find_clickable_text_element(buttons("t-both"), "Change Role")), "t-exact");
  EXPECT_EQ(id_of(_find_clickable_text_element(buttons("t-long-only"), "Change Role")), "t-long2");
  EXPECT_EQ(id_of(_find_clickable_text_element(buttons("t-hidden"), " change ROLE ")), "t-shown-long");
  EXPECT_EQ(id_of(_find_clickable_text_element(buttons("t-hidden-only"), "Change Role")), "none");
}

}  // namespace
