// One device's upgrade from the terminal: a link of its own, the upgrade
// runner on a thread of its own, and the view that shows the run's events on
// the caller's thread. `torvane` runs one; `torvane --all` one per device.
// Also what both share: the choice of output and the ways out when the run
// or the MIDI system stops answering.
#pragma once

#include <chrono>
#include <cstddef>
#include <thread>

#include "apps/terminal/console_view.h"
#include "apps/terminal/unit_log.h"
#include "apps/terminal/json_output.h"
#include "apps/terminal/run_output.h"
#include "apps/terminal/terminal_output.h"
#include "core/link/midi_link.h"
#include "core/upgrade/upgrade_runner.h"
#include "platform/windows/self_signature.h"

namespace torvane {

// Text with a progress display on stderr when that is a terminal, or JSON
// lines on stdout.
class ChosenOutput {
 public:
  explicit ChosenOutput(bool json);
  RunOutput& get() { return json_ ? static_cast<RunOutput&>(machine_) : terminal_; }
  TerminalOutput& terminal() { return terminal_; }

 private:
  bool json_;
  TerminalOutput terminal_;
  JsonLinesOutput machine_;
};

class DeviceRun {
 public:
  // With `name_ports` the device's ports are named when its transfer
  // begins (a device added before discovery found it).
  DeviceRun(const UpgradeSetup& setup, RunOutput& output, std::size_t device, bool name_ports);
  // Waits for the runner's thread (whose run has ended), then closes the
  // input the transfer left open.
  ~DeviceRun();
  DeviceRun(const DeviceRun&) = delete;
  DeviceRun& operator=(const DeviceRun&) = delete;

  // Starts the run on its thread; false when no thread could be started.
  bool Start();
  // Shows the run until it ends (true) or has reported nothing for the
  // silence limit of its transfer limits (false: it is stuck, and its
  // thread can be neither joined nor left behind: the caller ends the
  // process).
  bool Show();

  ConsoleView& view() { return view_; }
  std::chrono::milliseconds silence_limit() const { return silence_limit_; }

 private:
  MidiLink link_;
  ConsoleView view_;
  UpgradeRunner runner_;
  std::chrono::milliseconds silence_limit_;
  std::thread thread_;
};

// A signed tool whose firmware changed after signing sends nothing: says so
// as `device`'s status line and result, and returns true; false when the
// run may go on (unsigned, the signature holds, or only its trust is in
// doubt).
bool StoppedBySignature(SignatureVerifier& verifier, const std::filesystem::path& image,
                        RunOutput& output, std::size_t device);

// Ends the process with `code` when closing the MIDI ports from here on
// takes longer than 15 s: the run's outcome is known, and a MIDI system that
// does not return (a JACK server that no longer runs its cycles) must not
// keep the terminal.
void LeaveIfClosingHangs(int code);

// Says on stderr that `what` stopped reporting for the silence limit and
// ends the process: a stuck run's thread cannot be joined.
[[noreturn]] void GiveUpOnStuckRun(const char* what, std::chrono::milliseconds silence_limit);

// Shows `run` until it ends (see DeviceRun::Show) and appends its unit's
// line, on `ports`, to `log` (null: no log). True when the run ended.
bool ShowAndLog(DeviceRun& run, const DevicePorts& ports, UnitLog* log);

}  // namespace torvane
