#pragma once
// In-process helpers for the command-word tests: captured standard output
// and a file writer, besides the shared ones of common/test_util.h.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/config.h"
#include "common/test_util.h"
#include "sync_tool/core/exit.h"

namespace quenlo::testing {

// What `body` prints on standard output, and the status a CommandExit carried (0 otherwise).
struct Captured {
  std::string out;
  int status = 0;
};

inline Captured capture_stdout(const std::function<void()>& body) {
  std::fflush(stdout);
  char path[] = "/tmp/quenlo-capture-XXXXXX";
  const int fd = ::mkstemp(path);
  const int saved = ::dup(1);
  ::dup2(fd, 1);
  Captured c;
  auto restore = [&] {
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    ::close(fd);
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    c.out = ss.str();
    ::unlink(path);
  };
  try {
    body();
  } catch (const sync_tool::CommandExit& e) {
    c.status = e.code;
  } catch (...) {
    restore();
    throw;
  }
  restore();
  return c;
}

inline void write_text(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

}  // namespace quenlo::testing
