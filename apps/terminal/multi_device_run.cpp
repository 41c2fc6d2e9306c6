#include "apps/terminal/multi_device_run.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "apps/terminal/console_view.h"
#include "apps/terminal/device_run.h"
#include "apps/terminal/json_output.h"
#include "apps/terminal/progress_display.h"
#include "apps/terminal/sim_report.h"
#include "apps/terminal/terminal_output.h"
#include "apps/terminal/unit_log.h"
#include "base/exit_codes.h"
#include "base/text_encoding.h"
#include "core/image/payload_hash.h"
#include "core/upgrade/device_survey.h"
#include "core/upgrade/guidance.h"
#include "core/upgrade/status_lines.h"
#include "core/upgrade/upgrade_reporter.h"
#include "core/upgrade/upgrade_runner.h"
#include "platform/clock/real_clock.h"

namespace torvane {
namespace {

// The survey's lines go to the run's first device: before any device is
// known there is only that one, shown without a label, as a one-device run
// shows its search. They come on this thread, which shows them at once.
class SurveyEvents final : public RunEvents {
 public:
  SurveyEvents(RunOutput& output, std::size_t device) : output_(output), device_(device) {}
  void OnStatus(const std::wstring& line) override { output_.Status(device_, line); }
  void OnProgress(const RunProgress&) override {}
  void OnEnd(const RunResult&) override {}

 private:
  RunOutput& output_;
  std::size_t device_;
};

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
  std::unique_ptr<DeviceRun> run;
  std::thread shower;  // shows the run's events
  bool ended = false;  // the run ended (false: it stopped reporting)
};

}  // namespace

int RunAllDevices(MidiBackend& backend, const std::filesystem::path& image,
                  const TransferLimits& limits, bool json, std::uint32_t expected_devices,
                  UnitLog* log) {
  ChosenOutput chosen(json);
  RunOutput& output = chosen.get();
  MidiServices& midi = backend.midi();

  const std::size_t first = output.AddDevice({});
  output.Status(first, status::kReady);
  if (StoppedBySignature(SystemSignatureVerifier(), image, output, first)) return kExitFailed;
  output.Status(first, status::kFinding);
  SurveyResult found;
  RunResult search;  // the search as a run that took no device, for its guidance
  const std::uint32_t link_ports = SurveyPorts(midi);
  {
    FineTimerScope fine_timer;
    MidiLink survey_link(midi, backend.clock(), link_ports);
    survey_link.ResetMidiState();
    SurveyEvents events(output, first);
    UpgradeReporter reporter(events, backend.clock());
    found = FindAllMidiDevices(survey_link, reporter);
    if (found.can_work && found.devices.empty()) reporter.PostStatus(status::kNotFound);
    if (found.missing != 0) {
      // Named by the input each answered on from its application.
      std::wstring names;
      for (const std::string& input : found.not_back) {
        names += (names.empty() ? L": " : L", ") + Utf8ToWide(input);
      }
      reporter.PostStatus(L"ERROR:: " + std::to_wstring(found.missing) +
                          L" device(s) switched to the loader and did not come back" + names);
    }
    if (!found.unpaired.empty()) {
      std::wstring names;
      for (const std::string& input : found.unpaired) {
        names += (names.empty() ? L": " : L", ") + Utf8ToWide(input);
      }
      reporter.PostStatus(L"ERROR:: " + std::to_wstring(found.unpaired.size()) +
                          L" device(s) answered and could not be paired with their ports" + names);
    }
    if (found.can_work && expected_devices != 0) {
      reporter.PostStatus(ExpectedLine(found.devices.size(), expected_devices));
      output.Found(first, found.devices.size(), expected_devices);
    }
    search.seen = reporter.seen();
    search.seen.switch_started = found.missing != 0;
  }
  const bool fewer_than_expected = found.devices.size() < expected_devices;
  if (found.devices.empty()) {
    if (const std::optional<Guidance> guidance = GuidanceFor(search)) {
      output.Advise(first, *guidance);
    }
    output.Result(first, DeviceResult{});
    output.Finish();
    if (backend.name == "sim") ReportSimulatedDevices(backend, image, std::cerr);
    return kExitFailed;
  }

  std::vector<std::unique_ptr<Device>> devices;
  for (std::size_t i = 0; i < found.devices.size(); ++i) {
    auto device = std::make_unique<Device>();
    device->ports = PortNames(midi, found.devices[i].ports);
    if (i == 0) {
      device->number = first;
      output.SetPorts(first, device->ports);
    } else {
      device->number = output.AddDevice(device->ports);
    }
    devices.push_back(std::move(device));
  }
  // Every run is set up before any starts, so that none waits for the
  // others' threads to come up.
  for (std::size_t i = 0; i < devices.size(); ++i) {
    UpgradeSetup setup;
    setup.services = &midi;
    setup.clock = &backend.clock();
    setup.image_path = image;
    setup.limits = limits;
    setup.device = found.devices[i];
    setup.link_ports = link_ports;
    devices[i]->run = std::make_unique<DeviceRun>(setup, output, devices[i]->number, false);
  }
  // Each device's events are shown by a thread of its own, so that one
  // device's silence never holds up another's lines.
  for (auto& device : devices) {
    if (!device->run->Start()) {
      std::cerr << "torvane: cannot start a worker thread\n";
      std::fflush(nullptr);
      std::_Exit(kExitFailed);  // the others cannot be joined before their runs end
    }
    Device* d = device.get();
    d->shower = std::thread([d, log] { d->ended = ShowAndLog(*d->run, d->ports, log); });
  }
  for (auto& device : devices) device->shower.join();

  std::string sha256;
  std::uint64_t length = 0;
  bool all_complete = found.missing == 0 && found.unpaired.empty() && !fewer_than_expected;
  bool any_stuck = false;
  for (auto& device : devices) {
    DeviceResult result;
    result.ports = device->ports;
    const ConsoleView& view = device->run->view();
    result.progress = view.progress();
    result.seconds = view.seconds();
    if (view.transfer_began()) {
      if (sha256.empty()) sha256 = PayloadHash(image, length);
      result.sha256 = sha256;
    }
    // A stuck run has no result.
    result.outcome = device->ended ? view.result()->transfer : TransferOutcome::kNoAnswer;
    all_complete = all_complete && device->ended && view.result()->outcome == RunOutcome::kComplete;
    any_stuck = any_stuck || !device->ended;
    if (device->ended) {
      if (const std::optional<Guidance> guidance = GuidanceFor(*view.result())) {
        output.Advise(device->number, *guidance);
      }
    }
    output.Result(device->number, result);
  }
  output.Finish();
  const int code = all_complete ? kExitOk : kExitFailed;
  if (any_stuck) GiveUpOnStuckRun("an upgrade", devices.front()->run->silence_limit());

  LeaveIfClosingHangs(code);
  for (auto& device : devices) device->run.reset();  // closes each transfer's input
  if (backend.name == "sim") ReportSimulatedDevices(backend, image, std::cerr);
  return code;
}

}  // namespace torvane
