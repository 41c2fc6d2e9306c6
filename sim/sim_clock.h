// The upgrade core's clock on the simulation's virtual timeline.
//
// A pause or a wait is where the worker lets the simulated world move: the
// clock drives the timeline forward, so every message, answer and callback
// due in that span happens (on the dispatcher thread) before the pause ends.
// Every pause is recorded so that tests can read back what the core asked for.
#pragma once

#include <mutex>
#include <vector>

#include "core/link/clock.h"
#include "sim/sim_scheduler.h"

namespace torvane {

class SimClock final : public Clock {
 public:
  struct Pause {
    Duration at;      // virtual time when the pause began
    Duration length;  // what was asked for
  };

  explicit SimClock(SimScheduler& timeline) : timeline_(timeline) {}

  // Ends at exactly Now() + pause, after everything due by then has run.
  void Sleep(Duration pause) override;
  // Ends right after the event that changed the word, or at exactly
  // Now() + limit. `period` plays no part: nothing can change the word
  // between two events.
  bool WaitWhileEquals(const std::atomic<std::int32_t>& word, std::int32_t value, Duration period,
                       Duration limit) override;
  // The waiter drives time itself; there is nobody to wake.
  void Wake(std::atomic<std::int32_t>& /*word*/) noexcept override {}
  Duration Now() override { return timeline_.Now(); }

  std::vector<Pause> Sleeps() const;
  void ClearSleeps();

 private:
  SimScheduler& timeline_;
  mutable std::mutex mutex_;
  std::vector<Pause> sleeps_;
};

}  // namespace torvane
