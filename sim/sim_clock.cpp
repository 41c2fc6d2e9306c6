/*
 * Turns each sleep or wait of the caller into an advance of the virtual timeline, and keeps a log
 * of the sleeps under a lock.
 */
#include "sim/sim_clock.h"

namespace torvane {

void SimClock::Sleep(Duration pause) {
  const Duration start = timeline_.Now();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sleeps_.push_back(Pause{start, pause});
  }
  // The lock is released by now, so whatever runs during the advance may read or clear the log.
  timeline_.AdvanceTo(start + pause);
}

bool SimClock::WaitWhileEquals(const std::atomic<std::int32_t>& word, std::int32_t value,
                               Duration /*period*/, Duration limit) {
  const Duration until = timeline_.Now() + limit;
  return timeline_.AdvanceTo(until, [&] { return word.load(std::memory_order_acquire) != value; });
}

std::vector<SimClock::Pause> SimClock::Sleeps() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sleeps_;
}

void SimClock::ClearSleeps() {
  std::lock_guard<std::mutex> lock(mutex_);
  sleeps_.clear();
}

}  // namespace torvane
