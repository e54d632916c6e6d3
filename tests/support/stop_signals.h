#pragma once
// The serve-until-stopped part of the stub programs: SIGTERM and SIGINT are
// blocked from construction on (server threads started later inherit the
// blocked set), and the main thread takes them with sigwait.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <string>

namespace quenlo::testing {

class StopSignals {
 public:
  StopSignals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGTERM);
    sigaddset(&set_, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
  }

  // "listening on <base_url>" on standard output (what the tests wait for),
  // then blocks until SIGTERM or SIGINT arrives.
  void announce_and_wait(const std::string& base_url) {
    std::printf("listening on %s\n", base_url.c_str());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&set_, &sig);
  }

 private:
  sigset_t set_;
};

}  // namespace quenlo::testing
