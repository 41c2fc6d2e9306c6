// Tells a waiting thread that there is something to pick up, from any thread,
// a JACK process callback included: ringing takes no lock, allocates nothing
// and never waits (an atomic increment and, on Linux, a futex wake).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "platform/clock/real_clock.h"

namespace torvane {

class Doorbell {
 public:
  void Ring() noexcept {
    rings_.fetch_add(1, std::memory_order_release);
    clock_.Wake(rings_);
  }

  // What to pass to WaitPast: read it before looking for work, so that a
  // ring that comes after the look ends the wait.
  std::int32_t Seen() const noexcept { return rings_.load(std::memory_order_acquire); }

  // Returns once the bell has rung since `seen`, or after `limit`.
  void WaitPast(std::int32_t seen, std::chrono::microseconds limit) {
#if defined(__linux__) || defined(_WIN32)
    const std::chrono::microseconds period = limit;  // the ring wakes the wait
#else
    const std::chrono::microseconds period =
        std::chrono::milliseconds(1);  // no address wait: look often
#endif
    clock_.WaitWhileEquals(rings_, seen, period, limit);
  }

 private:
  std::atomic<std::int32_t> rings_{0};
  RealClock clock_;
};

}  // namespace torvane
