/*
 * Defines the registration hook with an empty body, so calling it registers nothing.
 */
#include "integrations/calendly/workflows.h"

namespace quenlo::calendly {

void register_calendly_operations() {}

}  // namespace quenlo::calendly
