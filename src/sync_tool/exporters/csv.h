#pragma once
// The CSV text of exported user maps.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quenlo::sync_tool::exporters {

// Header = the users' keys in first-seen order; one row per user (a missing
// key or null is an empty field, text as it is, other values as JSON).
// Fields holding a comma, quote, CR or LF are quoted; lines end in CRLF.
std::string users_csv(const std::vector<nlohmann::ordered_json>& users);

}  // namespace quenlo::sync_tool::exporters
