/*
 * Carries out the browser steps that the workflows share and shapes their results. The page load,
 * the search and the menu lookup branch on the context: with a browser manager they use its
 * waiting helpers, without one they drive the WebDriver directly. load_plan_and_open has to come
 * before the menu lookup, which reads its selector from the returned plan. The result builders
 * pass success and error through the result model before filling a WorkflowResult.
 */
#include "integrations/calendly/steps.h"

#include "browser/browser_manager.h"
#include "integrations/calendly/workflows.h"
#include "integrations/calendly/workflows_internal.h"

namespace quenlo::calendly::steps {

using automation::WorkflowContext;
using automation::WorkflowResult;
using browser::By::CSS_SELECTOR;
using browser::WebElement;

// A browser manager can be present without a driver, so both pointers are tested before use.
browser::WebDriver& context_driver(const WorkflowContext& ctx) {
  if (ctx.driver != nullptr) return *ctx.driver;
  if (ctx.browser != nullptr && ctx.browser->driver() != nullptr) return *ctx.browser->driver();
  throw std::invalid_argument("Workflow context carries no WebDriver session");
}

void open_start_page(const WorkflowContext& ctx, browser::WebDriver& driver, const std::string& url) {
  if (ctx.browser != nullptr) {
    ctx.browser->navigate_and_wait(url, SEARCH_INPUT_SELECTORS.front());
    return;
  }
  driver.get(url);
  // Nothing waits for the search field on this path, so the fixed pause gives the page time to
  // render.
  ctx.clock->sleep(Seconds(3));
}

std::optional<nlohmann::json> load_plan_and_open(const WorkflowContext& ctx, browser::WebDriver& driver,
                                                 const std::filesystem::path& plan_path, WorkflowResult& missing) {
  // missing is written on this path alone. A malformed plan, or one without operation_type, throws
  // instead, before the browser navigates.
  if (!std::filesystem::exists(plan_path)) {
    missing = WorkflowResult{};
    missing.error = "Operation plan not found: " + plan_path.string() + ".";
    return std::nullopt;
  }
  nlohmann::json plan = _load_plan(plan_path);
  auto log = logger();
  log->info("Loaded {} plan", log_text(plan_required(plan, "operation_type")));
  const std::string& start_url = ctx.connection_info.default_url;
  log->info("Navigating to {}", start_url);
  open_start_page(ctx, driver, start_url);
  return plan;
}

void search_for(const WorkflowContext& ctx, browser::WebDriver& driver, const std::string& email,
                const std::string& not_interactable_error) {
  if (ctx.browser != nullptr) {
    if (!ctx.browser->set_input_value(SEARCH_INPUT_SELECTORS, email)) throw std::runtime_error(not_interactable_error);
    return;
  }
  WebElement field = driver.wait_for(CSS_SELECTOR, SEARCH_INPUT_SELECTORS.front(), browser::Condition::Present, 10);
  // send_keys adds to what the field holds. Without the clear, the verification search would type
  // behind the first address.
  field.clear();
  field.send_keys(email);
}

WebElement find_menu_button(const WorkflowContext& ctx, const WebElement& row, const nlohmann::json& plan,
                            const std::string& selector_key) {
  std::optional<WebElement> menu_btn;
  if (ctx.browser != nullptr) {
    // The plan's selector goes in front of the built-in ones. A plan without selector_key throws
    // here.
    std::vector<std::string> selectors{plan_required_text(plan, selector_key)};
    selectors.insert(selectors.end(), KEBAB_FALLBACK_SELECTORS.begin(), KEBAB_FALLBACK_SELECTORS.end());
    menu_btn = ctx.browser->wait_for_interactable_in_container(row, selectors, MENU_RENDER_WAIT_SECONDS);
  } else {
    // A missing element and a missing plan key are both swallowed, which leaves menu_btn empty for
    // the scan below.
    try {
      menu_btn = row.find_element(CSS_SELECTOR, plan_required_text(plan, selector_key));
    } catch (const std::exception&) {
    }
  }
  if (!menu_btn) menu_btn = _find_menu_button_fallback(row);
  if (!menu_btn) throw std::runtime_error("Calendly row menu button did not render in time");
  return *menu_btn;
}

void click_with_script_fallback(browser::WebDriver& driver, const WebElement& element) {
  try {
    element.click();
  } catch (const std::exception&) {
    driver.execute_script("arguments[0].click()", nlohmann::json::array({element.to_json()}));
  }
}

namespace {
// error is null or text. Null leaves r.error untouched, while output carries the record as the
// model returned it.
WorkflowResult from_model(const models::Model& m, bool success, const nlohmann::json& error) {
  models::Json record = m.model_validate(models::Json{{"success", success}, {"error", error}});
  WorkflowResult r;
  r.success = success;
  r.output = nlohmann::json(record);
  if (record.contains("error") && record["error"].is_string()) r.error = record["error"].get<std::string>();
  return r;
}
}  // namespace

WorkflowResult success_result(const models::Model& result_model) { return from_model(result_model, true, nullptr); }

WorkflowResult soft_failure(const models::Model& result_model, const std::string& message) {
  return from_model(result_model, false, message);
}

// Called while an exception is being handled, so a validation failure is caught and the record
// built by hand. With prefix "Failed to remove user: " and what "timeout", error reads "Failed to
// remove user: timeout" while the record in output says "timeout".
WorkflowResult generic_failure(const models::Model& result_model, const std::string& prefix,
                               const std::string& what) {
  WorkflowResult r;
  try {
    r = from_model(result_model, false, what);
  } catch (const std::exception&) {
    r.output = nlohmann::json{{"success", false}, {"error", what}};
  }
  r.success = false;
  r.error = prefix + what;
  return r;
}

// Strings go out bare because dump would wrap them in quotes; other values are written as JSON.
std::string log_text(const nlohmann::json& value) {
  return value.is_string() ? value.get<std::string>() : value.dump();
}

}  // namespace quenlo::calendly::steps
