#pragma once
// Changes one Calendly user's role through page snapshots and element refs,
// leaving audit.json, before.png and after.png in the task's artifact folder
// and one line in the snapshot flows' audit log.
#include "integrations/calendly/legacy_common.h"

namespace quenlo::calendly::legacy {

// Result map: {"status": "changed", "email", "role", "timestamp", "verified",
// "artifacts"}, {"status": "skipped", "reason", "email", "timestamp"},
// {"status": "error", "error", "email"}, or the sign-in check's own map with
// "email" set. `page_ready`: the users page is already open and signed in.
// Errors the flow does not expect propagate, after the audit records are
// written once the first search has started.
async::awaitable<ordered_json> change_calendly_role(CalendlyAdminPage& page, std::string email,
                                                    std::string role = "User", std::string task_id = "",
                                                    bool page_ready = false);

// The scripts the flow falls back to when a label gives no ref.
extern const char* const JS_OPEN_DROPDOWN;
std::string js_select(const std::string& role);

}  // namespace quenlo::calendly::legacy
