// How discovery, the image loader and the transfer report: every status line
// goes to the run's events and is then followed by a 10 ms pause on the run's
// clock; progress goes to the events with no pause.
#pragma once

#include <chrono>
#include <string>

#include "core/link/clock.h"
#include "core/upgrade/run_events.h"

namespace torvane {

// Every status line is followed by this pause, on the clock of the run. It
// gave the dialog time to show the line before the run went on, and the
// device's timing depends on it: discovery and the transfer have always
// paused so after each line, whoever shows it.
inline constexpr Clock::Duration kStatusPause = std::chrono::milliseconds(10);

class UpgradeReporter {
 public:
  UpgradeReporter(RunEvents& events, Clock& clock) : events_(events), clock_(clock) {}
  UpgradeReporter(const UpgradeReporter&) = delete;
  UpgradeReporter& operator=(const UpgradeReporter&) = delete;

  // Hands the line on, then pauses kStatusPause: the one place of that pause.
  void PostStatus(const std::wstring& text) {
    events_.OnStatus(text);
    clock_.Sleep(kStatusPause);
  }
  void PostProgress(const RunProgress& progress) { events_.OnProgress(progress); }

  RunEvents& events() { return events_; }

 private:
  RunEvents& events_;
  Clock& clock_;
};

}  // namespace torvane
