/*
 * Checks JSON input against a declared list of fields and describes the same fields as a JSON
 * schema. model_validate walks the fields, sends present values through convert, runs a field's
 * own check on the converted result and gathers the problems, so that one ValidationError reports
 * them together. Nested models go back through model_validate, and their issue paths get the outer
 * field's path in front. json_schema walks the same fields and lifts nested definitions into one
 * top-level $defs map. Both walks leave the model unchanged.
 */
#include "automation/model.h"
#include "common/text.h"

#include <cctype>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <sstream>

namespace quenlo::models {
namespace {

// Builds dotted paths for issues: "tags" and "1" give "tags.1"; an empty base gives the name
// alone.
std::string join_path(const std::string& base, const std::string& name) {
  return base.empty() ? name : base + "." + name;
}

// Outcome of converting one value: the value, or the reason it fails.
struct Converted {
  // Usable only when error and nested_issues are both empty; model_validate tests both before
  // storing it.
  Json value;
  std::string error;  // empty: ok
  // Problems that carry their own full path, from list items or an inner model. The error text
  // stays empty in that case.
  std::vector<Issue> nested_issues;
};

Converted fail(std::string msg) { return Converted{nullptr, std::move(msg), {}}; }
Converted ok(Json v) { return Converted{std::move(v), {}, {}}; }

// Integer text: optional sign, digits, optionally "." followed by zeros only.
std::optional<int64_t> parse_int_text(const std::string& raw) {
  std::string s = trim(raw);
  if (s.empty()) return std::nullopt;
  size_t i = 0;
  bool neg = false;
  if (s[i] == '+' || s[i] == '-') {
    neg = s[i] == '-';
    ++i;
  }
  size_t digits_start = i;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
  if (i == digits_start) return std::nullopt;
  std::string digits = s.substr(digits_start, i - digits_start);
  if (i < s.size()) {
    if (s[i] != '.') return std::nullopt;
    // "12.00" and "12." both give 12, while "12.5" stops at the 5 and is refused.
    ++i;
    while (i < s.size() && s[i] == '0') ++i;
    if (i != s.size()) return std::nullopt;
  }
  try {
    size_t used = 0;
    // A plus sign is dropped and a minus put back. Digits beyond the range of long long make stoll
    // throw, which the catch turns into "no value".
    long long v = std::stoll((neg ? "-" : "") + digits, &used);
    return static_cast<int64_t>(v);
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<double> parse_float_text(const std::string& raw) {
  std::string s = trim(raw);
  if (s.empty()) return std::nullopt;
  try {
    size_t used = 0;
    double v = std::stod(s, &used);
    // stod stops at the first character it cannot use: "3.5kg" uses 3 of its 5 characters and is
    // refused.
    if (used != s.size()) return std::nullopt;
    return v;
  } catch (...) {
    return std::nullopt;
  }
}

Converted convert(const Field& f, Kind kind, const Json& v, const std::string& path);

Converted convert_text(const Json& v) {
  if (v.is_string()) return ok(v);
  return fail("Input should be a valid string");
}

Converted convert_integer(const Json& v) {
  if (v.is_number_integer()) return ok(v);
  // JSON booleans are not numbers to the library, so they need their own case: true becomes 1 and
  // false 0.
  if (v.is_boolean()) return ok(v.get<bool>() ? 1 : 0);
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!std::isfinite(d)) return fail("Input should be a finite number");
    // 3.0 passes and is stored as the integer 3; 3.5 is refused rather than rounded.
    if (d != std::floor(d)) return fail("Input should be a valid integer, got a number with a fractional part");
    // The int64 range ends near 9.223e18. Casting a double outside it is undefined behaviour, so
    // the slightly tighter bound must be tested before the cast.
    if (d < -9.2e18 || d > 9.2e18) return fail("Input should be a valid integer, got a number too large");
    return ok(static_cast<int64_t>(d));
  }
  if (v.is_string()) {
    if (auto i = parse_int_text(v.get<std::string>())) return ok(*i);
    return fail("Input should be a valid integer, unable to parse string as an integer");
  }
  return fail("Input should be a valid integer");
}

Converted convert_number(const Json& v) {
  // Numbers keep the form they came in: an integer 3 stays an integer and is not turned into 3.0.
  if (v.is_number()) return ok(v);
  if (v.is_boolean()) return ok(v.get<bool>() ? 1.0 : 0.0);
  if (v.is_string()) {
    if (auto d = parse_float_text(v.get<std::string>())) return ok(*d);
    return fail("Input should be a valid number, unable to parse string as a number");
  }
  return fail("Input should be a valid number");
}

Converted convert_boolean(const Json& v) {
  static const std::set<std::string> truthy{"1", "on", "t", "true", "y", "yes"};
  static const std::set<std::string> falsy{"0", "off", "f", "false", "n", "no"};
  if (v.is_boolean()) return ok(v);
  if (v.is_number()) {
    // Reading as double treats 1 and 1.0 alike; a number other than 0 or 1, such as 2, is refused.
    double d = v.get<double>();
    if (d == 0) return ok(false);
    if (d == 1) return ok(true);
    return fail("Input should be a valid boolean, unable to interpret input");
  }
  if (v.is_string()) {
    // Trimming and lowercasing make " Yes " match "yes"; the word sets hold lowercase entries, so
    // new ones must be lowercase too.
    std::string s = ascii_lower(trim(v.get<std::string>()));
    if (truthy.count(s)) return ok(true);
    if (falsy.count(s)) return ok(false);
    return fail("Input should be a valid boolean, unable to interpret input");
  }
  return fail("Input should be a valid boolean");
}

// Converts one value to the given kind. The kind is passed apart from the field so that a list can
// reuse its own field for its items with item_kind. Failures come back in the result, either as
// error, for the value itself, or as nested_issues, for something inside it.
Converted convert(const Field& f, Kind kind, const Json& v, const std::string& path) {
  switch (kind) {
    case Kind::Text:
      return convert_text(v);
    case Kind::Integer:
      return convert_integer(v);
    case Kind::Number:
      return convert_number(v);
    case Kind::Boolean:
      return convert_boolean(v);
    case Kind::Map:
      if (v.is_object()) return ok(v);
      return fail("Input should be a valid dictionary");
    case Kind::Any:
      return ok(v);
    case Kind::List: {
      if (!v.is_array()) return fail("Input should be a valid list");
      Converted out = ok(Json::array());
      for (size_t i = 0; i < v.size(); ++i) {
        std::string item_path = join_path(path, std::to_string(i));
        if (f.item_kind == Kind::List || f.item_kind == Kind::Nested) {
          // Nested lists of lists / models are not needed by any model; keep items as they are.
          out.value.push_back(v[i]);
          continue;
        }
        // Goes only one level down, since list and nested item kinds were handled above. A bad
        // item is recorded and the loop goes on, so several bad items are reported at once.
        Converted c = convert(f, f.item_kind, v[i], item_path);
        if (!c.error.empty())
          out.nested_issues.push_back({item_path, c.error});
        else
          out.value.push_back(std::move(c.value));
      }
      return out;
    }
    case Kind::Nested: {
      if (!v.is_object() || !f.nested)
        return fail("Input should be a valid dictionary or instance of " +
                    (f.nested ? f.nested->name() : std::string("model")));
      try {
        return ok(f.nested->model_validate(v));
      } catch (const ValidationError& e) {
        Converted out = ok(nullptr);
        // An inner issue at "city" under the field "address" becomes "address.city". The null
        // value is a placeholder that model_validate discards because issues are present.
        for (const auto& is : e.issues()) out.nested_issues.push_back({join_path(path, is.path), is.message});
        return out;
      }
    }
  }
  return fail("Unsupported field kind");
}

// Gives the JSON schema type name. An empty text means no "type" entry is written; kind_schema
// tests for it by looking at the first character.
const char* kind_type(Kind k) {
  switch (k) {
    case Kind::Text:
      return "string";
    case Kind::Integer:
      return "integer";
    case Kind::Number:
      return "number";
    case Kind::Boolean:
      return "boolean";
    case Kind::Map:
      return "object";
    case Kind::List:
      return "array";
    case Kind::Any:
    case Kind::Nested:
      return "";
  }
  return "";
}

// Makes a schema title from a field name: "max_items" becomes "Max Items". Letters that do not
// start a word are left as they are.
std::string title_of(const std::string& name) {
  std::string out;
  bool start = true;
  for (char c : name) {
    if (c == '_') {
      out += ' ';
      start = true;
    } else {
      out += start ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
      start = false;
    }
  }
  return out;
}

// Returns the schema of the field's kind alone; json_schema adds title, description and default. A
// nested model yields just a $ref, and its full schema goes into defs, which the caller shares
// across the fields.
Json kind_schema(const Field& f, Json& defs) {
  Json s = Json::object();
  if (f.kind == Kind::Nested && f.nested) {
    // Definitions are keyed by model name, so a model used by two fields is described once, and
    // different models in one schema need different names.
    if (!defs.contains(f.nested->name())) {
      Json sub = f.nested->json_schema();
      if (sub.contains("$defs")) {
        // The inner schema brings its own $defs, but references start at the root "#/$defs/", so
        // the entries are moved up and removed from the inner copy.
        for (auto& [k, v] : sub["$defs"].items()) defs[k] = v;
        sub.erase("$defs");
      }
      defs[f.nested->name()] = sub;
    }
    s["$ref"] = "#/$defs/" + f.nested->name();
  } else if (f.kind == Kind::List) {
    s["type"] = "array";
    Json items = Json::object();
    if (*kind_type(f.item_kind)) items["type"] = kind_type(f.item_kind);
    s["items"] = items;
  } else if (*kind_type(f.kind)) {
    s["type"] = kind_type(f.kind);
  }
  return s;
}

}  // namespace

namespace {
// Builds a count line, then two lines for each issue: its path and the indented message. An empty
// path, used when the input as a whole is wrong, shows as "(input)".
std::string render_issues(const std::string& model, const std::vector<Issue>& issues) {
  std::ostringstream out;
  out << issues.size() << (issues.size() == 1 ? " validation error for " : " validation errors for ") << model;
  for (const auto& is : issues) {
    out << "\n" << (is.path.empty() ? std::string("(input)") : is.path) << "\n  " << is.message;
  }
  return out.str();
}
}  // namespace

// The base class is initialised first, so the text is rendered before issues is moved into the
// member.
ValidationError::ValidationError(const std::string& model, std::vector<Issue> issues)
    : std::runtime_error(render_issues(model, issues)), model_(model), issues_(std::move(issues)) {}

Model::Model(std::string name, std::vector<Field> fields) : name_(std::move(name)), fields_(std::move(fields)) {
  // The checks use name_ and fields_ because the parameters have been moved from. Refusing a
  // nested field without a model here lets model_validate use f.nested->name() without a test.
  std::set<std::string> names;
  for (const auto& f : fields_) {
    if (!names.insert(f.name).second) throw std::invalid_argument("Duplicate field " + f.name + " in " + name_);
    if (f.kind == Kind::Nested && !f.nested) throw std::invalid_argument("Field " + f.name + " needs a nested model");
  }
}

// The pointer refers into this model's own field list and is valid only while the model lives; an
// unknown name gives null.
const Field* Model::field(const std::string& name) const {
  for (const auto& f : fields_)
    if (f.name == name) return &f;
  return nullptr;
}

// Converts the input to Json, which selects the overload below; the rules are kept there alone.
Json Model::model_validate(const nlohmann::json& input) const { return model_validate(Json(input)); }

// Returns a new map holding only declared fields, so unknown input keys are dropped without an
// issue. Nothing is returned if any field fails.
Json Model::model_validate(const Json& input) const {
  if (!input.is_object())
    throw ValidationError(name_, {{"", "Input should be a valid dictionary or instance of " + name_}});
  Json out = Json::object();
  std::vector<Issue> issues;
  for (const auto& f : fields_) {
    auto it = input.find(f.name);
    // Missing is different from null: a required field that is absent is an issue even if
    // nullable. A default is stored as it is, without conversion or check.
    if (it == input.end()) {
      if (f.required)
        issues.push_back({f.name, "Field required"});
      else
        out[f.name] = f.default_value;
      continue;
    }
    const Json& v = *it;
    // An allowed null is stored directly, so the field's own check does not see it. For other
    // fields, null goes on and fails with the message of its kind.
    if (v.is_null() && (f.nullable || f.kind == Kind::Any)) {
      out[f.name] = nullptr;
      continue;
    }
    Converted c = v.is_null() && f.kind == Kind::Nested
                      ? fail("Input should be a valid dictionary or instance of " + f.nested->name())
                      : convert(f, f.kind, v, f.name);
    if (!c.error.empty()) {
      issues.push_back({f.name, c.error});
    } else if (!c.nested_issues.empty()) {
      // Reached before the field's own check, which therefore runs only on a completely converted
      // value.
      issues.insert(issues.end(), c.nested_issues.begin(), c.nested_issues.end());
    } else if (auto reason = f.check ? f.check(c.value) : std::nullopt) {
      issues.push_back({f.name, "Value error, " + *reason});
    } else {
      out[f.name] = std::move(c.value);
    }
  }
  // Thrown after the loop, so the error lists the problems of all fields and not just the first.
  if (!issues.empty()) throw ValidationError(name_, std::move(issues));
  return out;
}

Json Model::json_schema() const {
  Json defs = Json::object();
  Json props = Json::object();
  Json required = Json::array();
  for (const auto& f : fields_) {
    Json p = Json::object();
    Json base = kind_schema(f, defs);
    if (f.nullable) {
      // A nullable field wraps its base schema, which may be a $ref, as one of two alternatives,
      // the other being null. Title, description and default stay outside the wrapper.
      p["anyOf"] = Json::array({base, Json{{"type", "null"}}});
    } else {
      for (auto& [k, v] : base.items()) p[k] = v;
    }
    p["title"] = title_of(f.name);
    if (!f.description.empty()) p["description"] = f.description;
    if (f.required)
      required.push_back(f.name);
    else
      p["default"] = f.default_value;
    props[f.name] = p;
  }
  Json schema = Json::object();
  // $defs and "required" are left out when empty; kind_schema relies on testing for $defs in the
  // schemas of inner models.
  if (!defs.empty()) schema["$defs"] = defs;
  schema["title"] = name_;
  schema["type"] = "object";
  schema["properties"] = props;
  if (!required.empty()) schema["required"] = required;
  return schema;
}

Field required_field(std::string name, Kind kind, std::string description) {
  Field f;
  f.name = std::move(name);
  f.kind = kind;
  f.required = true;
  f.description = std::move(description);
  return f;
}

// Stores the default used when the key is missing. It should already have the field's kind, as
// validation does not convert it.
Field optional_field(std::string name, Kind kind, Json default_value, std::string description) {
  Field f;
  f.name = std::move(name);
  f.kind = kind;
  f.default_value = std::move(default_value);
  f.description = std::move(description);
  return f;
}

// Builds on optional_field, so the key may be missing, and additionally accepts an explicit null.
Field nullable_field(std::string name, Kind kind, std::string description, Json default_value) {
  Field f = optional_field(std::move(name), kind, std::move(default_value), std::move(description));
  f.nullable = true;
  return f;
}

Field list_field(std::string name, Kind item_kind, bool required, std::string description) {
  Field f;
  f.name = std::move(name);
  f.kind = Kind::List;
  f.item_kind = item_kind;
  f.required = required;
  // An optional list that is missing from the input becomes an empty array.
  if (!required) f.default_value = Json::array();
  f.description = std::move(description);
  return f;
}

// Required and nullable are independent here: a field can demand its key and still accept null.
// The nested pointer must be set, or the Model constructor throws.
Field nested_field(std::string name, ModelPtr nested, bool required, bool nullable, std::string description) {
  Field f;
  f.name = std::move(name);
  f.kind = Kind::Nested;
  f.nested = std::move(nested);
  f.required = required;
  f.nullable = nullable;
  f.description = std::move(description);
  return f;
}

// The result is shared and const, so several parent fields can hold the same nested model without
// copying it.
ModelPtr make_model(std::string name, std::vector<Field> fields) {
  return std::make_shared<const Model>(std::move(name), std::move(fields));
}

}  // namespace quenlo::models
