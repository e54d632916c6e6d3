#include "common/config.h"

namespace quenlo::config {

bool credential_store_available() { return false; }

std::optional<std::string> get_api_key_from_keyring(const std::string&) { return std::nullopt; }

bool store_api_key_in_keyring(const std::string&, const std::string&) { return false; }

}  // namespace quenlo::config
