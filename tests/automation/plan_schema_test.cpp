/*
 * Checks the plans for getting, adding and removing users: which fields they need, what the others
 * default to, which paths a bad plan reports and what the JSON schemas say. A plan enters as JSON
 * through the static model_validate of its type, which returns a typed struct or throws
 * ValidationError, and model_dump turns it back into JSON. Most failure checks go through
 * failing_paths(), which reduces the exception to its paths. remove_base() and with() produce a
 * valid plan with one value changed, so a reported path can be traced to that change.
 */
#include "automation/plan_schema.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace quenlo::automation {
namespace {

using models::Json;
using models::ValidationError;

// An empty result means that f did not throw, so a plan accepted by mistake shows up as a mismatch
// with the expected paths. Another type of exception is not caught here and fails the test.
std::vector<std::string> failing_paths(const std::function<void()>& f) {
  try {
    f();
  } catch (const ValidationError& e) {
    std::vector<std::string> out;
    for (const auto& is : e.issues()) out.push_back(is.path);
    return out;
  }
  return {};
}

TEST(PlanSchemaTest, GetUsersPlanDefaults) {
  auto p = GetUsersPlan::model_validate(
      Json{{"start_url_template", "{connection[default_url]}/users"}, {"extraction_code", "rows=[]"},
           {"parsing_code", "def parse_user(c): return {}"}});
  EXPECT_EQ(p.operation_type, "get_users");
  // Two kinds of "not given": pagination_code has no value at all, while notes is an empty string.
  EXPECT_EQ(p.pagination_code, std::nullopt);
  EXPECT_EQ(p.notes, "");
  // Validation keeps the placeholder as plain text; nothing is filled in at this stage.
  EXPECT_EQ(p.start_url_template, "{connection[default_url]}/users");

  // operation_type is a default and not a fixed value: this plan type accepts "remove_user" as
  // well. The unknown key is accepted too, but does not reach the dump.
  auto other = GetUsersPlan::model_validate(Json{{"operation_type", "remove_user"},
                                                 {"start_url_template", "u"},
                                                 {"extraction_code", "x"},
                                                 {"parsing_code", "y"},
                                                 {"unknown_key", 1}});
  EXPECT_EQ(other.operation_type, "remove_user");
  EXPECT_FALSE(other.model_dump().contains("unknown_key"));
}

TEST(PlanSchemaTest, AddUserPlanRequiredFieldsAndDefaults) {
  auto p = AddUserPlan::model_validate(
      Json{{"start_url_template", "u"}, {"email_input_selector", "#email"}, {"submit_button_selector", "#go"}});
  EXPECT_EQ(p.wait_after_submit_seconds, 2);
  EXPECT_EQ(p.operation_type, "add_user");
  EXPECT_EQ(p.role_selector, std::nullopt);
  // Missing fields are gathered and reported together in field order, rather than stopping at the
  // first.
  EXPECT_EQ(failing_paths([] { AddUserPlan::model_validate(Json{{"start_url_template", "u"}}); }),
            (std::vector<std::string>{"email_input_selector", "submit_button_selector"}));
}

TEST(PlanSchemaTest, RemoveUserPlanDefaultsAndNestedPagination) {
  Json base{{"start_url_template", "u"}, {"row_selector", "tr"}, {"email_selector", ".e"},
            {"delete_button_selector", ".d"}};
  auto p = RemoveUserPlan::model_validate(base);
  EXPECT_TRUE(p.has_confirmation_modal);
  EXPECT_EQ(p.pagination, std::nullopt);
  EXPECT_EQ(p.wait_after_delete_seconds, 2);

  Json with = base;
  // Only the nested field that is required is given, so the checks below see the nested defaults:
  // "disabled" for the attribute and no value for the two selectors.
  with["pagination"] = {{"has_pagination", true}};
  auto q = RemoveUserPlan::model_validate(with);
  ASSERT_TRUE(q.pagination.has_value());
  EXPECT_TRUE(q.pagination->has_pagination);
  EXPECT_EQ(q.pagination->disabled_attribute, "disabled");
  EXPECT_EQ(q.pagination->next_button_selector, std::nullopt);
  EXPECT_EQ(q.pagination->page_count_selector, std::nullopt);
  // Dumping and validating again must give an equal plan, including the nested part and the fields
  // without a value.
  EXPECT_EQ(RemoveUserPlan::model_validate(q.model_dump()), q);

  Json explicit_null = base;
  // A null is not the same as a key left out: without the key disabled_attribute becomes
  // "disabled", with null it has no value. The text "false" is converted to a boolean on the way.
  explicit_null["pagination"] = {{"has_pagination", "false"}, {"disabled_attribute", nullptr}};
  auto r = RemoveUserPlan::model_validate(explicit_null);
  EXPECT_FALSE(r.pagination->has_pagination);
  EXPECT_EQ(r.pagination->disabled_attribute, std::nullopt);
}

struct BadPlan {
  const char* label;
  // Called from the loop at the end of the test, not while the list is built. The closures that
  // capture by reference need add and get to be alive at that point.
  std::function<void()> validate;
  std::vector<std::string> paths;
};

// Holds just the four required fields, so the other fields start from their defaults.
Json remove_base() {
  return Json{{"start_url_template", "u"}, {"row_selector", "tr"}, {"email_selector", ".e"},
              {"delete_button_selector", ".d"}};
}

// Takes j by value, so the caller's base stays unchanged and can serve the next case. An existing
// key is overwritten and a new one is added.
Json with(Json j, const std::string& k, Json v) {
  j[k] = std::move(v);
  return j;
}

TEST(PlanSchemaTest, InvalidPlansNameTheFailingFields) {
  Json add{{"start_url_template", "u"}, {"email_input_selector", "#e"}, {"submit_button_selector", "#s"}};
  Json get{{"start_url_template", "u"}, {"extraction_code", "x"}, {"parsing_code", "y"}};
  // A null counts as a value here, so a field with a default, such as notes or the waits, still
  // refuses it instead of falling back. The path goes as deep as the fault: an empty map for
  // pagination reports pagination.has_pagination, while the text "yes" reports pagination itself.
  // With everything missing, just the four required fields are listed.
  std::vector<BadPlan> cases = {
      {"pagination_without_has_pagination",
       [] { RemoveUserPlan::model_validate(with(remove_base(), "pagination", Json::object())); },
       {"pagination.has_pagination"}},
      {"pagination_not_a_map", [] { RemoveUserPlan::model_validate(with(remove_base(), "pagination", "yes")); },
       {"pagination"}},
      {"fractional_wait", [] { RemoveUserPlan::model_validate(with(remove_base(), "wait_after_delete_seconds", 2.5)); },
       {"wait_after_delete_seconds"}},
      {"fractional_submit_wait", [&] { AddUserPlan::model_validate(with(add, "wait_after_submit_seconds", 2.5)); },
       {"wait_after_submit_seconds"}},
      {"null_notes", [&] { GetUsersPlan::model_validate(with(get, "notes", nullptr)); }, {"notes"}},
      {"null_operation_type", [&] { GetUsersPlan::model_validate(with(get, "operation_type", nullptr)); },
       {"operation_type"}},
      {"null_required_text", [&] { GetUsersPlan::model_validate(with(get, "parsing_code", nullptr)); },
       {"parsing_code"}},
      {"null_confirmation_flag",
       [] { RemoveUserPlan::model_validate(with(remove_base(), "has_confirmation_modal", nullptr)); },
       {"has_confirmation_modal"}},
      {"null_wait", [&] { AddUserPlan::model_validate(with(add, "wait_after_submit_seconds", nullptr)); },
       {"wait_after_submit_seconds"}},
      {"everything_missing", [] { RemoveUserPlan::model_validate(Json::object()); },
       {"start_url_template", "row_selector", "email_selector", "delete_button_selector"}},
      {"script_not_text", [&] { GetUsersPlan::model_validate(with(get, "extraction_code", Json::array())); },
       {"extraction_code"}},
  };
  for (const auto& c : cases) EXPECT_EQ(failing_paths(c.validate), c.paths) << c.label;
}

// Zero is a real value and must not be replaced by the default of 2. The text "5" is converted to
// 5, whereas the fractional 2.5 is refused in the test above.
TEST(PlanSchemaTest, ZeroAndWholeNumberWaitsAreValid) {
  EXPECT_EQ(RemoveUserPlan::model_validate(with(remove_base(), "wait_after_delete_seconds", 0)).wait_after_delete_seconds,
            0);
  EXPECT_EQ(
      RemoveUserPlan::model_validate(with(remove_base(), "wait_after_delete_seconds", "5")).wait_after_delete_seconds,
      5);
}

TEST(PlanSchemaTest, ValidationErrorTextNamesTheFields) {
  try {
    // Gives three issues: two required selectors are absent and the wait has a fraction. The
    // heading of the message counts them and names the model.
    AddUserPlan::model_validate(Json{{"start_url_template", "u"}, {"wait_after_submit_seconds", 2.5}});
    FAIL();
  } catch (const ValidationError& e) {
    std::string msg = e.what();
    EXPECT_NE(msg.find("3 validation errors for AddUserPlan"), std::string::npos) << msg;
    for (const char* f : {"email_input_selector", "submit_button_selector", "wait_after_submit_seconds"})
      EXPECT_NE(msg.find(f), std::string::npos) << msg;
  }
}

TEST(PlanSchemaTest, SchemasCarryFieldOrderAndDescriptions) {
  struct Case {
    models::ModelPtr model;
    std::vector<std::string> order;
  };
  // The lists are complete and in schema order, so a field that is added, removed or moved in a
  // plan has to be changed here as well.
  std::vector<Case> cases = {
      {PaginationConfig::model(),
       {"has_pagination", "next_button_selector", "disabled_attribute", "page_count_selector"}},
      {GetUsersPlan::model(),
       {"operation_type", "start_url_template", "extraction_code", "parsing_code", "pagination_code", "notes"}},
      {AddUserPlan::model(),
       {"operation_type", "start_url_template", "add_button_selector", "email_input_selector", "role_selector",
        "submit_button_selector", "success_indicator_selector", "success_text_contains", "error_indicator_selector",
        "wait_after_submit_seconds", "notes"}},
      {RemoveUserPlan::model(),
       {"operation_type", "start_url_template", "row_selector", "email_selector", "delete_button_selector",
        "has_confirmation_modal", "confirmation_modal_selector", "confirm_button_selector",
        "success_indicator_selector", "pagination", "wait_after_delete_seconds", "notes"}},
  };
  for (const auto& c : cases) {
    Json s = c.model->json_schema();
    std::vector<std::string> order;
    for (auto& [k, v] : s["properties"].items()) {
      order.push_back(k);
      // Each property needs a description of its own, also the nullable and nested ones, where it
      // sits beside the anyOf and not inside it.
      EXPECT_TRUE(v.contains("description")) << c.model->name() << "." << k;
    }
    EXPECT_EQ(order, c.order) << c.model->name();
  }
  EXPECT_EQ(field_description(PaginationConfig::model(), "disabled_attribute"),
            "Attribute that indicates button is disabled");
  // The wording is free, but the names rows, parse_user and has_next must stay in these
  // descriptions. An unknown field gives an empty text rather than an exception.
  EXPECT_NE(field_description(GetUsersPlan::model(), "extraction_code").find("rows"), std::string::npos);
  EXPECT_NE(field_description(GetUsersPlan::model(), "parsing_code").find("parse_user"), std::string::npos);
  EXPECT_NE(field_description(GetUsersPlan::model(), "pagination_code").find("has_next"), std::string::npos);
  EXPECT_EQ(field_description(GetUsersPlan::model(), "nope"), "");
  Json rs = RemoveUserPlan::json_schema();
  EXPECT_EQ(rs["$defs"]["PaginationConfig"]["properties"]["has_pagination"]["description"], "Whether pagination exists");
  EXPECT_EQ(rs["properties"]["has_confirmation_modal"]["default"], true);
}

}  // namespace
}  // namespace quenlo::automation
