// Time as the upgrade core sees it: fixed pauses, and waits for a word that
// the MIDI callback stores.
//
// The real clock sleeps and wakes a waiting worker as soon as the callback
// stores the answer (futex on Linux, WaitOnAddress on Windows); the poll period
// stays the upper bound between two looks. The simulated services bring a
// clock of their own that runs on virtual time, so that tests are exact and
// fast and a test can read back every pause the core asked for.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace torvane {

class Clock {
 public:
  using Duration = std::chrono::microseconds;

  virtual ~Clock() = default;

  // A plain pause: Sleep(10 ms), Sleep(1000 ms).
  virtual void Sleep(Duration pause) = 0;

  // Waits while `word` holds `value`: looks at it at least every `period` and
  // gives up after `limit`. Returns true when the word changed, false when
  // the limit ran out first. Never returns early with the word unchanged.
  virtual bool WaitWhileEquals(const std::atomic<std::int32_t>& word, std::int32_t value,
                               Duration period, Duration limit) = 0;

  // Called by the MIDI callback right after it stored into `word`: wakes a
  // waiter at once. Never blocks, never allocates.
  virtual void Wake(std::atomic<std::int32_t>& word) noexcept = 0;

  // Monotonic time since an arbitrary origin.
  virtual Duration Now() = 0;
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

 private:
  bool early_wake_;
};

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

}  // namespace torvane
