#pragma once
// The integrations' registration step: fills the operation registry with
// every operation the agent can run. Safe to call more than once (the
// registry keeps the first registration of a key).
namespace quenlo::integrations {

void register_all_operations();

}  // namespace quenlo::integrations
