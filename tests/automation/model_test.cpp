/*
 * Checks how a model turns loosely typed JSON into a complete record, or into a list of issues
 * with a path for each failing field. Two parameterised suites share the schema from
 * sample_model(): one feeds input that must convert, the other input that must throw
 * ValidationError. The single tests after them look at the record as a whole, at the JSON schema
 * and at building a model with a repeated field name. The tests build their models afresh, so they
 * share no state.
 */
#include "automation/model.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace quenlo::models {
namespace {

// The label default differs from null, so a test can tell that defaults inside a nested record are
// filled in: {"flag":"true"} comes back with flag true and label "none-yet".
ModelPtr inner_model() {
  return make_model("Inner", {
                                 required_field("flag", Kind::Boolean, "A flag"),
                                 nullable_field("label", Kind::Text, "A label", "none-yet"),
                             });
}

// Only name is required, so {"name":"a"} is the smallest valid input and a case adds just the
// field it is about. The order of the fields matters: the key order test, the schema test and the
// "several" case all compare against it.
ModelPtr sample_model() {
  return make_model("Sample", {
                                  required_field("name", Kind::Text, "The name"),
                                  optional_field("count", Kind::Integer, 2, "How many"),
                                  optional_field("ratio", Kind::Number, 0.5, "A ratio"),
                                  optional_field("enabled", Kind::Boolean, true, "On or off"),
                                  nullable_field("note", Kind::Text, "Free text"),
                                  optional_field("extra", Kind::Map, Json::object(), "Extra data"),
                                  list_field("tags", Kind::Text, false, "Tags"),
                                  nested_field("inner", inner_model(), false, true, "Nested"),
                              });
}

struct ValidCase {
  const char* label;
  const char* input;
  const char* field;
  // Compared by JSON equality, which takes an integer and a float of equal value as equal. A case
  // therefore checks the value, not whether 2 is stored as 2 or 2.0.
  Json expected;
};

// GoogleTest finds this through the argument's namespace and prints the label for a failing case;
// without it the struct would be shown as raw bytes.
void PrintTo(const ValidCase& c, std::ostream* os) { *os << c.label; }

class ModelValidTest : public ::testing::TestWithParam<ValidCase> {};

TEST_P(ModelValidTest, ConvertsAndDefaults) {
  const auto& c = GetParam();
  Json record = sample_model()->model_validate(Json::parse(c.input));
  // This has to stop the test: operator[] on a missing key of a mutable JSON object inserts null,
  // and the cases that expect null would then pass.
  ASSERT_TRUE(record.contains(c.field)) << record.dump();
  EXPECT_EQ(record[c.field], c.expected) << record.dump();
}

// Labels become part of the test names, so they must be unique in this list and hold only letters,
// digits and underscores. The integer cases show the conversions: 3.0 gives 3, " 7 " gives 7 and
// true gives 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, ModelValidTest,
    ::testing::Values(
        ValidCase{"default_int", R"({"name":"a"})", "count", 2},
        ValidCase{"default_null", R"({"name":"a"})", "note", nullptr},
        ValidCase{"default_list", R"({"name":"a"})", "tags", Json::array()},
        ValidCase{"default_nested_null", R"({"name":"a"})", "inner", nullptr},
        ValidCase{"int_from_whole_float", R"({"name":"a","count":3.0})", "count", 3},
        ValidCase{"int_from_text", R"({"name":"a","count":" 7 "})", "count", 7},
        ValidCase{"int_zero", R"({"name":"a","count":0})", "count", 0},
        ValidCase{"int_from_bool", R"({"name":"a","count":true})", "count", 1},
        ValidCase{"number_from_int", R"({"name":"a","ratio":2})", "ratio", 2},
        ValidCase{"number_from_text", R"({"name":"a","ratio":"1.25"})", "ratio", 1.25},
        ValidCase{"bool_from_text_yes", R"({"name":"a","enabled":"YES"})", "enabled", true},
        ValidCase{"bool_from_text_off", R"({"name":"a","enabled":"off"})", "enabled", false},
        ValidCase{"bool_from_zero", R"({"name":"a","enabled":0})", "enabled", false},
        ValidCase{"explicit_null", R"({"name":"a","note":null})", "note", nullptr},
        ValidCase{"nested_from_map", R"({"name":"a","inner":{"flag":"true"}})", "inner",
                  Json::parse(R"({"flag":true,"label":"none-yet"})")},
        ValidCase{"nested_null", R"({"name":"a","inner":null})", "inner", nullptr},
        ValidCase{"list_items", R"({"name":"a","tags":["x","y"]})", "tags", Json::parse(R"(["x","y"])")}),
    [](const auto& info) { return std::string(info.param.label); });

struct InvalidCase {
  const char* label;
  const char* input;
  // The complete list in field order, so an unexpected extra issue fails the case too. List items
  // are addressed by their index from 0: in ["x",3] the 3 is tags.1. A nested field follows its
  // parent's name, as in inner.flag.
  std::vector<std::string> paths;
  const char* message_part;  // in the first issue's message
};

void PrintTo(const InvalidCase& c, std::ostream* os) { *os << c.label; }

class ModelInvalidTest : public ::testing::TestWithParam<InvalidCase> {};

TEST_P(ModelInvalidTest, ListsEveryFailingField) {
  const auto& c = GetParam();
  try {
    sample_model()->model_validate(Json::parse(c.input));
    // FAIL returns from the test, so input that validates is reported; otherwise the catch block
    // would be skipped and the case would pass unchecked.
    FAIL() << "validated: " << c.input;
  } catch (const ValidationError& e) {
    std::vector<std::string> paths;
    for (const auto& is : e.issues()) paths.push_back(is.path);
    EXPECT_EQ(paths, c.paths);
    // The comparison above lets the test go on when it fails, and indexing an empty list below
    // would be undefined.
    ASSERT_FALSE(e.issues().empty());
    EXPECT_NE(e.issues()[0].message.find(c.message_part), std::string::npos) << e.issues()[0].message;
    EXPECT_EQ(e.model(), "Sample");
    for (const auto& p : c.paths) EXPECT_NE(std::string(e.what()).find(p), std::string::npos) << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ModelInvalidTest,
    ::testing::Values(
        InvalidCase{"missing_required", R"({})", {"name"}, "Field required"},
        InvalidCase{"null_for_required_text", R"({"name":null})", {"name"}, "valid string"},
        InvalidCase{"number_for_text", R"({"name":5})", {"name"}, "valid string"},
        InvalidCase{"fractional_int", R"({"name":"a","count":2.5})", {"count"}, "fractional part"},
        InvalidCase{"int_text_fraction", R"({"name":"a","count":"2.5"})", {"count"}, "unable to parse"},
        InvalidCase{"null_for_int", R"({"name":"a","count":null})", {"count"}, "valid integer"},
        InvalidCase{"bool_two", R"({"name":"a","enabled":2})", {"enabled"}, "valid boolean"},
        InvalidCase{"bool_text", R"({"name":"a","enabled":"maybe"})", {"enabled"}, "valid boolean"},
        InvalidCase{"map_wrong", R"({"name":"a","extra":[1]})", {"extra"}, "valid dictionary"},
        InvalidCase{"list_item_wrong", R"({"name":"a","tags":["x",3]})", {"tags.1"}, "valid string"},
        InvalidCase{"nested_missing", R"({"name":"a","inner":{}})", {"inner.flag"}, "Field required"},
        InvalidCase{"nested_not_map", R"({"name":"a","inner":"x"})", {"inner"}, "instance of Inner"},
        InvalidCase{"several", R"({"count":1.5,"enabled":"nah"})", {"name", "count", "enabled"}, "Field required"}),
    [](const auto& info) { return std::string(info.param.label); });

// The input names two of the eight fields. The record must list all eight in the order of
// sample_model(), with the gaps filled by defaults.
TEST(ModelTest, DropsUnknownKeysAndKeepsFieldOrder) {
  Json record = sample_model()->model_validate(Json::parse(R"({"zzz":1,"name":"a","count":4})"));
  EXPECT_FALSE(record.contains("zzz"));
  std::vector<std::string> keys;
  for (auto& [k, v] : record.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "count", "ratio", "enabled", "note", "extra", "tags", "inner"}));
  // The dump validates again to itself.
  EXPECT_EQ(sample_model()->model_dump(record), record);
}

TEST(ModelTest, RejectsInputThatIsNotAMap) {
  try {
    sample_model()->model_validate(Json::array());
    FAIL();
  } catch (const ValidationError& e) {
    // The issue concerns the input as a whole and not one field, so its path is empty.
    ASSERT_EQ(e.issues().size(), 1u);
    EXPECT_EQ(e.issues()[0].path, "");
  }
}

// A caller that holds a plain nlohmann::json need not convert it first, and the text "3" still
// becomes the number 3.
TEST(ModelTest, PlainJsonInputIsAccepted) {
  nlohmann::json plain = {{"name", "a"}, {"count", "3"}};
  EXPECT_EQ(sample_model()->model_validate(plain)["count"], 3);
}

// Only name is listed as required, since the other fields may be left out. A nullable field is an
// anyOf with its own type at index 0 and null at index 1; a nested model is a $ref into $defs.
TEST(ModelTest, SchemaCarriesDescriptionsDefaultsAndNested) {
  Json s = sample_model()->json_schema();
  EXPECT_EQ(s["title"], "Sample");
  EXPECT_EQ(s["required"], Json::array({"name"}));
  EXPECT_EQ(s["properties"]["name"]["description"], "The name");
  EXPECT_EQ(s["properties"]["name"]["type"], "string");
  EXPECT_EQ(s["properties"]["count"]["default"], 2);
  EXPECT_EQ(s["properties"]["note"]["anyOf"][1]["type"], "null");
  EXPECT_EQ(s["properties"]["inner"]["anyOf"][0]["$ref"], "#/$defs/Inner");
  EXPECT_EQ(s["$defs"]["Inner"]["properties"]["flag"]["description"], "A flag");
  EXPECT_EQ(s["properties"]["tags"]["items"]["type"], "string");
  std::vector<std::string> order;
  for (auto& [k, v] : s["properties"].items()) order.push_back(k);
  EXPECT_EQ(order.front(), "name");
  EXPECT_EQ(order.back(), "inner");
}

// The repeated name is refused while the model is built, before any input is validated.
TEST(ModelTest, DuplicateFieldNamesAreAProgrammingError) {
  EXPECT_THROW(make_model("Bad", {required_field("a", Kind::Text), required_field("a", Kind::Text)}),
               std::invalid_argument);
}

}  // namespace
}  // namespace quenlo::models
