// One device's run as events of a RunOutput. The run's events come on the
// thread that runs the upgrade and wait in a queue here; ShowRun, on the
// terminal's thread, takes them until the run has ended and turns each into
// an event of its device (status lines, exact progress counts, how long the
// device has kept the transfer waiting). One per device and run; the output
// may be shared by several.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <variant>

#include "apps/terminal/run_output.h"
#include "base/blocking_queue.h"
#include "core/link/midi_services.h"
#include "core/upgrade/run_events.h"

namespace torvane {

// A device's ports by the MIDI system's names.
DevicePorts PortNames(MidiServices& midi, const MidiPortPair& ports);

class ConsoleView final : public RunEvents {
 public:
  // With `name_ports_from`, the device's ports are named once its transfer
  // begins (for a device added before discovery).
  ConsoleView(RunOutput& output, std::size_t device, MidiServices* name_ports_from = nullptr);

  // The run's thread: each event is queued for ShowRun.
  void OnStatus(const std::wstring& line) override;
  void OnProgress(const RunProgress& progress) override;
  void OnEnd(const RunResult& result) override;

  // Shows events until the run has ended: true then. False when the run has
  // reported nothing for `silence_limit`, which its own time limits never
  // allow: the run is stuck.
  bool ShowRun(std::chrono::milliseconds silence_limit);

  // What the device accepted, of how much; all zero when no transfer began.
  const DeviceProgress& progress() const { return progress_; }
  bool transfer_began() const { return transfer_began_; }
  // From the start of ShowRun to its end.
  double seconds() const { return seconds_; }
  // How the run ended, once ShowRun has returned true.
  const std::optional<RunResult>& result() const { return result_; }
  // The last status line shown; empty before the first.
  const std::wstring& last_status() const { return last_status_; }

 private:
  using Event = std::variant<std::wstring, RunProgress, RunResult>;

  RunOutput& output_;
  std::size_t device_;
  MidiServices* name_ports_from_;
  BlockingQueue<Event> events_;
  bool transfer_began_ = false;
  DeviceProgress progress_;
  std::optional<RunResult> result_;
  std::wstring last_status_;
  double seconds_ = 0;
};

}  // namespace torvane
