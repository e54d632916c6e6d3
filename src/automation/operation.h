#pragma once
// The Operation record and the process-wide registry from operation keys to
// operations.
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "automation/model.h"
#include "automation/workflow.h"

namespace quenlo::automation {

// Immutable: built once, fields read-only.
class Operation {
 public:
  Operation(std::string operation_key, IWorkflow workflow, models::ModelPtr input_params_schema = nullptr,
            models::ModelPtr expected_output_schema = nullptr);
  const std::string& operation_key() const { return operation_key_; }
  const IWorkflow& workflow() const { return *workflow_; }
  const models::ModelPtr& input_params_schema() const { return input_params_schema_; }
  const models::ModelPtr& expected_output_schema() const { return expected_output_schema_; }
  // Equal when every field is the same: keys by value, schemas by identity,
  // workflows by identity (copies of one Operation share their workflow; two
  // workflows made from the same plain function are the same workflow).
  bool operator==(const Operation& other) const;

 private:
  std::string operation_key_;
  std::shared_ptr<const IWorkflow> workflow_;
  models::ModelPtr input_params_schema_;
  models::ModelPtr expected_output_schema_;
};

// Not registered: what() is "Operation not found: " + key.
class OperationNotFound : public std::out_of_range {
 public:
  explicit OperationNotFound(const std::string& key);
};

std::map<std::string, Operation>& OPERATION_REGISTRY();
// First registration of a key wins; later ones are dropped silently.
void register_operation(const Operation& operation);
void clear_registry();
// The registered record itself; throws OperationNotFound.
const Operation& get_operation(const std::string& operation_key);

}  // namespace quenlo::automation
