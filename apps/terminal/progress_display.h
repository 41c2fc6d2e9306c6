// The terminal's progress display: one line per device with a transfer under
// way, redrawn in place below the status lines (on stderr, which the status
// lines on stdout share in a terminal).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "apps/terminal/run_output.h"
#include "apps/terminal/transfer_rate.h"

namespace torvane {

// What one line shows.
struct ProgressLine {
  std::string label;                       // the device's ports when there are several; empty: none
  std::string phase;                       // what its run is doing (PhaseAfter); empty: not shown
  std::optional<DeviceProgress> progress;  // once its transfer has begun
  std::optional<double> bytes_per_second;
  std::optional<TransferRate::Time> time_left;
  unsigned waiting_seconds = 0;  // how long the device has kept it waiting
  std::string result;            // how a run that failed ended ("block_refused")
};

// "[#####.....]  50%  24.0/48.0 KiB  12.3 KiB/s  0:02 left", the label
// (cut or padded to `label_width`) and the phase ahead of it when there are
// ones; a line with no progress ends after the phase.
std::string FormatProgressLine(const ProgressLine& line, std::size_t label_width);
// "512 B", "48.0 KiB", "1.5 MiB"
std::string FormatBytes(std::uint64_t bytes);
// "0:07", "12:30", "1:02:03"
std::string FormatDuration(TransferRate::Time time);

class ProgressDisplay {
 public:
  // Draws nothing unless `enabled`; IsTerminal(out) tells whether it should.
  ProgressDisplay(std::FILE* out, bool enabled);
  static bool IsTerminal(std::FILE* out);

  // Shows `lines` in place of what it showed before.
  void Show(const std::vector<std::string>& lines);
  // Takes the lines away, leaving the cursor where the first one started,
  // so that a status line can be printed there.
  void Clear();

 private:
  std::FILE* out_;
  bool enabled_;
  std::vector<std::string> shown_;
};

}  // namespace torvane
