/*
 * Provides the real clock as one shared object and a virtual clock for tests. The virtual one
 * keeps two base times and a running total of slept seconds under a mutex; both time readings are
 * base plus total, so its time stands still until sleep() is called.
 */
#include "common/clock.h"

#include <mutex>
#include <thread>

namespace quenlo {

namespace {

class RealClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point wall_now() const override { return std::chrono::system_clock::now(); }
  void sleep(Seconds d) const override {
    if (d > Seconds::zero()) std::this_thread::sleep_for(d);
  }
};

}  // namespace

const Clock& system_clock() {
  static const RealClock clock;
  return clock;
}

struct FakeClock::State {
  mutable std::mutex mu;
  std::chrono::steady_clock::time_point steady_base = std::chrono::steady_clock::now();
  std::chrono::system_clock::time_point wall_base = std::chrono::system_clock::now();
  Seconds slept{0};
  double scale = 0.0;
};

FakeClock::FakeClock(double scale) : state_(std::make_unique<State>()) { state_->scale = scale; }
FakeClock::~FakeClock() = default;

std::chrono::steady_clock::time_point FakeClock::now() const {
  std::lock_guard lock(state_->mu);
  // The cast is needed because slept is a double count of seconds, while the steady clock's own
  // duration is the type returned.
  return state_->steady_base +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(state_->slept);
}

std::chrono::system_clock::time_point FakeClock::wall_now() const {
  std::lock_guard lock(state_->mu);
  return state_->wall_base +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(state_->slept);
}

// With scale 0.01, sleep(10 s) moves both clocks by 10 s but blocks for 0.1 s. The lock is
// released before blocking, so other threads can still read the time.
void FakeClock::sleep(Seconds d) const {
  if (d <= Seconds::zero()) return;
  double scale;
  {
    std::lock_guard lock(state_->mu);
    state_->slept += d;
    scale = state_->scale;
  }
  if (scale > 0) std::this_thread::sleep_for(d * scale);
}

Seconds FakeClock::slept() const {
  std::lock_guard lock(state_->mu);
  return state_->slept;
}

}  // namespace quenlo
