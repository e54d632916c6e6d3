#pragma once
// Console reporting conventions: plain lines on standard output.
#include <string>
#include <string_view>

namespace quenlo::report {

inline constexpr std::string_view ERROR = "ERROR: ";
inline constexpr std::string_view WARNING = "WARNING: ";
inline constexpr std::string_view FAILED = "  x ";
inline constexpr std::string_view WARN = "  ! ";
inline constexpr std::string_view OK = "  OK: ";

// Switches stdout and stderr to line buffering, or to no buffering when
// QUENLO_UNBUFFERED=1 (set for a daemon started in the background, whose
// output goes to a log file). Called first by each command's main.
void configure_std_streams();

// Writes `text` and a newline to stdout and flushes (line buffering).
void line(std::string_view text);
inline void error(std::string_view msg) { line(std::string(ERROR) + std::string(msg)); }
inline void warning(std::string_view msg) { line(std::string(WARNING) + std::string(msg)); }
inline void failed(std::string_view msg) { line(std::string(FAILED) + std::string(msg)); }
inline void warn(std::string_view msg) { line(std::string(WARN) + std::string(msg)); }
inline void ok(std::string_view msg) { line(std::string(OK) + std::string(msg)); }

}  // namespace quenlo::report
