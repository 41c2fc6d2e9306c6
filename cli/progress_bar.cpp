/*
 * Keeps a single bar on the terminal's current line by returning to its start and writing over it,
 * never ending it with a newline. The setters store their value and leave the drawing to Redraw,
 * which writes only if the visible state differs from the last one drawn. A status line is printed
 * between Clear and Redraw.
 */
#include "cli/progress_bar.h"

#include <algorithm>
#include <string>

#if defined(_WIN32)
#include <io.h>
#define TORVANE_ISATTY(f) _isatty(_fileno(f))
#else
#include <unistd.h>
#define TORVANE_ISATTY(f) isatty(fileno(f))
#endif

namespace torvane {

namespace {
constexpr int kCells = 40;
}

ProgressBar::ProgressBar(std::FILE* out) : out_(out), enabled_(TORVANE_ISATTY(out) != 0) {}

void ProgressBar::SetRange(std::uint32_t low, std::uint32_t high) {
  // The dialog's bar takes 16-bit ends; show what it would show.
  low_ = static_cast<std::uint16_t>(low);
  high_ = static_cast<std::uint16_t>(high);
  // No cell count equals -1, so the new range is drawn even if it fills as many cells as the old
  // one.
  last_cells_ = -1;
  Redraw();
}

void ProgressBar::SetPos(std::uint32_t position) {
  pos_ = position;
  Redraw();
}

void ProgressBar::SetWaiting(unsigned seconds) {
  waiting_ = seconds;
  Redraw();
}

void ProgressBar::Clear() {
  if (!enabled_ || !shown_) return;
  std::fputs("\r\033[K", out_);
  std::fflush(out_);
  shown_ = false;
  last_cells_ = -1;
}

void ProgressBar::Redraw() {
  if (!enabled_) return;
  const std::uint32_t span = high_ > low_ ? high_ - low_ : 0;
  const std::uint32_t done = std::clamp<std::uint32_t>(pos_, low_, std::max(low_, high_)) - low_;
  const int percent = span == 0 ? 0 : static_cast<int>(100ull * done / span);
  const int cells = span == 0 ? 0 : static_cast<int>(1ull * kCells * done / span);
  // The percentage is not compared: with range 0 to 400, positions 100 and 109 both fill 10 cells,
  // and the second writes nothing.
  if (shown_ && cells == last_cells_ && waiting_ == last_waiting_)
    return;  // redraw only when it changes
  std::string bar(static_cast<std::size_t>(cells), '#');
  bar.resize(kCells, '.');
  std::fprintf(out_, "\r[%s] %3d%%", bar.c_str(), percent);
  if (waiting_ > 0) std::fprintf(out_, "  waiting for the device: %u s", waiting_);
  // Erases what a longer line left behind, such as the waiting note once it is gone.
  std::fputs("\033[K", out_);
  std::fflush(out_);
  shown_ = true;
  last_cells_ = cells;
  last_waiting_ = waiting_;
}

}  // namespace torvane
