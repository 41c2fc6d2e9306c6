#pragma once

namespace torvane {

// Asks Windows to honour the process's timer-resolution requests even while
// its window is minimised or hidden (Windows 11 otherwise may ignore the
// 1 ms that a run holds, and every 1 ms pause becomes a 15.6 ms tick).
// Where Windows does not offer this, nothing happens.
void OptOutOfTimerResolutionThrottling();

}  // namespace torvane
