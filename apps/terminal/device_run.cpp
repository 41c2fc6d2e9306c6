/*
 * Sets up one device's run, starts it on its own thread and shows it on the caller's, and holds
 * the ways out of the process when something hangs. The order is construct, Start, Show, destroy;
 * the destructor joins the thread, so after a Show that returned false the process is ended
 * instead.
 */
#include "apps/terminal/device_run.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <system_error>

#include "apps/terminal/progress_display.h"
#include "base/exit_codes.h"

namespace torvane {

ChosenOutput::ChosenOutput(bool json)
    : json_(json),
      terminal_(stdout, stderr, ProgressDisplay::IsTerminal(stderr)),
      machine_(stdout) {}

DeviceRun::DeviceRun(const UpgradeSetup& setup, RunOutput& output, std::size_t device,
                     bool name_ports)
    : link_(*setup.services, *setup.clock, setup.link_ports),
      view_(output, device, name_ports ? setup.services : nullptr),
      runner_(link_, view_, setup),
      silence_limit_(
          std::chrono::duration_cast<std::chrono::milliseconds>(RunSilenceLimit(setup.limits))) {
  link_.ResetMidiState();
}

DeviceRun::~DeviceRun() {
  // The thread works with runner_, link_ and view_, so it must be over before they are destroyed.
  // After a failed Start there is nothing to join.
  if (thread_.joinable()) thread_.join();
}

bool DeviceRun::Start() {
  try {
    thread_ = std::thread([this] { runner_.Run(); });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

bool DeviceRun::Show() { return view_.ShowRun(silence_limit_); }

bool StoppedBySignature(SignatureVerifier& verifier, const std::filesystem::path& image,
                        RunOutput& output, std::size_t device) {
  // Every other verdict lets the run go on. On a mismatch the output is finished here, so the
  // caller just returns.
  if (verifier.Verify(image) != SignatureVerdict::kDigestMismatch) return false;
  output.Status(device, kSignatureMismatchLine);
  output.Result(device, DeviceResult{});
  output.Finish();
  return true;
}

void LeaveIfClosingHangs(int code) {
  std::thread([code] {
    std::this_thread::sleep_for(std::chrono::seconds(15));
    std::fputs("torvane: closing the MIDI ports took longer than 15 s; leaving them\n", stderr);
    // _Exit runs no destructors and flushes no streams: it cannot block on the ports, but buffered
    // output must be written first.
    std::fflush(nullptr);
    std::_Exit(code);
  }).detach();
}

void GiveUpOnStuckRun(const char* what, std::chrono::milliseconds silence_limit) {
  // Whole seconds: a limit of 45500 ms is reported as 45 s.
  std::cerr << "torvane: " << what << " stopped reporting for " << silence_limit.count() / 1000
            << " s; giving up\n";
  std::fflush(nullptr);
  std::_Exit(kExitFailed);
}

bool ShowAndLog(DeviceRun& run, const DevicePorts& ports, UnitLog* log) {
  const auto started = std::chrono::system_clock::now();
  const bool ended = run.Show();
  UnitRecord record = UnitFromView(run.view(), ended);
  // Wall-clock times for the log; the view measures its own duration on a steady clock.
  record.start = started;
  record.end = std::chrono::system_clock::now();
  record.ports = ports;
  LogUnit(log, std::move(record));
  return ended;
}

}  // namespace torvane
