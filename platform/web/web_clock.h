// The clock of the browser page: the upgrade core runs on the page's one
// thread, and each of its waits hands the thread back to the browser
// (ASYNCIFY) until the MIDI answer arrives or the limit passes. Browsers
// clamp nested timers to 4 ms or more, so a wait never polls with timers:
// the input's event wakes it, and one timer stands for the limit.
#pragma once

#include "core/link/clock.h"

namespace torvane {

class WebClock final : public Clock {
 public:
  void Sleep(Duration pause) override;
  bool WaitWhileEquals(const std::atomic<std::int32_t>& word, std::int32_t value, Duration period,
                       Duration limit) override;
  // Called from the input's message event, while the waiting run is
  // suspended: the wait resumes once that event has been handled.
  void Wake(std::atomic<std::int32_t>& word) noexcept override;
  Duration Now() override;
};

}  // namespace torvane
