/*
 * Keeps operations in one process-wide map from key to record. register_operation copies an
 * Operation into the map, and get_operation hands back a reference to that stored copy. Copies
 * share one workflow through a shared pointer, which is what lets equality recognise them.
 */
#include "automation/operation.h"

namespace quenlo::automation {
namespace {

using WorkflowFn = asio::awaitable<WorkflowResult> (*)(const WorkflowContext&, std::optional<nlohmann::ordered_json>);

bool same_workflow(const std::shared_ptr<const IWorkflow>& a, const std::shared_ptr<const IWorkflow>& b) {
  if (a == b) return true;
  // Two empty workflows count as equal even when they are separate objects.
  if (!*a && !*b) return true;
  const WorkflowFn* fa = a->target<WorkflowFn>();
  const WorkflowFn* fb = b->target<WorkflowFn>();
  // target gives null unless the wrapper holds exactly this function pointer type, so two
  // separately wrapped lambdas compare unequal even with the same body.
  return fa && fb && *fa == *fb;
}

}  // namespace

Operation::Operation(std::string operation_key, IWorkflow workflow, models::ModelPtr input_params_schema,
                     models::ModelPtr expected_output_schema)
    : operation_key_(std::move(operation_key)),
      workflow_(std::make_shared<const IWorkflow>(std::move(workflow))),
      input_params_schema_(std::move(input_params_schema)),
      expected_output_schema_(std::move(expected_output_schema)) {}

bool Operation::operator==(const Operation& other) const {
  return operation_key_ == other.operation_key_ && same_workflow(workflow_, other.workflow_) &&
         input_params_schema_ == other.input_params_schema_ &&
         expected_output_schema_ == other.expected_output_schema_;
}

OperationNotFound::OperationNotFound(const std::string& key) : std::out_of_range("Operation not found: " + key) {}

std::map<std::string, Operation>& OPERATION_REGISTRY() {
  // Lives for the whole process; never destroyed, so lookups during static
  // destruction of other modules stay safe.
  static auto* registry = new std::map<std::string, Operation>();
  return *registry;
}

void register_operation(const Operation& operation) {
  OPERATION_REGISTRY().try_emplace(operation.operation_key(), operation);
}

void clear_registry() { OPERATION_REGISTRY().clear(); }

const Operation& get_operation(const std::string& operation_key) {
  auto& registry = OPERATION_REGISTRY();
  auto it = registry.find(operation_key);
  if (it == registry.end()) throw OperationNotFound(operation_key);
  // Map nodes stay put when other keys are added, so the reference holds until clear_registry
  // empties the map.
  return it->second;
}

}  // namespace quenlo::automation
