/*
 * Prints whole lines on one stream and keeps a block of bars, one per device, below them on the
 * other. Status lines go through PrintLine, which erases the block, writes the line and draws the
 * block again, so that the bars stay last on the screen. drawn_ holds how many bar lines stand
 * there and tells ClearBars how far to go up. SetDevices comes before any call with a device
 * number, because at() throws for a number beyond the list.
 */
#include "cli/multi_device_output.h"

#include <algorithm>

#include "base/text_encoding.h"

#if defined(_WIN32)
#include <io.h>
#define TORVANE_ISATTY(f) _isatty(_fileno(f))
#else
#include <unistd.h>
#define TORVANE_ISATTY(f) isatty(fileno(f))
#endif

namespace torvane {

namespace {

constexpr int kCells = 30;
// A terminal redraws N lines per change; a few times a second is enough.
constexpr auto kRedrawEvery = std::chrono::milliseconds(100);

}  // namespace

MultiDeviceOutput::MultiDeviceOutput(std::FILE* lines, std::FILE* progress)
    : lines_(lines), progress_(progress), progress_is_terminal_(TORVANE_ISATTY(progress) != 0) {}

void MultiDeviceOutput::RunLine(const std::wstring& text) { PrintLine(WideToUtf8(text)); }

void MultiDeviceOutput::SetDevices(std::vector<std::string> labels) {
  labels_ = std::move(labels);
  // Fresh bars, one per label: DrawBars walks bars_ and reads labels_ at the same index.
  bars_.assign(labels_.size(), Bar{});
}

void MultiDeviceOutput::DeviceLine(std::size_t device, const std::wstring& text) {
  std::string line = "[";
  line += labels_.at(device);
  line += "] ";
  line += WideToUtf8(text);
  PrintLine(line);
}

void MultiDeviceOutput::DeviceRange(std::size_t device, std::uint32_t low, std::uint32_t high) {
  Bar& bar = bars_.at(device);
  // The dialog's bar takes 16-bit ends; show what it would show.
  bar.low = static_cast<std::uint16_t>(low);
  // The cast keeps the low 16 bits, so 70000 becomes 4464.
  bar.high = static_cast<std::uint16_t>(high);
  bar.shown = true;
  DrawBars(true);
}

void MultiDeviceOutput::DevicePos(std::size_t device, std::uint32_t position) {
  bars_.at(device).pos = position;
  // Not forced: a position that comes too soon after the last drawing is only stored, and the next
  // drawing shows it.
  DrawBars(false);
}

void MultiDeviceOutput::Finish(const std::vector<DeviceSummary>& summaries) {
  ClearBars();
  std::fprintf(lines_, "%-20s %-16s %21s %17s %9s\n", "ports", "result", "bytes", "blocks",
               "seconds");
  for (const DeviceSummary& s : summaries) {
    const std::string bytes = std::to_string(s.bytes_accepted) + "/" + std::to_string(s.bytes);
    const std::string blocks = std::to_string(s.blocks_accepted) + "/" + std::to_string(s.blocks);
    std::fprintf(lines_, "%-20s %-16s %21s %17s %9.2f\n", s.label.c_str(), s.result.c_str(),
                 bytes.c_str(), blocks.c_str(), s.seconds);
  }
  std::fflush(lines_);
}

void MultiDeviceOutput::PrintLine(const std::string& utf8) {
  ClearBars();
  std::fwrite(utf8.data(), 1, utf8.size(), lines_);
  std::fputc('\n', lines_);
  std::fflush(lines_);
  DrawBars(true);
}

void MultiDeviceOutput::ClearBars() {
  if (!progress_is_terminal_ || drawn_ == 0) return;
  // Each bar line ends in a newline, so the cursor rests below the block; every pass goes up one
  // line and erases it, ending where the first bar stood.
  for (int i = 0; i < drawn_; ++i) std::fputs("\033[1A\r\033[2K", progress_);
  std::fflush(progress_);
  drawn_ = 0;
}

void MultiDeviceOutput::DrawBars(bool force) {
  if (!progress_is_terminal_) return;
  const auto now = std::chrono::steady_clock::now();
  if (!force && drawn_ > 0 && now - last_draw_ < kRedrawEvery) return;
  const bool any = std::any_of(bars_.begin(), bars_.end(), [](const Bar& b) { return b.shown; });
  if (!any) return;
  ClearBars();
  for (std::size_t i = 0; i < bars_.size(); ++i) {
    const Bar& b = bars_[i];
    const std::uint32_t span = b.high > b.low ? static_cast<std::uint32_t>(b.high - b.low) : 0;
    // std::clamp needs its lower bound not above its upper one, hence the max for a reversed
    // range. With range 0 to 200 and position 50, done is 50, which gives 25% and 30 * 50 / 200 =
    // 7 cells.
    const std::uint32_t done =
        std::clamp<std::uint32_t>(b.pos, b.low, std::max(b.low, b.high)) - b.low;
    const int percent = span == 0 ? 0 : static_cast<int>(100ull * done / span);
    const int cells = span == 0 ? 0 : static_cast<int>(1ull * kCells * done / span);
    std::string bar(static_cast<std::size_t>(cells), '#');
    bar.resize(kCells, '.');
    std::fprintf(progress_, "%-20s [%s] %3d%%\n", labels_[i].c_str(), bar.c_str(), percent);
  }
  std::fflush(progress_);
  drawn_ = static_cast<int>(bars_.size());
  last_draw_ = now;
}

}  // namespace torvane
