#pragma once
// Per-module loggers (spdlog), named by the module's dotted name, e.g.
// "quenlo_local_agent.actions.dispatcher". All share one sink list so tests
// can capture log lines.
#include <memory>
#include <string>

#include <spdlog/spdlog.h>

namespace quenlo {

std::shared_ptr<spdlog::logger> get_logger(const std::string& name);

// Test hook: adds a sink to every logger, present and future.
void add_log_sink(std::shared_ptr<spdlog::sinks::sink> sink);
void remove_log_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);

}  // namespace quenlo
