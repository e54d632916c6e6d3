/*
 * Defines the plan records that the plan runner carries out: a shared pagination config and one
 * plan each for listing, adding and removing users. Each type has a field table behind model(),
 * which model_validate uses to check and complete the input before copying it into the struct, and
 * model_dump writes the struct back as an ordered object. A field therefore appears in the table,
 * the copy and the dump, and a new one has to be added to all three.
 */
#include "automation/plan_schema.h"

namespace quenlo::automation {
namespace {

using models::Json;
using models::Kind;
using models::nested_field;
using models::nullable_field;
using models::optional_field;
using models::required_field;

// This text is also the contract with execute_get_users_plan, which binds driver and By under
// these names and reads rows back. It refuses a result that isn't exactly a list, so renaming
// anything here means changing the runner too.
const char* const kExtractionCodeDescription =
    "Python code that extracts the raw text of the page, not element handles. "
    "The variables driver (the Chrome WebDriver session) and By (the element locator kinds) are available. "
    "It must assign its result to the variable 'rows': a list of text arrays, one array of cell texts per row. "
    "Example:\n"
    "rows = []\n"
    "for tr in driver.find_elements(By.CSS_SELECTOR, \"table tbody tr\"):\n"
    "    rows.append([td.text for td in tr.find_elements(By.TAG_NAME, \"td\")])";

// The runner calls parse_user for each row, with whatever the extraction script put in that row.
// It looks only at email itself: a record without one is dropped and a repeated one is skipped.
const char* const kParsingCodeDescription =
    "Python code that turns the text arrays into user dictionaries. "
    "It must define a function parse_user(cell_texts), where cell_texts is a list of texts, one per table cell, "
    "returning a dict with 'name' (str), 'email' (str), 'role' (str) and 'added_date' (str or None). "
    "Use Python's built-in string operations (strip, split, replace, splitlines and the like).";

// The runner binds time only for this script. It looks at has_next first and falls back to result;
// with neither set, paging ends.
const char* const kPaginationCodeDescription =
    "Python code that moves to the next page or scrolls. "
    "The variables driver, By and time are available. "
    "It must assign its result to 'has_next' or 'result': True when more pages follow, False when done.";

// Empty text stays a set value here; only null becomes nullopt. The input is expected to be
// validated already, since get throws on a value that isn't text.
std::optional<std::string> opt_text(const Json& v) {
  if (v.is_null()) return std::nullopt;
  return v.get<std::string>();
}

// Writes null instead of leaving the key out, so a dump holds every field and opt_text reads it
// back as unset.
Json opt_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

// Built on the first call and shared afterwards; the language makes this initialisation
// thread-safe. The same pointer comes back each time, which matters where schemas are compared by
// identity, as Operation does.
const models::ModelPtr& PaginationConfig::model() {
  static const models::ModelPtr m = models::make_model(
      "PaginationConfig", {
                              required_field("has_pagination", Kind::Boolean, "Whether pagination exists"),
                              nullable_field("next_button_selector", Kind::Text, "CSS selector for next page button"),
                              nullable_field("disabled_attribute", Kind::Text,
                                             "Attribute that indicates button is disabled", "disabled"),
                              nullable_field("page_count_selector", Kind::Text,
                                             "CSS selector for total page count text"),
                          });
  return m;
}

// Expects a record already completed by the model. It is separate from model_validate so that
// RemoveUserPlan can read its nested record without validating it twice. On a const record, at
// throws for a missing key, where the index operator would be undefined.
PaginationConfig PaginationConfig::from_record(const Json& r) {
  PaginationConfig p;
  p.has_pagination = r.at("has_pagination").get<bool>();
  p.next_button_selector = opt_text(r.at("next_button_selector"));
  p.disabled_attribute = opt_text(r.at("disabled_attribute"));
  p.page_count_selector = opt_text(r.at("page_count_selector"));
  return p;
}

PaginationConfig PaginationConfig::model_validate(const Json& input) {
  return from_record(model()->model_validate(input));
}

// Keys are set in table order because the ordered object keeps insertion order; that makes a dump
// line up with the validated record.
Json PaginationConfig::model_dump() const {
  Json j = Json::object();
  j["has_pagination"] = has_pagination;
  j["next_button_selector"] = opt_json(next_button_selector);
  j["disabled_attribute"] = opt_json(disabled_attribute);
  j["page_count_selector"] = opt_json(page_count_selector);
  return j;
}

// Only the start URL and the extraction and parsing scripts must be given. Without pagination_code
// the runner stops after the first page.
const models::ModelPtr& GetUsersPlan::model() {
  static const models::ModelPtr m = models::make_model(
      "GetUsersPlan",
      {
          optional_field("operation_type", Kind::Text, "get_users", "Operation type identifier"),
          required_field("start_url_template", Kind::Text,
                         "URL template with placeholders like {connection.default_url}"),
          required_field("extraction_code", Kind::Text, kExtractionCodeDescription),
          required_field("parsing_code", Kind::Text, kParsingCodeDescription),
          nullable_field("pagination_code", Kind::Text, kPaginationCodeDescription),
          optional_field("notes", Kind::Text, "", "Additional notes about the page structure"),
      });
  return m;
}

// Input that breaks a rule throws ValidationError before the struct is filled. Indexing a
// non-const object would insert null for a missing key, but the validated record holds every
// field, with defaults filled in.
GetUsersPlan GetUsersPlan::model_validate(const Json& input) {
  Json r = model()->model_validate(input);
  GetUsersPlan p;
  p.operation_type = r["operation_type"].get<std::string>();
  p.start_url_template = r["start_url_template"].get<std::string>();
  p.extraction_code = r["extraction_code"].get<std::string>();
  p.parsing_code = r["parsing_code"].get<std::string>();
  p.pagination_code = opt_text(r["pagination_code"]);
  p.notes = r["notes"].get<std::string>();
  return p;
}

Json GetUsersPlan::model_dump() const {
  Json j = Json::object();
  j["operation_type"] = operation_type;
  j["start_url_template"] = start_url_template;
  j["extraction_code"] = extraction_code;
  j["parsing_code"] = parsing_code;
  j["pagination_code"] = opt_json(pagination_code);
  j["notes"] = notes;
  return j;
}

// Omitted selectors become null, and the runner then skips their step. With no
// success_indicator_selector it reports the submit as a success without checking the page.
const models::ModelPtr& AddUserPlan::model() {
  static const models::ModelPtr m = models::make_model(
      "AddUserPlan",
      {
          optional_field("operation_type", Kind::Text, "add_user", "Operation type identifier"),
          required_field("start_url_template", Kind::Text, "Starting URL"),
          nullable_field("add_button_selector", Kind::Text,
                         "CSS selector for button to open add/invite form (if separate modal/page)"),
          required_field("email_input_selector", Kind::Text, "CSS selector for email input field"),
          nullable_field("role_selector", Kind::Text, "CSS selector for role dropdown (optional)"),
          required_field("submit_button_selector", Kind::Text, "CSS selector for submit/invite button"),
          nullable_field("success_indicator_selector", Kind::Text, "CSS selector for success message or confirmation"),
          nullable_field("success_text_contains", Kind::Text, "Text that should appear in success message"),
          nullable_field("error_indicator_selector", Kind::Text, "CSS selector for error message"),
          optional_field("wait_after_submit_seconds", Kind::Integer, 2, "Seconds to wait after submit"),
          optional_field("notes", Kind::Text, "", "Additional notes"),
      });
  return m;
}

AddUserPlan AddUserPlan::model_validate(const Json& input) {
  Json r = model()->model_validate(input);
  AddUserPlan p;
  p.operation_type = r["operation_type"].get<std::string>();
  p.start_url_template = r["start_url_template"].get<std::string>();
  p.add_button_selector = opt_text(r["add_button_selector"]);
  p.email_input_selector = r["email_input_selector"].get<std::string>();
  p.role_selector = opt_text(r["role_selector"]);
  p.submit_button_selector = r["submit_button_selector"].get<std::string>();
  p.success_indicator_selector = opt_text(r["success_indicator_selector"]);
  p.success_text_contains = opt_text(r["success_text_contains"]);
  p.error_indicator_selector = opt_text(r["error_indicator_selector"]);
  p.wait_after_submit_seconds = r["wait_after_submit_seconds"].get<long long>();
  p.notes = r["notes"].get<std::string>();
  return p;
}

Json AddUserPlan::model_dump() const {
  Json j = Json::object();
  j["operation_type"] = operation_type;
  j["start_url_template"] = start_url_template;
  j["add_button_selector"] = opt_json(add_button_selector);
  j["email_input_selector"] = email_input_selector;
  j["role_selector"] = opt_json(role_selector);
  j["submit_button_selector"] = submit_button_selector;
  j["success_indicator_selector"] = opt_json(success_indicator_selector);
  j["success_text_contains"] = opt_json(success_text_contains);
  j["error_indicator_selector"] = opt_json(error_indicator_selector);
  j["wait_after_submit_seconds"] = wait_after_submit_seconds;
  j["notes"] = notes;
  return j;
}

// has_confirmation_modal defaults to true, so a plan that omits both it and
// confirm_button_selector is refused by the runner once the row is found, before the delete click.
// The two flags on pagination mean not required and nullable: left out, it becomes null and only
// the first page is searched. Calling PaginationConfig::model() here also makes sure the nested
// model exists first.
const models::ModelPtr& RemoveUserPlan::model() {
  static const models::ModelPtr m = models::make_model(
      "RemoveUserPlan",
      {
          optional_field("operation_type", Kind::Text, "remove_user", "Operation type identifier"),
          required_field("start_url_template", Kind::Text, "Starting URL (usually users list page)"),
          required_field("row_selector", Kind::Text, "CSS selector for user rows"),
          required_field("email_selector", Kind::Text, "CSS selector for email field within row"),
          required_field("delete_button_selector", Kind::Text, "CSS selector for delete/remove button within row"),
          optional_field("has_confirmation_modal", Kind::Boolean, true, "Whether delete requires confirmation"),
          nullable_field("confirmation_modal_selector", Kind::Text, "CSS selector for confirmation modal"),
          nullable_field("confirm_button_selector", Kind::Text, "CSS selector for confirm button in modal"),
          nullable_field("success_indicator_selector", Kind::Text, "CSS selector for success message"),
          nested_field("pagination", PaginationConfig::model(), false, true,
                       "Pagination config if need to search across pages"),
          optional_field("wait_after_delete_seconds", Kind::Integer, 2, "Seconds to wait after deletion"),
          optional_field("notes", Kind::Text, "", "Additional notes"),
      });
  return m;
}

RemoveUserPlan RemoveUserPlan::model_validate(const Json& input) {
  Json r = model()->model_validate(input);
  RemoveUserPlan p;
  p.operation_type = r["operation_type"].get<std::string>();
  p.start_url_template = r["start_url_template"].get<std::string>();
  p.row_selector = r["row_selector"].get<std::string>();
  p.email_selector = r["email_selector"].get<std::string>();
  p.delete_button_selector = r["delete_button_selector"].get<std::string>();
  p.has_confirmation_modal = r["has_confirmation_modal"].get<bool>();
  p.confirmation_modal_selector = opt_text(r["confirmation_modal_selector"]);
  p.confirm_button_selector = opt_text(r["confirm_button_selector"]);
  p.success_indicator_selector = opt_text(r["success_indicator_selector"]);
  // The nested record was validated together with the outer one, so from_record is enough. A null
  // leaves pagination unset, which the runner reads as a single page.
  if (!r["pagination"].is_null()) p.pagination = PaginationConfig::from_record(r["pagination"]);
  p.wait_after_delete_seconds = r["wait_after_delete_seconds"].get<long long>();
  p.notes = r["notes"].get<std::string>();
  return p;
}

Json RemoveUserPlan::model_dump() const {
  Json j = Json::object();
  j["operation_type"] = operation_type;
  j["start_url_template"] = start_url_template;
  j["row_selector"] = row_selector;
  j["email_selector"] = email_selector;
  j["delete_button_selector"] = delete_button_selector;
  j["has_confirmation_modal"] = has_confirmation_modal;
  j["confirmation_modal_selector"] = opt_json(confirmation_modal_selector);
  j["confirm_button_selector"] = opt_json(confirm_button_selector);
  j["success_indicator_selector"] = opt_json(success_indicator_selector);
  j["pagination"] = pagination ? pagination->model_dump() : Json(nullptr);
  j["wait_after_delete_seconds"] = wait_after_delete_seconds;
  j["notes"] = notes;
  return j;
}

// Gives empty text for a null model, for an unknown field and for a field without a description,
// so callers can't tell these apart.
std::string field_description(const models::ModelPtr& model, const std::string& field) {
  const models::Field* f = model ? model->field(field) : nullptr;
  return f ? f->description : std::string();
}

}  // namespace quenlo::automation
