// How discovery, the transfer and the worker report to the user: status
// lines, each followed by a 10 ms pause, and the progress range and position
// (no pause).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "protocol/clock.h"

namespace torvane {

// Every status line is followed by this pause, on the clock of the run. It
// gives the dialog time to show the line before the run goes on, and the
// device's timing depends on it: discovery and the transfer have always
// paused so after each line, whoever shows it.
inline constexpr Clock::Duration kStatusPause = std::chrono::milliseconds(10);

class UpgradeReporter {
 public:
  explicit UpgradeReporter(Clock& clock) : status_clock_(clock) {}
  virtual ~UpgradeReporter() = default;
  UpgradeReporter(const UpgradeReporter&) = delete;
  UpgradeReporter& operator=(const UpgradeReporter&) = delete;

  // Shows the line, then pauses kStatusPause: the one place of that pause.
  void PostStatus(const std::wstring& text) {
    ShowStatus(text);
    status_clock_.Sleep(kStatusPause);
  }
  virtual void PostProgressRange(std::uint32_t low, std::uint32_t high) = 0;
  virtual void PostProgressPos(std::uint32_t position) = 0;

 protected:
  // Hands the line to the user; never pauses.
  virtual void ShowStatus(const std::wstring& text) = 0;

 private:
  Clock& status_clock_;
};

}  // namespace torvane
