#include "common/report.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>

namespace quenlo::report {

void configure_std_streams() {
  const char* v = std::getenv("QUENLO_UNBUFFERED");
  const bool unbuffered = v && std::strcmp(v, "1") == 0;
  std::setvbuf(stdout, nullptr, unbuffered ? _IONBF : _IOLBF, 0);
  std::setvbuf(stderr, nullptr, unbuffered ? _IONBF : _IOLBF, 0);
  std::cout << std::unitbuf;  // iostreams flush after every output, too
}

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
