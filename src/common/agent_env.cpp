#include "common/config.h"

namespace quenlo::config {

std::optional<AgentSettings> configure_agent_env_interactive() { return std::nullopt; }

}  // namespace quenlo::config
