// The run as people read it: status lines on one stream (stdout), word for
// word as the dialog lists them, and the progress display on another
// (stderr, only when that is a terminal). With one device the lines carry
// no label; with several each line starts with "[input / output] " (or
// "[device N] " before its ports are known), the display has a line per
// device (its ports, phase, progress, speed, and how it ended), and Finish
// prints a table of the results.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "apps/terminal/progress_display.h"
#include "apps/terminal/run_output.h"
#include "apps/terminal/transfer_rate.h"

namespace torvane {

class TerminalOutput final : public RunOutput {
 public:
  // The time for speeds and redraws; the tests' is a fake.
  using Now = std::function<TransferRate::Time()>;
  static TransferRate::Time SteadyNow();

  TerminalOutput(std::FILE* lines, std::FILE* progress, bool show_progress, Now now = SteadyNow);

  // Labels every line and ends with the table however many devices there
  // are (a station, whose units come one by one).
  void ShowAsSeveral() { several_ = true; }

  std::size_t AddDevice(const DevicePorts& ports) override;
  void SetPorts(std::size_t device, const DevicePorts& ports) override;
  void Status(std::size_t device, const std::wstring& line) override;
  void Progress(std::size_t device, const DeviceProgress& progress) override;
  void Waiting(std::size_t device, unsigned seconds) override;
  void Result(std::size_t device, const DeviceResult& result) override;
  // "What to do: ...", labelled as the device's status lines are.
  void Advise(std::size_t device, const Guidance& guidance) override;
  // "station: LINE" and "Units: N completed, N failed, N in progress".
  void StationLine(const std::wstring& line) override;
  void UnitCounts(std::size_t completed, std::size_t failed, std::size_t in_progress) override;
  void Finish() override;

 private:
  struct Device {
    DevicePorts ports;
    std::optional<DeviceProgress> progress;  // once its transfer has begun
    TransferRate rate;
    unsigned waiting = 0;
    std::optional<DeviceResult> result;
    std::string phase;  // PhaseAfter its last status line that had one
  };

  std::string LabelLocked(std::size_t device) const;
  bool SeveralLocked() const { return devices_.size() > 1 || several_; }
  // The devices the display has a line for, in order.
  std::vector<std::size_t> ShownLocked() const;
  // Redraws the display; `always` or at most every so often while counts
  // change block by block.
  void DrawLocked(bool always);
  void PrintTableLocked();
  // One line of the run's own, with the display kept below it.
  void LineLocked(const std::string& text);

  std::mutex mutex_;
  std::FILE* lines_;
  ProgressDisplay display_;
  Now now_;
  std::vector<Device> devices_;
  std::optional<TransferRate::Time> last_draw_;
  bool several_ = false;
};

}  // namespace torvane
