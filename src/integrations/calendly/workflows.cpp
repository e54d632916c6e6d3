#include "integrations/calendly/workflows.h"

#include "automation/operation.h"
#include "common/log.h"
#include "integrations/calendly/workflows_internal.h"

namespace quenlo::calendly {

std::shared_ptr<spdlog::logger> logger() { return get_logger(LOGGER_NAME); }

void register_calendly_operations() {
  // The registry keeps the first entry of a key, so a second call is a no-op.
  automation::register_operation(automation::Operation(REMOVE_USER_OPERATION_KEY, calendly_remove_user_workflow,
                                                       CalendlyRemoveUserFields(), CalendlyRemoveUserResult()));
  automation::register_operation(automation::Operation(CHANGE_ROLE_OPERATION_KEY, calendly_change_role_workflow,
                                                       CalendlyChangeRoleFields(), CalendlyChangeRoleResult()));
}

}  // namespace quenlo::calendly
