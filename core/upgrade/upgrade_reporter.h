// How discovery, the image loader and the transfer report: every status line
// goes to the run's events and is then followed by a 10 ms pause on the run's
// clock; progress goes to the events with no pause.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "core/link/clock.h"
#include "core/upgrade/run_events.h"
#include "core/upgrade/run_sightings.h"
#include "core/upgrade/status_lines.h"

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
  void PostProgress(const RunProgress& progress) {
    seen_.blocks_done = progress.blocks_done;
    seen_.blocks_total = progress.blocks_total;
    events_.OnProgress(progress);
  }
  // A port that would not open: its status line (by number, as the dialog
  // lists it), and the port by name and the MIDI system's reason in what
  // the run saw.
  void PostOpenFailure(PortOpenFailure failure) {
    const std::wstring line = failure.side == PortSide::kInput ? status::OpenInError(failure.port)
                                                               : status::OpenOutError(failure.port);
    seen_.AddOpenFailure(std::move(failure));
    PostStatus(line);
  }

  RunSightings& seen() { return seen_; }

  RunEvents& events() { return events_; }

 private:
  RunEvents& events_;
  Clock& clock_;
  RunSightings seen_;
};

}  // namespace torvane
