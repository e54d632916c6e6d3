#pragma once
// Reading ISO 8601 date-times back (the inverse of iso_utc).
#include <chrono>
#include <optional>
#include <string_view>

namespace quenlo::sync_tool {

// "YYYY-MM-DD", optionally followed by "T" or a blank and "HH:MM", ":SS",
// a fraction of 1 to 9 digits (cut to microseconds), and "Z" or an offset
// "+HH:MM" / "+HHMM" / "+HH". No offset: the clock reading is taken as UTC.
// nullopt for anything else.
std::optional<std::chrono::system_clock::time_point> parse_iso_datetime(std::string_view text);

}  // namespace quenlo::sync_tool
