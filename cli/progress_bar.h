// A one-line progress bar for a terminal, redrawn in place.
#pragma once

#include <cstdint>
#include <cstdio>

namespace torvane {

class ProgressBar {
 public:
  // Draws nothing unless `out` is a terminal.
  explicit ProgressBar(std::FILE* out);

  void SetRange(std::uint32_t low, std::uint32_t high);
  void SetPos(std::uint32_t position);
  // Clears the bar's line so that a status line can be printed in its place.
  void Clear();
  // Draws the bar again after a status line.
  void Redraw();
  // Says beside the bar for how long the device has kept the run waiting;
  // 0 takes the note away.
  void SetWaiting(unsigned seconds);

 private:
  std::FILE* out_;
  bool enabled_;
  bool shown_ = false;
  std::uint16_t low_ = 0;
  std::uint16_t high_ = 100;  // a progress control's default range
  std::uint32_t pos_ = 0;
  int last_cells_ = -1;
  unsigned waiting_ = 0;
  unsigned last_waiting_ = 0;
};

}  // namespace torvane
