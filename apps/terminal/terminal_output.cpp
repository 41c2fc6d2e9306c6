/*
 * Prints a run's status lines on one stream and keeps a redrawn progress display on another, both
 * drawn from one list of devices addressed by the index AddDevice returned. Calls from outside
 * take the mutex and then work through the helpers ending in Locked, which expect it to be held
 * already. Each status line clears the display, is written, and has the display drawn again below
 * it.
 */
#include "apps/terminal/terminal_output.h"

#include <algorithm>
#include <cinttypes>
#include <string>

#include "base/text_encoding.h"

namespace torvane {

namespace {
// Often enough to look live, seldom enough not to cost the terminal more
// than the transfer.
constexpr TransferRate::Time kRedrawPeriod = std::chrono::milliseconds(100);
constexpr std::size_t kLabelWidth = 24;
// A station runs for hours: beside its units in progress, the display keeps
// only the last few that ended (the counts and the closing table have all).
constexpr std::size_t kEndedUnitsShown = 4;

void Write(std::FILE* out, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), out);
}
}  // namespace

TransferRate::Time TerminalOutput::SteadyNow() {
  return std::chrono::steady_clock::now().time_since_epoch();
}

TerminalOutput::TerminalOutput(std::FILE* lines, std::FILE* progress, bool show_progress, Now now)
    : lines_(lines), display_(progress, show_progress), now_(std::move(now)) {}

std::size_t TerminalOutput::AddDevice(const DevicePorts& ports) {
  std::lock_guard lock(mutex_);
  // The values follow the order of Device's fields (ports, progress, rate, waiting, result,
  // phase), so a field added to or moved in the struct must be matched here.
  devices_.push_back(Device{ports, std::nullopt, TransferRate(), 0, std::nullopt, {}});
  return devices_.size() - 1;
}

void TerminalOutput::SetPorts(std::size_t device, const DevicePorts& ports) {
  std::lock_guard lock(mutex_);
  if (device < devices_.size()) devices_[device].ports = ports;
}

std::string TerminalOutput::LabelLocked(std::size_t device) const {
  if (!SeveralLocked()) return {};
  const DevicePorts& ports = devices_[device].ports;
  return ports.known() ? ports.Label() : "device " + std::to_string(device);
}

void TerminalOutput::Status(std::size_t device, const std::wstring& line) {
  std::lock_guard lock(mutex_);
  if (device >= devices_.size()) return;
  // Set before the line is printed, because LineLocked redraws the display with it. A line that
  // names no phase leaves the last one standing.
  if (const char* phase = PhaseAfter(line)) devices_[device].phase = phase;
  const std::string label = LabelLocked(device);
  LineLocked((label.empty() ? std::string() : "[" + label + "] ") + WideToUtf8(line));
}

void TerminalOutput::StationLine(const std::wstring& line) {
  std::lock_guard lock(mutex_);
  LineLocked("station: " + WideToUtf8(line));
}

void TerminalOutput::UnitCounts(std::size_t completed, std::size_t failed,
                                std::size_t in_progress) {
  std::lock_guard lock(mutex_);
  LineLocked("Units: " + std::to_string(completed) + " completed, " + std::to_string(failed) +
             " failed, " + std::to_string(in_progress) + " in progress");
}

// Both streams may end in the same terminal, so the order matters: the display is cleared first,
// and the line is flushed before the redraw, or buffered text could land inside the display.
void TerminalOutput::LineLocked(const std::string& text) {
  display_.Clear();
  Write(lines_, text + "\n");
  std::fflush(lines_);
  DrawLocked(true);
}

void TerminalOutput::Progress(std::size_t device, const DeviceProgress& progress) {
  std::lock_guard lock(mutex_);
  if (device >= devices_.size()) return;
  Device& d = devices_[device];
  d.progress = progress;
  d.rate.Add(now_(), progress.bytes_done);
  // The report that reaches the total is drawn even within the redraw period; otherwise the
  // display could stop short of the full count, as no later report need follow.
  DrawLocked(progress.bytes_done >= progress.bytes_total);
}

void TerminalOutput::Waiting(std::size_t device, unsigned seconds) {
  std::lock_guard lock(mutex_);
  // Repeating the same number of seconds draws nothing, so a caller may report it as often as it
  // likes.
  if (device >= devices_.size() || devices_[device].waiting == seconds) return;
  devices_[device].waiting = seconds;
  DrawLocked(true);
}

void TerminalOutput::Result(std::size_t device, const DeviceResult& result) {
  std::lock_guard lock(mutex_);
  if (device >= devices_.size()) return;
  devices_[device].result = result;
  if (result.ports.known()) devices_[device].ports = result.ports;
  devices_[device].waiting = 0;
  devices_[device].phase = result.outcome == TransferOutcome::kComplete ? "complete" : "failed";
  DrawLocked(true);
}

void TerminalOutput::Advise(std::size_t device, const Guidance& guidance) {
  // Takes no lock itself: Status does, and a std::mutex must not be locked twice by one thread.
  Status(device, L"What to do: " + guidance.text);
}

void TerminalOutput::Finish() {
  std::lock_guard lock(mutex_);
  display_.Clear();
  if (devices_.size() > 1 || (several_ && !devices_.empty())) PrintTableLocked();
}

std::vector<std::size_t> TerminalOutput::ShownLocked() const {
  const bool several = SeveralLocked();
  std::size_t ended = 0;
  for (const Device& d : devices_) ended += d.result ? 1 : 0;
  // With 7 ended units, 3 are left out: the loop below skips the first three in list order that
  // have a result, while units in progress stay wherever they stand. Without several_ nothing is
  // left out.
  std::size_t ended_to_leave_out =
      several_ && ended > kEndedUnitsShown ? ended - kEndedUnitsShown : 0;
  std::vector<std::size_t> shown;
  for (std::size_t i = 0; i < devices_.size(); ++i) {
    const Device& d = devices_[i];
    if (d.result && ended_to_leave_out > 0) {
      --ended_to_leave_out;
      continue;
    }
    // One device shows its phase in its status lines alone.
    if (d.progress || (several && !d.phase.empty())) shown.push_back(i);
  }
  return shown;
}

void TerminalOutput::DrawLocked(bool always) {
  const TransferRate::Time now = now_();
  // Skipping loses nothing: the state is already in devices_, and last_draw_ stays as it was, so
  // the first call after the period draws the newest counts.
  if (!always && last_draw_ && now - *last_draw_ < kRedrawPeriod) return;
  last_draw_ = now;
  std::vector<std::string> lines;
  for (const std::size_t i : ShownLocked()) {
    const Device& d = devices_[i];
    ProgressLine line;
    line.label = LabelLocked(i);
    line.progress = d.progress;
    line.waiting_seconds = d.waiting;
    if (SeveralLocked()) line.phase = d.phase;
    if (SeveralLocked() && d.result && d.result->outcome != TransferOutcome::kComplete) {
      line.result = OutcomeName(d.result->outcome);
    }
    if (d.progress && !d.result) {  // a finished device's speed no longer changes
      line.bytes_per_second = d.rate.BytesPerSecond(now);
      line.time_left = d.rate.TimeLeft(now, d.progress->bytes_total);
    }
    lines.push_back(FormatProgressLine(line, kLabelWidth));
  }
  display_.Show(lines);
}

void TerminalOutput::PrintTableLocked() {
  std::size_t width = 5;  // "ports"
  // Measures the same text that the rows print below, fallback label included, so that the resize
  // in `row` only ever pads a label and never cuts one.
  for (std::size_t i = 0; i < devices_.size(); ++i)
    width = std::max(width, devices_[i].ports.known() ? devices_[i].ports.Label().size()
                                                      : ("device " + std::to_string(i)).size());
  const auto row = [&](const std::string& ports, const std::string& result,
                       const std::string& bytes, const std::string& blocks,
                       const std::string& seconds) {
    std::string text = ports;
    text.resize(width, ' ');
    char rest[160];
    std::snprintf(rest, sizeof rest, "  %-16s %12s %8s %8s\n", result.c_str(), bytes.c_str(),
                  blocks.c_str(), seconds.c_str());
    Write(lines_, text + rest);
  };
  row("ports", "result", "bytes", "blocks", "seconds");
  for (std::size_t i = 0; i < devices_.size(); ++i) {
    const Device& d = devices_[i];
    const std::string ports = d.ports.known() ? d.ports.Label() : "device " + std::to_string(i);
    if (!d.result) {
      row(ports, "unfinished", "-", "-", "-");
      continue;
    }
    const DeviceResult& r = *d.result;
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", r.seconds);
    row(ports, OutcomeName(r.outcome), std::to_string(r.progress.bytes_done),
        std::to_string(r.progress.blocks_done), seconds);
  }
  std::fflush(lines_);
}

}  // namespace torvane
