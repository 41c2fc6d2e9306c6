// Time as the upgrade core sees it: fixed pauses, and waits for a word that
// the MIDI callback stores.
//
// The real clock (platform/clock/real_clock.h) sleeps and wakes a waiting
// worker as soon as the callback stores the answer; the poll period stays the
// upper bound between two looks. The simulated services bring a clock of
// their own that runs on virtual time, so that tests are exact and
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

  // Asks for the finest timer resolution while an upgrade runs (Windows
  // rounds pauses up to its 15.6 ms tick otherwise); a clock that needs no
  // asking ignores it. Every Begin has its End.
  virtual void BeginFineResolution() {}
  virtual void EndFineResolution() {}
};

// Holds the clock's fine resolution for its lifetime.
class FineResolution {
 public:
  explicit FineResolution(Clock& clock) : clock_(clock) { clock_.BeginFineResolution(); }
  ~FineResolution() { clock_.EndFineResolution(); }
  FineResolution(const FineResolution&) = delete;
  FineResolution& operator=(const FineResolution&) = delete;

 private:
  Clock& clock_;
};

}  // namespace torvane
