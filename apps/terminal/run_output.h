// Where the terminal tool's run reports go: one interface for every event
// of a run, per device, whatever shows it (TerminalOutput for people,
// JsonLinesOutput for programs).
//
// A device is a number handed out by AddDevice, 0 for the first; events name
// it by that number. Its ports ("input name / output name") may be known
// when it is added (a run over several devices found them first) or only
// later: a single run adds its device before discovery with no ports, so
// that "Ready..." and "Finding MIDI device..." already belong to device 0,
// and names the ports with SetPorts once discovery has taken them. Until
// then the terminal shows the device without a label (or as "device N"
// among several) and JSON has no "device" event for it.
//
// Several devices at once: add each one (AddDevice with its ports), then
// report each device's events as they come, from any thread: every method
// is safe to call concurrently, and one device's lines never tear another's.
// A run's events become these through a ConsoleView (one per device and
// run; apps/terminal/console_view.h). Close with one Result per
// device and then Finish, which takes the progress display away and, in the
// terminal, prints a table of the devices' results when there were several.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "core/upgrade/guidance.h"
#include "core/upgrade/transfer.h"

namespace torvane {

// A device's ports, as the MIDI system names them.
struct DevicePorts {
  std::string input;
  std::string output;

  bool known() const { return !input.empty() || !output.empty(); }
  // "input / output"
  std::string Label() const { return input + " / " + output; }
};

// How far a device's transfer has come, counted exactly: blocks the device
// accepted and the firmware payload bytes they carried.
struct DeviceProgress {
  std::uint32_t blocks_done = 0;
  std::uint32_t blocks_total = 0;
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
};

// How a device's run ended.
struct DeviceResult {
  DevicePorts ports;  // unknown when no device was found
  TransferOutcome outcome = TransferOutcome::kNotStarted;
  DeviceProgress progress;  // what was accepted, of how much
  double seconds = 0;       // from the start of its run to its end
  // SHA-256 (lower-case hex) of the firmware payload the run was sending;
  // empty when it never loaded one.
  std::string sha256;
};

// The word for an outcome in results and JSON: "complete", "block_refused", ...
const char* OutcomeName(TransferOutcome outcome);

// What a device's run is doing from the status line `line` on: "searching",
// "found", "loading", "sending", "complete" or "failed". Null for a line that
// changes nothing of it (the firmware's name, guidance).
const char* PhaseAfter(const std::wstring& line);

class RunOutput {
 public:
  virtual ~RunOutput() = default;

  // Registers a device; returns its number (0, 1, ... in order of adding).
  virtual std::size_t AddDevice(const DevicePorts& ports) = 0;
  // Names the ports of a device added without them.
  virtual void SetPorts(std::size_t device, const DevicePorts& ports) = 0;
  // One status line, word for word as the dialog would list it.
  virtual void Status(std::size_t device, const std::wstring& line) = 0;
  // The transfer has moved on; counts never go back within a run.
  virtual void Progress(std::size_t device, const DeviceProgress& progress) = 0;
  // The device has kept the transfer waiting this many seconds; 0: no longer.
  virtual void Waiting(std::size_t device, unsigned seconds) = 0;
  // How the device's run ended; once per device.
  virtual void Result(std::size_t device, const DeviceResult& result) = 0;
  // A search for several devices found `found` where `expected` were asked
  // for (--expect-devices); reported as `device`'s event, after the search's
  // status line that says so. Only JSON has more to say than that line.
  virtual void Found(std::size_t /*device*/, std::size_t /*found*/, std::uint32_t /*expected*/) {}
  // Before the result of a run that did not end "Complete!!!": the likely
  // cause and the next step, in addition to the device's status lines.
  virtual void Advise(std::size_t /*device*/, const Guidance& /*guidance*/) {}
  // A station's own line, no unit's: what its search says between units.
  virtual void StationLine(const std::wstring& /*line*/) {}
  // A station's running counts of units, after one ended.
  virtual void UnitCounts(std::size_t /*completed*/, std::size_t /*failed*/,
                          std::size_t /*in_progress*/) {}
  // The run is over: no more events.
  virtual void Finish() = 0;
};

}  // namespace torvane
