#pragma once
// Generic plans for the three user-management operations (read, create,
// delete). A plan tells the executors of plan_runner.h how to act on one
// app's admin pages. Each plan is a validation model (model()) with a typed
// record for the executors; build one with designated initializers or from a
// map with model_validate (absent fields take their defaults, unknown keys
// are dropped, failures throw models::ValidationError naming every field).
#include <optional>
#include <string>

#include "automation/model.h"

namespace quenlo::automation {

struct PaginationConfig {
  bool has_pagination = false;  // required in a map
  std::optional<std::string> next_button_selector;
  std::optional<std::string> disabled_attribute = "disabled";
  std::optional<std::string> page_count_selector;

  static const models::ModelPtr& model();
  static PaginationConfig model_validate(const models::Json& input);
  static PaginationConfig from_record(const models::Json& record);  // an already validated record
  models::Json model_dump() const;
  static models::Json json_schema() { return model()->json_schema(); }
  bool operator==(const PaginationConfig&) const = default;
};

struct GetUsersPlan {
  std::string operation_type = "get_users";
  std::string start_url_template;  // required
  std::string extraction_code;     // required
  std::string parsing_code;        // required
  std::optional<std::string> pagination_code;
  std::string notes;

  static const models::ModelPtr& model();
  static GetUsersPlan model_validate(const models::Json& input);
  models::Json model_dump() const;
  static models::Json json_schema() { return model()->json_schema(); }
  bool operator==(const GetUsersPlan&) const = default;
};

struct AddUserPlan {
  std::string operation_type = "add_user";
  std::string start_url_template;  // required
  std::optional<std::string> add_button_selector;
  std::string email_input_selector;  // required
  std::optional<std::string> role_selector;
  std::string submit_button_selector;  // required
  std::optional<std::string> success_indicator_selector;
  std::optional<std::string> success_text_contains;
  std::optional<std::string> error_indicator_selector;
  long long wait_after_submit_seconds = 2;
  std::string notes;

  static const models::ModelPtr& model();
  static AddUserPlan model_validate(const models::Json& input);
  models::Json model_dump() const;
  static models::Json json_schema() { return model()->json_schema(); }
  bool operator==(const AddUserPlan&) const = default;
};

struct RemoveUserPlan {
  std::string operation_type = "remove_user";
  std::string start_url_template;      // required
  std::string row_selector;            // required
  std::string email_selector;          // required
  std::string delete_button_selector;  // required
  bool has_confirmation_modal = true;
  std::optional<std::string> confirmation_modal_selector;
  std::optional<std::string> confirm_button_selector;
  std::optional<std::string> success_indicator_selector;
  std::optional<PaginationConfig> pagination;
  long long wait_after_delete_seconds = 2;
  std::string notes;

  static const models::ModelPtr& model();
  static RemoveUserPlan model_validate(const models::Json& input);
  models::Json model_dump() const;
  static models::Json json_schema() { return model()->json_schema(); }
  bool operator==(const RemoveUserPlan&) const = default;
};

// The description of one field of a plan model, for plan authors ("" when
// the field does not exist).
std::string field_description(const models::ModelPtr& model, const std::string& field);

}  // namespace quenlo::automation
