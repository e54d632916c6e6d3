/*
 * Keeps one process-wide registry of named loggers and the sinks they share. Each logger copies
 * the sink list when it is created, so adding or removing a sink must change the registry's list
 * for future loggers and every existing logger's own list.
 */
#include "common/log.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include <spdlog/sinks/stdout_sinks.h>

namespace quenlo {

namespace {

struct Registry {
  std::mutex mu;
  std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks;
  std::vector<std::shared_ptr<spdlog::logger>> loggers;
  Registry() {
    // Log lines go to standard error; standard output carries the report lines.
    auto err = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    err->set_level(spdlog::level::info);  // debug lines only reach added sinks
    sinks.push_back(err);
  }
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

std::shared_ptr<spdlog::logger> get_logger(const std::string& name) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  for (auto& l : r.loggers)
    if (l->name() == name) return l;
  auto logger = std::make_shared<spdlog::logger>(name, r.sinks.begin(), r.sinks.end());
  // Lets debug lines through to the sinks, whose own levels then decide.
  logger->set_level(spdlog::level::debug);
  // This sets the formatter on the shared sinks themselves; a sink added later keeps its own until
  // another logger is created.
  logger->set_pattern("%Y-%m-%d %H:%M:%S,%e %l %n: %v");
  r.loggers.push_back(logger);
  return logger;
}

void add_log_sink(std::shared_ptr<spdlog::sinks::sink> sink) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.sinks.push_back(sink);
  for (auto& l : r.loggers) l->sinks().push_back(sink);
}

void remove_log_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  // Matches by pointer, so the caller must pass the same sink object it added.
  std::erase(r.sinks, sink);
  for (auto& l : r.loggers) std::erase(l->sinks(), sink);
}

}  // namespace quenlo
