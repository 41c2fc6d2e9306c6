#include "apps/terminal/progress_display.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace torvane {

namespace {

std::string Printf(const char* format, auto... values) {
  char text[64];
  const int n = std::snprintf(text, sizeof text, format, values...);
  return n < 0 ? std::string()
               : std::string(text,
                             std::min<std::size_t>(sizeof text - 1, static_cast<std::size_t>(n)));
}

// Columns of the terminal `out` is, 0 when unknown.
std::size_t TerminalColumns(std::FILE* out) {
#if defined(_WIN32)
  CONSOLE_SCREEN_BUFFER_INFO info;
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(out)));
  if (!GetConsoleScreenBufferInfo(handle, &info)) return 0;
  return static_cast<std::size_t>(info.srWindow.Right - info.srWindow.Left + 1);
#else
  winsize size{};
  if (ioctl(fileno(out), TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
#endif
}

// `line` cut to fewer than `columns` characters (UTF-8), so that it never
// wraps: a wrapped line would throw the redraw's cursor moves off.
std::string FitLine(const std::string& line, std::size_t columns) {
  if (columns == 0) return line;
  std::size_t characters = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if ((static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) continue;  // inside a character
    if (++characters == columns) return line.substr(0, i);
  }
  return line;
}

}  // namespace

std::string FormatBytes(std::uint64_t bytes) {
  if (bytes < 1024) return Printf("%" PRIu64 " B", bytes);
  const double value = static_cast<double>(bytes);
  if (bytes < 1024 * 1024) return Printf("%.1f KiB", value / 1024);
  return Printf("%.1f MiB", value / (1024 * 1024));
}

std::string FormatDuration(TransferRate::Time time) {
  const auto total = std::chrono::duration_cast<std::chrono::seconds>(time).count();
  const long long seconds = std::max<long long>(0, total);
  if (seconds >= 3600) {
    return Printf("%lld:%02lld:%02lld", seconds / 3600, seconds / 60 % 60, seconds % 60);
  }
  return Printf("%lld:%02lld", seconds / 60, seconds % 60);
}

std::string FormatProgressLine(const ProgressLine& line, std::size_t label_width) {
  // Wide enough for the longest phase, "searching".
  constexpr std::size_t kPhaseWidth = 9;
  std::string text;
  if (!line.label.empty()) {
    std::string label = line.label.substr(0, label_width);
    label.resize(label_width, ' ');
    text += label + ' ';
  }
  if (!line.phase.empty()) {
    std::string phase = line.phase;
    if (phase.size() < kPhaseWidth) phase.resize(kPhaseWidth, ' ');
    text += phase + ' ';
  }
  if (!line.progress) {
    text += line.result;
    return text.substr(0, text.find_last_not_of(' ') + 1);
  }
  const DeviceProgress& p = *line.progress;
  // A narrower bar beside a label keeps the line short.
  const std::uint64_t cells = line.label.empty() ? 20 : 12;
  const std::uint64_t done = std::min(p.bytes_done, p.bytes_total);
  const std::uint64_t filled = p.bytes_total == 0 ? 0 : cells * done / p.bytes_total;
  const std::uint64_t percent = p.bytes_total == 0 ? 0 : 100 * done / p.bytes_total;
  text += '[' + std::string(filled, '#') + std::string(cells - filled, '.') + ']';
  text += Printf(" %3" PRIu64 "%%  ", percent);
  text += FormatBytes(done) + " of " + FormatBytes(p.bytes_total);
  if (!line.result.empty()) return text + "  " + line.result;
  // While the device keeps it waiting, how long says more than a speed
  // that is falling.
  if (line.waiting_seconds > 0) {
    text += Printf("  waiting for the device: %u s", line.waiting_seconds);
    return text;
  }
  if (line.bytes_per_second)
    text += "  " + FormatBytes(static_cast<std::uint64_t>(*line.bytes_per_second)) + "/s";
  if (line.time_left) text += "  " + FormatDuration(*line.time_left) + " left";
  return text;
}

ProgressDisplay::ProgressDisplay(std::FILE* out, bool enabled) : out_(out), enabled_(enabled) {}

bool ProgressDisplay::IsTerminal(std::FILE* out) {
#if defined(_WIN32)
  return _isatty(_fileno(out)) != 0;
#else
  return isatty(fileno(out)) != 0;
#endif
}

void ProgressDisplay::Show(const std::vector<std::string>& lines) {
  if (!enabled_) return;
  const std::size_t columns = TerminalColumns(out_);
  std::vector<std::string> fitted;
  for (const std::string& line : lines) fitted.push_back(FitLine(line, columns));
  if (fitted == shown_) return;
  // Back to the start of the first line shown, then every line anew, each
  // cleared to its end; lines that are no longer shown are cleared below.
  std::string text = "\r";
  if (shown_.size() > 1) text += "\033[" + std::to_string(shown_.size() - 1) + "A";
  for (std::size_t i = 0; i < fitted.size(); ++i) {
    if (i > 0) text += '\n';
    text += fitted[i] + "\033[K";
  }
  if (fitted.size() < shown_.size()) text += "\033[J";
  std::fputs(text.c_str(), out_);
  std::fflush(out_);
  shown_ = std::move(fitted);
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
