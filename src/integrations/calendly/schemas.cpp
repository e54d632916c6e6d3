// Parameter and result models of the Calendly operations.
#include "integrations/calendly/workflows_internal.h"

namespace quenlo::calendly {

using models::Field;
using models::Json;
using models::Kind;
using models::Model;

namespace {

// The check trims before testing, so "   " is refused like "". It judges blankness alone: text
// without an @ passes it.
Field email_field() {
  Field f;
  f.name = "email";
  f.kind = Kind::Text;
  f.required = true;
  f.description = "E-mail address of the Calendly user, as the users table shows it";
  // Every row contains the empty text: a blank address would pick a stranger.
  f.check = [](const Json& v) -> std::optional<std::string> {
    if (trim_space(v.get<std::string>()).empty()) return "email must not be empty";
    return std::nullopt;
  };
  return f;
}

// No check is attached, so a role that the console does not list shows up later, when no option
// matches it.
Field role_field() {
  Field f;
  f.name = "role";
  f.kind = Kind::Text;
  f.required = true;
  f.description = "Target role, as the role list of the console names it (for example Admin)";
  return f;
}

// error is nullable with a null default, so a success record holds null there and a failed one its
// message. Both result models are built from this list and differ in name alone.
std::vector<Field> result_fields() {
  Field success;
  success.name = "success";
  success.kind = Kind::Boolean;
  success.required = true;
  success.description = "Whether the change was made";
  Field error;
  error.name = "error";
  error.kind = Kind::Text;
  error.nullable = true;
  error.default_value = nullptr;
  error.description = "What went wrong, when it failed";
  return {success, error};
}

}  // namespace

// Built on the first call and kept in a static, so later callers get the same model object.
const models::ModelPtr& CalendlyRemoveUserFields() {
  static const models::ModelPtr m =
      std::make_shared<const Model>("CalendlyRemoveUserFields", std::vector<Field>{email_field()});
  return m;
}

const models::ModelPtr& CalendlyRemoveUserResult() {
  static const models::ModelPtr m = std::make_shared<const Model>("CalendlyRemoveUserResult", result_fields());
  return m;
}

const models::ModelPtr& CalendlyChangeRoleFields() {
  static const models::ModelPtr m =
      std::make_shared<const Model>("CalendlyChangeRoleFields", std::vector<Field>{email_field(), role_field()});
  return m;
}

const models::ModelPtr& CalendlyChangeRoleResult() {
  static const models::ModelPtr m = std::make_shared<const Model>("CalendlyChangeRoleResult", result_fields());
  return m;
}

// Absent parameters and a JSON null are refused here, with an error tied to no field name. An
// empty object {} gets past this test and is judged by the model.
Json validate_calendly_params(const Model& model, const std::optional<Json>& params) {
  if (!params || params->is_null()) {
    throw models::ValidationError(model.name(), {{"", "No parameters given"}});
  }
  return model.model_validate(*params);
}

}  // namespace quenlo::calendly
