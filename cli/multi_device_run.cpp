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

#include "base/blocking_queue.h"
#include "base/exit_codes.h"
#include "cli/device_label.h"
#include "cli/multi_device_output.h"
#include "cli/sim_report.h"
#include "protocol/device_survey.h"
#include "protocol/status_lines.h"
#include "worker/message_queue_window.h"
#include "worker/run_upgrade.h"

namespace torvane {
namespace {

using SteadyClock = std::chrono::steady_clock;

// A message one of the workers posted, with the device it is about.
struct DeviceMessage {
  std::size_t device = 0;
  WindowMessage message;
};

// Each worker's "window": tags what it posts with its device and hands it to
// the one queue the front end reads. A post never waits for the reader.
class DeviceWindow final : public UpgradeWindow {
 public:
  DeviceWindow(std::size_t device, BlockingQueue<DeviceMessage>& queue)
      : device_(device), queue_(queue) {}

  bool Post(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam) override {
    DeviceMessage entry{device_, WindowMessage{message, wParam, lParam, nullptr}};
    if (message == WM_UPGRADE_STATUS) entry.message.text = TakeStatusText(lParam);
    if (queue_.Push(std::move(entry))) return true;
    // A failed post leaves the text with the poster, who still holds lParam.
    (void)entry.message.text.release();
    return false;
  }

 private:
  std::size_t device_;
  BlockingQueue<DeviceMessage>& queue_;
};

// The survey's lines go straight to the terminal; it sets no progress.
class SurveyReporter final : public UpgradeReporter {
 public:
  SurveyReporter(Clock& clock, MultiDeviceOutput& output)
      : UpgradeReporter(clock), output_(output) {}
  void PostProgressRange(std::uint32_t, std::uint32_t) override {}
  void PostProgressPos(std::uint32_t) override {}

 protected:
  void ShowStatus(const std::wstring& text) override { output_.RunLine(text); }

 private:
  MultiDeviceOutput& output_;
};

std::string ResultWord(TransferOutcome outcome) {
  switch (outcome) {
    case TransferOutcome::Complete:
      return "complete";
    case TransferOutcome::NotStarted:
      return "not started";
    case TransferOutcome::SendFailed:
      return "send failed";
    case TransferOutcome::StartRefused:
      return "start refused";
    case TransferOutcome::NoAnswer:
      return "no answer";
    case TransferOutcome::BlockRefused:
      return "block refused";
    case TransferOutcome::OutputRefused:
      return "output refused";
    case TransferOutcome::AnswerRepeated:
      return "answer repeated";
  }
  return "unknown";
}

struct Device {
  MidiPortPair ports;
  DeviceWindow window;
  std::unique_ptr<CRunUpgrade> worker;
  bool started = false;  // the worker disabled Start: its run is under way
  bool done = false;
  bool stuck = false;
  SteadyClock::time_point began{};
  SteadyClock::time_point ended{};
  SteadyClock::time_point last_message{};

  Device(MidiPortPair p, std::size_t index, BlockingQueue<DeviceMessage>& queue)
      : ports(p), window(index, queue) {}
};

}  // namespace

int RunAllDevices(MidiBackend& backend, const std::filesystem::path& image,
                  const TransferLimits& limits) {
  MultiDeviceOutput output(stdout, stderr);
  output.RunLine(status::kReady);
  output.RunLine(status::kFinding);

  SurveyResult found;
  {
    FineTimerScope fine_timer;
    MidiLink survey_link(backend.midi(), backend.clock());
    survey_link.ResetMidiState();
    SurveyReporter reporter(backend.clock(), output);
    found = FindAllMidiDevices(survey_link, reporter);
  }
  if (!found.can_work) return kExitFailed;
  if (found.devices.empty()) {
    output.RunLine(status::kNotFound);
    return kExitFailed;
  }
  if (found.missing != 0) {
    output.RunLine(L"ERROR:: " + std::to_wstring(found.missing) +
                   L" device(s) switched to the loader and did not come back");
  }

  std::vector<std::string> labels;
  for (const MidiPortPair& ports : found.devices) labels.push_back(DeviceLabel(ports));
  output.SetDevices(labels);

  BlockingQueue<DeviceMessage> queue;
  std::vector<std::unique_ptr<Device>> devices;
  for (std::size_t i = 0; i < found.devices.size(); ++i) {
    devices.push_back(std::make_unique<Device>(found.devices[i], i, queue));
  }
  // Every worker is created before any starts, so that none waits for the
  // others' threads to come up.
  for (auto& device : devices) {
    UpgradeSetup setup;
    setup.services = &backend.midi();
    setup.clock = &backend.clock();
    setup.image_path = image;
    setup.limits = limits;
    setup.ports = device->ports;
    device->worker.reset(AfxBeginThread<CRunUpgrade>(&device->window, setup));
    if (!device->worker) {
      std::cerr << "torvane: cannot start a worker thread\n";
      device->done = true;
    }
  }
  for (auto& device : devices) {
    if (!device->worker) continue;
    device->began = device->last_message = SteadyClock::now();
    device->worker->PostThreadMessage(WM_START_UPGRADE, 0, 0);
  }

  // As in the one-device run: a worker posts at least once per answer it
  // waits for, so silence far beyond the longest answer limit means it is
  // stuck.
  const auto silence_limit = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::max(limits.startReplyLimit, limits.blockReplyLimit) + std::chrono::seconds(60));
  const auto running = [&] {
    return std::any_of(devices.begin(), devices.end(), [](const auto& d) { return !d->done; });
  };
  while (running()) {
    auto next = queue.PopFor(std::chrono::milliseconds(200));
    const auto now = SteadyClock::now();
    if (next) {
      Device& device = *devices.at(next->device);
      const WindowMessage& m = next->message;
      device.last_message = now;
      switch (m.message) {
        case WM_UPGRADE_STATUS:
          if (m.text) output.DeviceLine(next->device, *m.text);
          break;
        case WM_UPGRADE_RANGE:
          output.DeviceRange(next->device, static_cast<std::uint32_t>(m.wParam),
                             static_cast<std::uint32_t>(m.lParam));
          break;
        case WM_UPGRADE_POS:
          output.DevicePos(next->device, static_cast<std::uint32_t>(m.wParam));
          break;
        case WM_UPGRADE_ENABLE:
          if (m.wParam == 0) {
            device.started = true;
          } else if (device.started && !device.done) {
            device.done = true;
            device.ended = now;
          }
          break;
        default:
          break;
      }
    }
    for (auto& device : devices) {
      if (device->done || now - device->last_message < silence_limit) continue;
      device->done = device->stuck = true;
      device->ended = now;
      output.DeviceLine(static_cast<std::size_t>(&device - devices.data()),
                        L"the upgrade stopped reporting; giving up on this device");
    }
  }

  std::vector<DeviceSummary> summaries;
  bool all_complete = found.missing == 0;
  bool any_stuck = false;
  for (std::size_t i = 0; i < devices.size(); ++i) {
    Device& device = *devices[i];
    DeviceSummary summary;
    summary.label = labels[i];
    if (device.worker && !device.stuck) {
      const TransferProgress progress = device.worker->last_progress();
      summary.complete = device.worker->last_outcome() == RunOutcome::Complete;
      summary.result = ResultWord(device.worker->last_transfer());
      summary.bytes = progress.packed_length;
      summary.bytes_accepted = progress.bytes_accepted;
      summary.blocks = progress.blocks;
      summary.blocks_accepted = progress.blocks_accepted;
    } else {
      summary.result = device.stuck ? "stuck" : "not started";
    }
    summary.seconds = std::chrono::duration<double>(device.ended - device.began).count();
    all_complete = all_complete && summary.complete;
    any_stuck = any_stuck || device.stuck;
    summaries.push_back(summary);
  }
  output.Finish(summaries);
  const int code = all_complete ? kExitOk : kExitFailed;
  if (any_stuck) {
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
  queue.Close();
  if (backend.name == "sim") ReportSimulatedDevices(backend, image, std::cerr);
  return code;
}

}  // namespace torvane
