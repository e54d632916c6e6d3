#pragma once
#include <chrono>
#include <string>

namespace quenlo {

// ISO 8601 in UTC with the "+00:00" offset and microseconds, the fraction left
// out when it is zero: "2026-12-18T22:20:48.123456+00:00", "2026-12-18T22:20:48+00:00".
std::string iso_utc(std::chrono::system_clock::time_point t);
// The same for the current time of `clock` (default: the real clock).
std::string iso_utc_now();

}  // namespace quenlo
