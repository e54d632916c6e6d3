#pragma once
// Calendly admin: remove a user from the organization, through page snapshots
// and element refs, with the same records as the change-role flow.
#include "integrations/calendly/legacy_common.h"

namespace quenlo::calendly::legacy {

// Result map: {"status": "removed", "email", "timestamp", "verified",
// "artifacts"}; {"status": "error", "error": "User still present after
// removal attempt", "email", "timestamp", "artifacts"}; the not-found,
// expected-failure and sign-in maps of change_calendly_role.
async::awaitable<ordered_json> remove_calendly_user(CalendlyAdminPage& page, std::string email,
                                                    std::string task_id = "", bool page_ready = false);

// Presses the "Remove" button of the open confirmation dialog.
extern const char* const JS_CONFIRM;

}  // namespace quenlo::calendly::legacy
