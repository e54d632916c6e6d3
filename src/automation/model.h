#pragma once
// A small validation-model layer: typed fields with defaults, descriptions and
// validation, for plan records and operation parameters. A validated record is
// the model's JSON dump (an ordered object with every field, in field order).
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quenlo::models {

using Json = nlohmann::ordered_json;

class Model;
using ModelPtr = std::shared_ptr<const Model>;

enum class Kind { Text, Integer, Number, Boolean, Map, List, Any, Nested };

struct Field {
  std::string name;
  Kind kind = Kind::Any;
  bool required = false;       // no default: absent -> "Field required"
  Json default_value;          // used when absent and not required
  bool nullable = false;       // null accepted (optional fields only)
  std::string description;     // for plan authors; shown in the JSON schema
  ModelPtr nested;             // Kind::Nested: the nested model (built from a map)
  Kind item_kind = Kind::Any;  // Kind::List: the items' kind
  // Extra rule on the converted value: the reason it fails, or nullopt.
  std::function<std::optional<std::string>(const Json&)> check;
};

struct Issue {
  std::string path;     // "pagination.max_pages", "users.0"
  std::string message;  // "Input should be a valid integer, got a number with a fractional part"
};

class ValidationError : public std::runtime_error {
 public:
  ValidationError(const std::string& model, std::vector<Issue> issues);
  const std::vector<Issue>& issues() const { return issues_; }
  const std::string& model() const { return model_; }

 private:
  std::string model_;
  std::vector<Issue> issues_;
};

class Model {
 public:
  Model(std::string name, std::vector<Field> fields);
  const std::string& name() const { return name_; }
  const std::vector<Field>& fields() const { return fields_; }
  // Applies the rules (defaults, unknown keys dropped, null only where
  // nullable, lax conversions, nested models) and returns the record.
  // Throws ValidationError listing every failing field.
  Json model_validate(const nlohmann::json& input) const;
  Json model_validate(const Json& input) const;
  // JSON schema of the model with the descriptions.
  Json json_schema() const;
  // The field of that name, or nullptr.
  const Field* field(const std::string& name) const;
  // A validated record as plain JSON (it already is its own dump); validates
  // first, so a hand-made record cannot slip through.
  Json model_dump(const Json& record) const { return model_validate(record); }

 private:
  std::string name_;
  std::vector<Field> fields_;
};

// Field builders, so model tables read like the field tables they come from.
Field required_field(std::string name, Kind kind, std::string description = {});
Field optional_field(std::string name, Kind kind, Json default_value, std::string description = {});
// Accepts null; absent takes `default_value` (null unless given).
Field nullable_field(std::string name, Kind kind, std::string description = {}, Json default_value = nullptr);
Field list_field(std::string name, Kind item_kind, bool required, std::string description = {});
// A nested model built from a map; nullable ones default to null.
Field nested_field(std::string name, ModelPtr nested, bool required, bool nullable, std::string description = {});

ModelPtr make_model(std::string name, std::vector<Field> fields);

}  // namespace quenlo::models
