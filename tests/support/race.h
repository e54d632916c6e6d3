#pragma once
// Child processes racing for one file-backed claim (a lock, a PID file).
#include <fcntl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_util.h"

namespace quenlo::testing {

struct RaceResult {
  std::string letters;    // one a child: 'w' took the claim, 'l' did not, 'e' threw
  std::string file_text;  // `file` as it stood while every child still lived
  std::vector<pid_t> kids;
};

// Forks `procs` children (standard output to /dev/null) that all call `take`
// at one instant and stay alive until every one has answered and `file` has
// been read; then reaps them. Call it inside ASSERT_NO_FATAL_FAILURE.
inline void race_children(int procs, const std::function<bool()>& take, const std::filesystem::path& file,
                          RaceResult& out) {
  int go[2], results[2], hold[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(results), 0);
  ASSERT_EQ(::pipe(hold), 0);
  for (int i = 0; i < procs; ++i) {
    pid_t k = ::fork();
    ASSERT_GE(k, 0);
    if (k == 0) {
      int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, STDOUT_FILENO);
      ::close(go[1]);
      ::close(results[0]);
      ::close(hold[1]);
      char c;
      (void)!::read(go[0], &c, 1);
      char r = 'e';
      try {
        r = take() ? 'w' : 'l';
      } catch (...) {
      }
      (void)!::write(results[1], &r, 1);
      (void)!::read(hold[0], &c, 1);  // alive until every child decided
      ::_exit(0);
    }
    out.kids.push_back(k);
  }
  ::close(go[0]);
  ::close(results[1]);
  ::close(hold[0]);
  ::close(go[1]);  // start
  char buf[64];
  while (out.letters.size() < static_cast<size_t>(procs)) {
    ssize_t n = ::read(results[0], buf, sizeof buf);
    if (n <= 0) break;
    out.letters.append(buf, static_cast<size_t>(n));
  }
  out.file_text = slurp(file);
  ::close(hold[1]);
  ::close(results[0]);
  for (pid_t k : out.kids) ::waitpid(k, nullptr, 0);
}

}  // namespace quenlo::testing
