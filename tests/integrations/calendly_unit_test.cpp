// Calendly workflow pieces that need no browser: address matching, plan
// files, parameter models, the role-selection script and registration.
#include <fstream>

#include <gtest/gtest.h>

#include "actions/dispatcher.h"
#include "automation/operation.h"
#include "common/errors.h"
#include "integrations/calendly/workflows.h"
#include "integrations/calendly/workflows_internal.h"
#include "integrations/calendly_support.h"

namespace {

using namespace quenlo;
namespace qt = quenlo::testing;
using namespace quenlo::calendly;

// One row of the match table: the text as it might appear on the page, the address looked for in
// it, and whether that counts as a hit. Both strings are raw bytes, so letters outside ASCII are
// written as UTF-8 escapes.
struct AddressCase {
  const char* text;
  const char* email;
  bool matches;
};

TEST(CalendlyAddressMatch, MatchesOnlyTheWholeAddressIgnoringCase) {
  const AddressCase cases[] = {
      {"Ann Lee\nann@example.com\nAdmin", "ann@example.com", true},
      {"ANN@Example.COM", "ann@example.com", true},
      {"ann@example.com", "ANN@EXAMPLE.COM", true},
      // Case is folded beyond ASCII, as the page folds it.
      {"\xc3\x89LODIE@Example.com", "\xc3\xa9lodie@example.com", true},
      {"\xc3\xa9lodie@example.com", "\xc3\x89LODIE@EXAMPLE.COM", true},
      {"\xd0\x90\xd0\x9d\xd0\x9d@example.com", "\xd0\xb0\xd0\xbd\xd0\xbd@example.com", true},  // Cyrillic
      {"j\xc3\xa9lodie@example.com", "\xc3\xa9lodie@example.com", false},
      {"Owner is (ann@example.com), ask first", "ann@example.com", true},
      {"ann@example.com, bo@example.com", "bo@example.com", true},
      // Another person whose address ends with or begins with this one.
      {"Jo Ann Rivera\njoann@example.com", "ann@example.com", false},
      {"mary-ann@example.com", "ann@example.com", false},
      {"ops+ann@example.com", "ann@example.com", false},
      {"a.ann@example.com", "ann@example.com", false},
      {"x_ann@example.com", "ann@example.com", false},
      {"x%ann@example.com", "ann@example.com", false},
      {"9ann@example.com", "ann@example.com", false},
      {"ann@example.com.au", "ann@example.com", false},
      {"ann@example.company", "ann@example.com", false},
      {"ann@example.com-mail.org", "ann@example.com", false},
      {"ann@example.com", "ann@example.co", false},
      {"joann@example.com", "example.com", false},
      // The first occurrence is part of a longer address, the second is not.
      {"joann@example.com / ann@example.com", "ann@example.com", true},
      // Nothing to look for.
      {"ann@example.com", "", false},
      {"ann@example.com", "   ", false},
      {"ann@example.com", "\xc2\xa0\xe3\x80\x80", false},  // no-break and ideographic spaces only
      {"", "ann@example.com", false},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the streamed text
  // and email tell which row failed.
  for (const auto& c : cases) {
    EXPECT_EQ(_email_in_text(c.text, c.email), c.matches) << "text=" << c.text << " email=" << c.email;
  }
}

class CalendlyPlanFile : public ::testing::Test {
 protected:
  // The stream is a temporary that dies at the end of its statement, so the file is flushed and
  // closed before the path is returned. Writing to a name already used truncates the old content.
  std::filesystem::path write(const std::string& name, const std::string& text) {
    auto p = dir_.path() / name;
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  // Every test gets its own fixture object and so its own directory; names such as bad.json cannot
  // clash between tests.
  qt::TempDir dir_;
};

TEST_F(CalendlyPlanFile, LoadsObjectsAndNullRefusesOtherValues) {
  // In the expected value the inner {1} builds the one-element array [1], while the outer list
  // becomes an object because each of its entries is a pair starting with a string.
  EXPECT_EQ(_load_plan(write("obj.json", R"({"row_selector": "tr", "x": [1]})")),
            (nlohmann::json{{"row_selector", "tr"}, {"x", {1}}}));
  EXPECT_TRUE(_load_plan(write("null.json", "null")).is_null());
  EXPECT_EQ(_load_plan(write("empty.json", "{}")), nlohmann::json::object());

  // All four are valid JSON, so the refusal has to come from the type check and not from the
  // parser.
  const char* not_objects[] = {"[1, 2]", "\"text\"", "3", "true"};
  for (const char* text : not_objects) {
    auto p = write("bad.json", text);
    try {
      _load_plan(p);
      // Reached only when no exception was thrown. It records the failure without leaving the
      // loop, so the other values are still tried.
      ADD_FAILURE() << "accepted " << text;
    } catch (const TypeError& e) {
      EXPECT_NE(std::string(e.what()).find("dict"), std::string::npos) << e.what();
    }
  }
  // Text that breaks off after the colon surfaces as the parser's own exception, which does not
  // derive from std::runtime_error; a file that cannot be found is told apart from it by type.
  EXPECT_THROW(_load_plan(write("broken.json", "{\"a\": ")), nlohmann::json::parse_error);
  EXPECT_THROW(_load_plan(dir_.path() / "missing.json"), std::runtime_error);
}

TEST_F(CalendlyPlanFile, RequiredAndOptionalKeys) {
  // One plan serves all the checks below: a usable number, a negative one, and a string that
  // merely looks like a number.
  const nlohmann::json plan = {{"row_selector", "tr"}, {"wait", 1.5}, {"neg", -1}, {"txt", "3"}};
  EXPECT_EQ(plan_required_text(plan, "row_selector"), "tr");
  EXPECT_THROW(plan_required(plan, "operation_type"), std::out_of_range);
  // A null plan passes _load_plan, so it is refused here, as a wrong type and not as a missing
  // key.
  EXPECT_THROW(plan_required(nlohmann::json(), "operation_type"), TypeError);
  EXPECT_THROW(plan_required_text(plan, "wait"), TypeError);
  EXPECT_EQ(plan_optional(plan, "absent", 3), 3);
  EXPECT_DOUBLE_EQ(plan_seconds(plan["wait"], "wait"), 1.5);
  // Zero is the lowest accepted wait. Below it the value is at fault (ValueError), whereas the
  // string "3" is refused for its type and never converted.
  EXPECT_DOUBLE_EQ(plan_seconds(nlohmann::json(0), "wait"), 0.0);
  EXPECT_THROW(plan_seconds(plan["neg"], "neg"), ValueError);
  EXPECT_THROW(plan_seconds(plan["txt"], "txt"), TypeError);
}

TEST(CalendlyPlanFiles, ShipBesideTheLibraryAsObjects) {
  for (const auto* path : {&REMOVE_USER_PLAN_PATH(), &CHANGE_ROLE_PLAN_PATH()}) {
    // ASSERT ends the whole test here, since loading a plan that does not exist would only throw.
    ASSERT_TRUE(std::filesystem::exists(*path)) << *path;
    EXPECT_EQ(path->parent_path().filename(), "plans");
    // Beside the built library file, not in the source tree.
    EXPECT_TRUE(std::filesystem::exists(path->parent_path().parent_path() / "libworkflows.so")) << *path;
    auto plan = _load_plan(*path);
    // Null also loads without an error, so the type is checked before the keys are.
    ASSERT_TRUE(plan.is_object());
    EXPECT_TRUE(plan.contains("operation_type"));
    EXPECT_TRUE(plan.contains("row_selector"));
  }
  EXPECT_EQ(REMOVE_USER_PLAN_PATH().filename(), "remove_user.json");
  EXPECT_EQ(CHANGE_ROLE_PLAN_PATH().filename(), "change_role.json");
  auto remove = _load_plan(REMOVE_USER_PLAN_PATH());
  EXPECT_TRUE(remove.contains("delete_button_selector"));
  auto change = _load_plan(CHANGE_ROLE_PLAN_PATH());
  EXPECT_TRUE(change.contains("menu_button_selector"));
}

TEST(CalendlyModels, ParametersNeedANonBlankAddress) {
  using models::Json;
  // The unknown key "x" is dropped from the result instead of causing an error.
  EXPECT_EQ(validate_calendly_params(*CalendlyRemoveUserFields(), Json{{"email", "ann@example.com"}, {"x", 1}}),
            (Json{{"email", "ann@example.com"}}));
  EXPECT_EQ(validate_calendly_params(*CalendlyChangeRoleFields(), Json{{"email", "a@b.io"}, {"role", "Admin"}}),
            (Json{{"email", "a@b.io"}, {"role", "Admin"}}));

  struct Bad {
    // Points at the model handle that the accessor returns by reference, hence the double
    // dereference in the loop: once to the handle, once more to the model.
    const models::ModelPtr* model;
    // nullopt stands for no parameters given at all, a separate case from an empty object; both
    // must be refused.
    std::optional<Json> params;
  };
  const Bad bad[] = {
      {&CalendlyRemoveUserFields(), Json{{"email", ""}}},
      {&CalendlyRemoveUserFields(), Json{{"email", " \t "}}},
      {&CalendlyRemoveUserFields(), Json::object()},
      {&CalendlyRemoveUserFields(), std::nullopt},
      {&CalendlyChangeRoleFields(), Json{{"email", "a@b.io"}}},
      {&CalendlyChangeRoleFields(), Json{{"email", ""}, {"role", "Admin"}}},
  };
  for (const auto& b : bad) {
    EXPECT_THROW(validate_calendly_params(**b.model, b.params), models::ValidationError)
        << (b.params ? b.params->dump() : "none");
  }
  // The dispatcher validates with the model alone: it refuses the blank address too.
  try {
    CalendlyRemoveUserFields()->model_validate(Json{{"email", "  "}});
    ADD_FAILURE() << "blank address accepted";
  } catch (const models::ValidationError& e) {
    // Must be an ASSERT: the next lines index the first issue, which would be out of bounds on an
    // empty list.
    ASSERT_EQ(e.issues().size(), 1u);
    EXPECT_EQ(e.issues()[0].path, "email");
    EXPECT_EQ(e.issues()[0].message, "Value error, email must not be empty");
  }
}

TEST(CalendlyModels, ResultMapHoldsSuccessAndError) {
  using models::Json;
  // A result without "error" comes back with the key present and null, so readers of the map can
  // rely on both keys.
  EXPECT_EQ(CalendlyRemoveUserResult()->model_validate(Json{{"success", true}}),
            (Json{{"success", true}, {"error", nullptr}}));
  EXPECT_EQ(CalendlyChangeRoleResult()->model_validate(Json{{"success", false}, {"error", "x"}}),
            (Json{{"success", false}, {"error", "x"}}));
}

TEST(CalendlyRoleScript, MatchesTheGoldenCopies) {
  const auto dir = qt::fixtures_dir() / "calendly" / "js_select";
  struct Case {
    const char* role;
    const char* controls;
    const char* golden;
  };
  // The "am" role is split into two literals because a hex escape takes in every hex digit that
  // follows; unsplit, the "a" would be read as part of \xab.
  const Case cases[] = {
      {"Admin", "role-select-7-options", "admin_derived.js"},
      {"Group Admin", "role-select-7-options", "group_admin_derived.js"},
      {"ADMIN", "", "no_controls.js"},
      {"t\xc3\xab" "am \"Lead\"\\ops", "", "escaped.js"},
      // A list id of another form is searched by option text, never clicked.
      {"Admin", "role-listbox-9", "in_listbox.js"},
  };
  // The whole script is compared byte for byte, so a change in spacing or quoting in the generated
  // text also needs new golden files.
  for (const auto& c : cases) {
    EXPECT_EQ(js_select_for(c.role, c.controls), qt::read_text(dir / c.golden)) << c.golden;
  }
  // The page lower-cases option texts over all of Unicode; so does the target.
  EXPECT_EQ(js_select_for("ÉDITEUR", ""), js_select_for("éditeur", ""));
  EXPECT_NE(js_select_for("ÉDITEUR", "").find("\\u00e9diteur"), std::string::npos);
  // Shows what js_select_for derives from "Admin" and "role-select-7-options": the target "admin"
  // and the option id "role-select-7-option-admin", giving the same golden script.
  EXPECT_EQ(_compose_js_select("admin", "role-select-7-option-admin"),
            qt::read_text(dir / "admin_derived.js"));
}

TEST(CalendlyRegistration, RegistersBothOperationsOnceWithTheirModels) {
  // The registry is shared by the whole process, so it is emptied first; otherwise the count of 2
  // below could include entries left by other tests.
  automation::clear_registry();
  register_calendly_operations();
  // The repeated call must neither throw nor add entries, which the size check further down
  // confirms.
  register_calendly_operations();
  const auto& remove = automation::get_operation("calendly_remove_user");
  EXPECT_EQ(remove.input_params_schema(), CalendlyRemoveUserFields());
  EXPECT_EQ(remove.expected_output_schema(), CalendlyRemoveUserResult());
  const auto& change = automation::get_operation(CHANGE_ROLE_OPERATION_KEY);
  EXPECT_EQ(change.operation_key(), "calendly_change_user_role");
  EXPECT_EQ(change.input_params_schema(), CalendlyChangeRoleFields());
  EXPECT_EQ(automation::OPERATION_REGISTRY().size(), 2u);

  // Only the removal is destructive (screenshots around it).
  bool remove_destructive = false, change_destructive = false;
  for (const char* key : actions::DESTRUCTIVE_OPERATIONS) {
    // Building a std::string makes this compare characters and not pointers. The flags are or-ed
    // so that a later key cannot undo an earlier match.
    remove_destructive |= std::string(key) == REMOVE_USER_OPERATION_KEY;
    change_destructive |= std::string(key) == CHANGE_ROLE_OPERATION_KEY;
  }
  EXPECT_TRUE(remove_destructive);
  EXPECT_FALSE(change_destructive);
  // Leaves no operations behind for tests that run later in the same process.
  automation::clear_registry();
}

}  // namespace
