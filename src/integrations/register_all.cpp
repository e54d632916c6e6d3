#ifdef QUENLO_HAVE_CALENDLY_WORKFLOWS
// Asio before any standard header, as in every unit that sees it.
#include "common/async.h"
#include "integrations/calendly/workflows.h"
#endif
#include "integrations/register_all.h"

namespace quenlo::integrations {

void register_all_operations() {
#ifdef QUENLO_HAVE_CALENDLY_WORKFLOWS
  quenlo::calendly::register_calendly_operations();
#endif
}

}  // namespace quenlo::integrations
