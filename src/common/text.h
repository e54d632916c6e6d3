#pragma once
// Small text helpers shared by the modules.
#include <string>
#include <string_view>

namespace quenlo {

// Without leading and trailing ASCII white space (space, \t, \n, \v, \f, \r).
std::string trim(std::string_view s);
// ASCII letters lower-cased; other bytes unchanged.
std::string ascii_lower(std::string_view s);

}  // namespace quenlo
