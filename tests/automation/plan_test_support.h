/*
 * Lets a test watch and steer a plan run without spending real time on its pauses. A LogCapture
 * attaches a sink to the logging for as long as it lives, and the sink keeps only the plan
 * runner's lines. HookClock adds up the requested pauses instead of sleeping and calls the test
 * back after each one. Both records keep growing, so a test with several runs clears the log and
 * takes a fresh clock.
 */
#pragma once
// Helpers shared by the executor tests: log capture, URL encoding of fixture
// data, and a clock whose pauses can act on the page.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/sinks/base_sink.h>

#include "automation/plan_runner.h"
#include "common/clock.h"
#include "common/log.h"

namespace quenlo::testing {

struct LogLine {
  spdlog::level::level_enum level;
  std::string text;
};

// base_sink holds mutex_ while it calls sink_it_, so the public methods lock the same mutex. It is
// not recursive: sink_it_ must not call them.
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<LogLine> lines() {
    std::lock_guard lock(this->mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(this->mutex_);
    lines_.clear();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // Lines from other loggers are dropped by name. The views need not end in a null character, so
    // their lengths are passed along.
    if (std::string_view(msg.logger_name.data(), msg.logger_name.size()) != automation::PLAN_RUNNER_LOGGER) return;
    lines_.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}

 private:
  std::vector<LogLine> lines_;
};

// Captures the plan runner's lines (debug included) while alive.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<CaptureSink>()) {
    add_log_sink(sink_);
    auto logger = get_logger(automation::PLAN_RUNNER_LOGGER);
    // The logger is shared, so its level is saved before it is lowered and the destructor puts it
    // back.
    old_level_ = logger->level();
    logger->set_level(spdlog::level::debug);
  }
  ~LogCapture() {
    get_logger(automation::PLAN_RUNNER_LOGGER)->set_level(old_level_);
    remove_log_sink(sink_);
  }
  std::vector<LogLine> lines() { return sink_->lines(); }
  std::vector<std::string> texts() {
    std::vector<std::string> out;
    for (auto& l : sink_->lines()) out.push_back(l.text);
    return out;
  }
  // Texts of the lines at `level`.
  std::vector<std::string> at(spdlog::level::level_enum level) {
    std::vector<std::string> out;
    for (auto& l : sink_->lines())
      if (l.level == level) out.push_back(l.text);
    return out;
  }
  bool has(const std::string& text) {
    for (auto& l : sink_->lines())
      if (l.text == text) return true;
    return false;
  }
  // rfind from position 0 can match only at the start, which makes it a prefix test.
  size_t count_prefix(const std::string& prefix) {
    size_t n = 0;
    for (auto& l : sink_->lines())
      if (l.text.rfind(prefix, 0) == 0) ++n;
    return n;
  }
  void clear() { sink_->clear(); }

 private:
  std::shared_ptr<CaptureSink> sink_;
  spdlog::level::level_enum old_level_ = spdlog::level::info;
};

// Works byte by byte, so a multi-byte character gives several escapes. unsigned char keeps isalnum
// within its valid range and c >> 4 within 0 to 15. A blank, 0x20, becomes %20.
inline std::string url_encode(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Virtual time like FakeClock; `on_sleep` sees every pause (the n-th, from 1)
// and can change the page meanwhile, as if that time had passed.
class HookClock final : public Clock {
 public:
  // May be left empty. It runs after the pause is recorded, so slept() already includes d.
  std::function<void(int n, Seconds d)> on_sleep;
  std::chrono::steady_clock::time_point now() const override { return start_ + elapsed(); }
  std::chrono::system_clock::time_point wall_now() const override {
    return wall_start_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(slept_);
  }
  void sleep(Seconds d) const override {
    slept_ += d;
    pauses_.push_back(d.count());
    if (on_sleep) on_sleep(static_cast<int>(pauses_.size()), d);
  }
  double slept() const { return slept_.count(); }
  const std::vector<double>& pauses() const { return pauses_; }

 private:
  std::chrono::steady_clock::duration elapsed() const {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(slept_);
  }
  // Read once, so time moves only through sleep(): pauses of 2 and 1 put now() exactly 3 seconds
  // past this.
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::chrono::system_clock::time_point wall_start_ = std::chrono::system_clock::now();
  mutable Seconds slept_{0};
  mutable std::vector<double> pauses_;
};

}  // namespace quenlo::testing
