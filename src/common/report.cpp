#include "common/report.h"

#include <cstdio>
#include <mutex>

namespace quenlo::report {

void line(std::string_view text) {
  // One fwrite per line so lines from worker threads never interleave.
  static std::mutex mu;
  std::string out(text);
  out.push_back('\n');
  std::lock_guard lock(mu);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

}  // namespace quenlo::report
