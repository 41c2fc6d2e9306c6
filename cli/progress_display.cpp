/*
 * Builds progress lines as text and keeps a block of such lines in place on a terminal. The
 * formatting functions hold no state; FormatProgressLine joins their results into one line.
 * ProgressDisplay remembers the lines last written in shown_, from which Show and Clear work out
 * how far up the block begins.
 */
#include "cli/progress_display.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

namespace torvane {

namespace {

// snprintf returns the length the whole text would have, so the min cuts a longer result to the 63
// characters that fit.
std::string Printf(const char* format, auto... values) {
  char text[64];
  const int n = std::snprintf(text, sizeof text, format, values...);
  return n < 0 ? std::string()
               : std::string(text,
                             std::min<std::size_t>(sizeof text - 1, static_cast<std::size_t>(n)));
}

}  // namespace

std::string FormatBytes(std::uint64_t bytes) {
  if (bytes < 1024) return Printf("%" PRIu64 " B", bytes);
  const double value = static_cast<double>(bytes);
  if (bytes < 1024 * 1024) return Printf("%.1f KiB", value / 1024);
  return Printf("%.1f MiB", value / (1024 * 1024));
}

// Whole seconds, with a negative time shown as zero: 125 s gives 2:05 and 3725 s gives 1:02:05.
std::string FormatDuration(TransferRate::Time time) {
  const auto total = std::chrono::duration_cast<std::chrono::seconds>(time).count();
  const long long seconds = std::max<long long>(0, total);
  if (seconds >= 3600) {
    return Printf("%lld:%02lld:%02lld", seconds / 3600, seconds / 60 % 60, seconds % 60);
  }
  return Printf("%lld:%02lld", seconds / 60, seconds % 60);
}

std::string FormatProgressLine(const ProgressLine& line, std::size_t label_width) {
  const TransferProgress& p = line.progress;
  std::string text;
  if (!line.label.empty()) {
    // Cut or padded to exactly label_width, so that the bars of several lines begin in the same
    // column.
    std::string label = line.label.substr(0, label_width);
    label.resize(label_width, ' ');
    text += label + ' ';
  }
  // A narrower bar beside a label keeps a line within 80 columns.
  const std::uint64_t cells = line.label.empty() ? 30 : 20;
  // Capped at the total, so filled never exceeds cells and the unsigned cells - filled cannot
  // wrap. Without a label, 300 of 1000 bytes fill 30 * 300 / 1000 = 9 cells.
  const std::uint64_t done = std::min(p.bytes_done, p.bytes_total);
  const std::uint64_t filled = p.bytes_total == 0 ? 0 : cells * done / p.bytes_total;
  const std::uint64_t percent = p.bytes_total == 0 ? 0 : 100 * done / p.bytes_total;
  text += '[' + std::string(filled, '#') + std::string(cells - filled, '.') + ']';
  text += Printf(" %3" PRIu64 "%%  ", percent);
  text += FormatBytes(done) + " of " + FormatBytes(p.bytes_total);
  if (line.bytes_per_second)
    text += "  " + FormatBytes(static_cast<std::uint64_t>(*line.bytes_per_second)) + "/s";
  if (line.time_left) text += "  " + FormatDuration(*line.time_left) + " left";
  if (line.waiting_seconds > 0)
    text += Printf("  waiting for the device: %u s", line.waiting_seconds);
  return text;
}

// The caller decides whether anything is drawn, for instance by passing the result of IsTerminal.
ProgressDisplay::ProgressDisplay(std::FILE* out, bool enabled) : out_(out), enabled_(enabled) {}

bool ProgressDisplay::IsTerminal(std::FILE* out) {
#if defined(_WIN32)
  return _isatty(_fileno(out)) != 0;
#else
  return isatty(fileno(out)) != 0;
#endif
}

void ProgressDisplay::Show(const std::vector<std::string>& lines) {
  if (!enabled_ || lines == shown_) return;
  // Back to the start of the first line shown, then every line anew, each
  // cleared to its end; lines that are no longer shown are cleared below.
  std::string text = "\r";
  // No newline follows the last line, so the cursor is still on it: with three lines shown, the
  // first is two up.
  if (shown_.size() > 1) text += "\033[" + std::to_string(shown_.size() - 1) + "A";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines[i] + "\033[K";
  }
  // Clears from the end of the last new line to the end of the screen, which also covers an empty
  // list.
  if (lines.size() < shown_.size()) text += "\033[J";
  std::fputs(text.c_str(), out_);
  std::fflush(out_);
  // Must match the terminal, since the next Show or Clear counts its way up from it.
  shown_ = lines;
}

void ProgressDisplay::Clear() {
  if (!enabled_ || shown_.empty()) return;
  std::string text = "\r";
  if (shown_.size() > 1) text += "\033[" + std::to_string(shown_.size() - 1) + "A";
  text += "\033[J";
  std::fputs(text.c_str(), out_);
  std::fflush(out_);
  shown_.clear();
}

}  // namespace torvane
