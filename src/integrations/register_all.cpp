#include "integrations/register_all.h"

#ifdef QUENLO_HAVE_CALENDLY_WORKFLOWS
#include "integrations/calendly/workflows.h"
#endif

namespace quenlo::integrations {

void register_all_operations() {
#ifdef QUENLO_HAVE_CALENDLY_WORKFLOWS
  quenlo::calendly::register_calendly_operations();
#endif
}

}  // namespace quenlo::integrations
