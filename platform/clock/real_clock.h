// The clock of real runs: wall-clock time, and waits that end as soon as the
// MIDI callback stores the answer (futex on Linux, WaitOnAddress on Windows).
#pragma once

#include <mutex>
#include <optional>

#include "core/link/clock.h"

namespace torvane {

// Holds a 1 ms timer resolution for its lifetime where the platform needs
// asking (Windows); nothing elsewhere.
class FineTimerScope {
 public:
  FineTimerScope();
  ~FineTimerScope();
  FineTimerScope(const FineTimerScope&) = delete;
  FineTimerScope& operator=(const FineTimerScope&) = delete;

 private:
  bool held_ = false;
};

// Wall-clock time. With `early_wake` false a wait is a plain poll (sleep the
// period, look, sleep again), as a tool without a wake-up would do; the
// benchmarks use it to show what the wake-up buys.
class RealClock final : public Clock {
 public:
  explicit RealClock(bool early_wake = true) : early_wake_(early_wake) {}

  void Sleep(Duration pause) override;
  bool WaitWhileEquals(const std::atomic<std::int32_t>& word, std::int32_t value, Duration period,
                       Duration limit) override;
  void Wake(std::atomic<std::int32_t>& word) noexcept override;
  Duration Now() override;
  void BeginFineResolution() override;
  void EndFineResolution() override;

 private:
  bool early_wake_;
  std::mutex fine_mutex_;  // runs on several threads may share one clock
  std::optional<FineTimerScope> fine_timer_;
  int fine_holds_ = 0;
};

}  // namespace torvane
