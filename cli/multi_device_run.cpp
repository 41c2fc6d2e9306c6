#include "cli/multi_device_run.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/exit_codes.h"
#include "cli/console_view.h"
#include "cli/json_output.h"
#include "cli/progress_display.h"
#include "cli/sim_report.h"
#include "cli/terminal_output.h"
#include "protocol/device_survey.h"
#include "protocol/status_lines.h"
#include "worker/run_upgrade.h"

namespace torvane {
namespace {

// The survey's lines go to the run's first device: before any device is
// known there is only that one, shown without a label, as a one-device run
// shows its search.
class SurveyReporter final : public UpgradeReporter {
 public:
  SurveyReporter(Clock& clock, RunOutput& output, std::size_t device)
      : UpgradeReporter(clock), output_(output), device_(device) {}
  void PostProgressRange(std::uint32_t, std::uint32_t) override {}
  void PostProgressPos(std::uint32_t) override {}

 protected:
  void ShowStatus(const std::wstring& text) override { output_.Status(device_, text); }

 private:
  RunOutput& output_;
  std::size_t device_;
};

DevicePorts PortNames(MidiServices& midi, const MidiPortPair& ports) {
  return {midi.midiInName(ports.in), midi.midiOutName(ports.out)};
}

// The search's line about the devices the user expected.
std::wstring ExpectedLine(std::size_t found, std::uint32_t expected) {
  const std::wstring n = std::to_wstring(found), of = std::to_wstring(expected);
  if (found < expected) return L"ERROR:: found " + n + L" of " + of + L" expected MIDI devices";
  if (found > expected) return L"Found " + n + L" MIDI devices, more than the " + of + L" expected";
  return L"Found " + n + L" of " + of + L" expected MIDI devices";
}

struct Device {
  std::size_t number;
  DevicePorts ports;
  std::unique_ptr<ConsoleView> view;
  std::unique_ptr<CRunUpgrade> worker;
  std::thread shower;  // drains the worker's messages into the output
  bool ended = false;  // the run ended (false: it stopped reporting)
};

}  // namespace

int RunAllDevices(MidiBackend& backend, const std::filesystem::path& image,
                  const TransferLimits& limits, bool json, std::uint32_t expected_devices) {
  TerminalOutput terminal(stdout, stderr, ProgressDisplay::IsTerminal(stderr));
  JsonLinesOutput machine(stdout);
  RunOutput& output = json ? static_cast<RunOutput&>(machine) : terminal;
  MidiServices& midi = backend.midi();

  const std::size_t first = output.AddDevice({});
  output.Status(first, status::kReady);
  output.Status(first, status::kFinding);
  SurveyResult found;
  {
    FineTimerScope fine_timer;
    MidiLink survey_link(midi, backend.clock());
    survey_link.ResetMidiState();
    SurveyReporter reporter(backend.clock(), output, first);
    found = FindAllMidiDevices(survey_link, reporter);
    if (found.can_work && found.devices.empty()) reporter.PostStatus(status::kNotFound);
    if (found.missing != 0) {
      reporter.PostStatus(L"ERROR:: " + std::to_wstring(found.missing) +
                          L" device(s) switched to the loader and did not come back");
    }
    if (found.can_work && expected_devices != 0) {
      reporter.PostStatus(ExpectedLine(found.devices.size(), expected_devices));
      output.Found(first, found.devices.size(), expected_devices);
    }
  }
  const bool fewer_than_expected = found.devices.size() < expected_devices;
  if (found.devices.empty()) {
    output.Result(first, DeviceResult{});
    output.Finish();
    return kExitFailed;
  }

  std::vector<std::unique_ptr<Device>> devices;
  for (std::size_t i = 0; i < found.devices.size(); ++i) {
    auto device = std::make_unique<Device>();
    device->ports = PortNames(midi, found.devices[i]);
    if (i == 0) {
      device->number = first;
      output.SetPorts(first, device->ports);
    } else {
      device->number = output.AddDevice(device->ports);
    }
    device->view = std::make_unique<ConsoleView>(output, device->number);
    devices.push_back(std::move(device));
  }
  // Every worker is created before any starts, so that none waits for the
  // others' threads to come up.
  for (std::size_t i = 0; i < devices.size(); ++i) {
    UpgradeSetup setup;
    setup.services = &midi;
    setup.clock = &backend.clock();
    setup.image_path = image;
    setup.limits = limits;
    setup.ports = found.devices[i];
    devices[i]->worker.reset(AfxBeginThread<CRunUpgrade>(&devices[i]->view->window(), setup));
    if (!devices[i]->worker) {
      std::cerr << "torvane: cannot start a worker thread\n";
      std::fflush(nullptr);
      std::_Exit(kExitFailed);  // the others cannot be joined before they are told to quit
    }
  }
  // As in the one-device run: silence well beyond the longest stretch a
  // healthy run goes without a report means the worker is stuck. Each device's messages are shown by a thread of its own, so that
  // one device's silence never holds up another's lines.
  const auto silence_limit = std::chrono::duration_cast<std::chrono::milliseconds>(
      LongestSilentStretch(limits) + std::chrono::seconds(60));
  for (auto& device : devices) {
    device->worker->PostThreadMessage(WM_START_UPGRADE, 0, 0);
    Device* d = device.get();
    d->shower = std::thread([d, silence_limit] { d->ended = d->view->ShowRun(silence_limit); });
  }
  for (auto& device : devices) device->shower.join();

  std::string sha256;
  std::uint64_t length = 0;
  bool all_complete = found.missing == 0 && !fewer_than_expected;
  bool any_stuck = false;
  for (auto& device : devices) {
    DeviceResult result;
    result.ports = device->ports;
    result.progress = device->view->progress();
    result.seconds = device->view->seconds();
    if (device->view->transfer_began()) {
      if (sha256.empty()) sha256 = PayloadHash(image, length);
      result.sha256 = sha256;
    }
    // A stuck worker's state cannot be read.
    result.outcome = device->ended ? device->worker->last_transfer() : TransferOutcome::NoAnswer;
    all_complete =
        all_complete && device->ended && device->worker->last_outcome() == RunOutcome::Complete;
    any_stuck = any_stuck || !device->ended;
    output.Result(device->number, result);
  }
  output.Finish();
  const int code = all_complete ? kExitOk : kExitFailed;
  if (any_stuck) {
    std::cerr << "torvane: an upgrade stopped reporting for " << silence_limit.count() / 1000
              << " s; giving up\n";
    std::fflush(nullptr);
    std::_Exit(kExitFailed);  // a stuck worker cannot be joined
  }

  // Closing the ports is up to the MIDI system from here, and one that does
  // not return must not keep the terminal.
  std::thread([code] {
    std::this_thread::sleep_for(std::chrono::seconds(15));
    std::fputs("torvane: closing the MIDI ports took longer than 15 s; leaving them\n", stderr);
    std::fflush(nullptr);
    std::_Exit(code);
  }).detach();
  for (auto& device : devices) device->worker.reset();  // closes each transfer's input
  if (backend.name == "sim") ReportSimulatedDevices(backend, image, std::cerr);
  return code;
}

}  // namespace torvane
