#pragma once
// Injectable time source. Code that pauses or polls takes a `const Clock&` so
// tests can run fixed pauses (10 s, 60 s, ...) without waiting for them.
#include <chrono>
#include <memory>

namespace quenlo {

using Seconds = std::chrono::duration<double>;

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic time, for deadlines.
  virtual std::chrono::steady_clock::time_point now() const = 0;
  // Wall-clock time, for timestamps.
  virtual std::chrono::system_clock::time_point wall_now() const = 0;
  // Blocking pause of the calling thread.
  virtual void sleep(Seconds d) const = 0;
};

// The real clock: real time, real sleeps.
const Clock& system_clock();

// Test clock: time is virtual. sleep(d) advances both time points by d and
// really sleeps only d * scale (scale 0: instantly). Thread-safe.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(double scale = 0.0);
  std::chrono::steady_clock::time_point now() const override;
  std::chrono::system_clock::time_point wall_now() const override;
  void sleep(Seconds d) const override;
  // Total virtual time slept so far.
  Seconds slept() const;

 private:
  struct State;
  std::unique_ptr<State> state_;  // mutable through const methods

 public:
  ~FakeClock() override;
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;
};

}  // namespace quenlo
