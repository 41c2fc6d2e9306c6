// A whole upgrade on the simulated services in virtual time: ports, an
// optional device model, a packed image in a private folder, and a worker
// whose window is a queue that the test drains after the run.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <span>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "image/image_writer.h"
#include "midi/sim/sim_device.h"
#include "midi/sim/sim_midi_services.h"
#include "protocol/upgrade_reporter.h"
#include "tools/payload/payload.h"
#include "tests/unit/image_test_files.h"
#include "worker/message_queue_window.h"
#include "worker/run_upgrade.h"

namespace torvane::testing {

inline SimServicesOptions Ports(std::uint32_t inputs, std::uint32_t outputs) {
  SimServicesOptions options;
  for (std::uint32_t i = 0; i < inputs; ++i) options.inputs.push_back("In " + std::to_string(i));
  for (std::uint32_t i = 0; i < outputs; ++i) options.outputs.push_back("Out " + std::to_string(i));
  return options;
}

// A payload of `n` bytes with high bits set and clear.
inline Bytes SamplePayload(std::size_t n, std::uint32_t seed = payload::DEFAULT_SEED) {
  return payload::Payload(n, seed);
}

// Everything the worker posted in one run, in order.
struct RunRecord {
  std::vector<std::wstring> lines;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
  std::vector<std::uint32_t> positions;
  std::vector<std::uintptr_t> enables;
  std::vector<std::uint32_t> order;  // message numbers as they came
};

inline RunRecord Drain(MessageQueueWindow& window) {
  RunRecord record;
  while (auto message = window.Next(std::chrono::milliseconds(0))) {
    record.order.push_back(message->message);
    switch (message->message) {
      case WM_UPGRADE_STATUS:
        record.lines.push_back(*message->text);
        break;
      case WM_UPGRADE_RANGE:
        record.ranges.emplace_back(static_cast<std::uint32_t>(message->wParam),
                                   static_cast<std::uint32_t>(message->lParam));
        break;
      case WM_UPGRADE_POS:
        record.positions.push_back(static_cast<std::uint32_t>(message->wParam));
        break;
      case WM_UPGRADE_ENABLE:
        record.enables.push_back(message->wParam);
        break;
      default:
        break;
    }
  }
  return record;
}

// Collects what discovery and the transfer report; PostStatus pauses on
// `clock` as the worker's does.
class RecordingReporter final : public UpgradeReporter {
 public:
  explicit RecordingReporter(Clock& clock) : UpgradeReporter(clock) {}
  void PostProgressRange(std::uint32_t low, std::uint32_t high) override {
    ranges.emplace_back(low, high);
  }
  void PostProgressPos(std::uint32_t position) override { positions.push_back(position); }

  std::vector<std::wstring> lines;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
  std::vector<std::uint32_t> positions;

 private:
  void ShowStatus(const std::wstring& text) override { lines.push_back(text); }
};

class UpgradeRig {
 public:
  explicit UpgradeRig(SimServicesOptions ports) : sim_(std::move(ports)) {}
  ~UpgradeRig() {
    worker_.reset();  // closes the ports it left open while the device still listens
    device_.reset();
  }

  SimMidiServices& sim() { return sim_; }
  SimClock& clock() { return *sim_.virtual_clock(); }
  SimDevice& device() { return *device_; }

  SimDevice& Plug(const SimDeviceOptions& options) {
    device_ = std::make_unique<SimDevice>(sim_, options);
    return *device_;
  }

  // Packs `payload` behind a stand-in tool, as the packaging step does.
  void SetPayload(const Bytes& payload, std::u16string name = u"firmware.bin") {
    payload_ = payload;
    const Bytes tool = {'M', 'Z'};
    WriteFile(dir_ / "tool.exe", BuildPackedImage(tool, name, payload));
    setup_.image_path = dir_ / "tool.exe";
  }
  const Bytes& payload() const { return payload_; }
  UpgradeSetup& setup() { return setup_; }

  CRunUpgrade& worker() {
    if (!worker_) {
      setup_.services = &sim_;
      setup_.clock = &sim_.clock();
      worker_ = std::make_unique<CRunUpgrade>(setup_);
      worker_->SetMainWnd(&window_);
    }
    return *worker_;
  }

  // One whole run on the test's own thread, as the worker thread runs it.
  RunRecord Run() {
    worker().OnStartUpgrade(0, 0);
    return Drain(window_);
  }

  MessageQueueWindow& window() { return window_; }

 private:
  TempDir dir_;
  SimMidiServices sim_;
  std::unique_ptr<SimDevice> device_;
  MessageQueueWindow window_;
  UpgradeSetup setup_;
  std::unique_ptr<CRunUpgrade> worker_;
  Bytes payload_;
};

// Long messages sent on each output, in order, from the services' call log.
inline std::vector<std::pair<std::uint32_t, Bytes>> SentMessages(const SimMidiServices& sim) {
  std::vector<std::pair<std::uint32_t, Bytes>> sent;
  for (const SimCall& call : sim.CallLog()) {
    if (call.kind == SimCallKind::OutLongMsg) sent.emplace_back(call.device, call.bytes);
  }
  return sent;
}

// Hears what the tool sends on one output, next to the device, and acts when
// the n-th message has gone by: the way to make a port fail between
// discovery and the transfer, or traffic arrive after the last block.
class Trigger final : public SimPeer {
 public:
  Trigger(SimMidiServices& sim, std::uint32_t output, std::uint32_t input, std::uint32_t at,
          std::function<void(SimMidiServices&)> action)
      : sim_(sim), at_(at), action_(std::move(action)) {
    id_ = sim_.Attach(*this, output, input);
  }
  ~Trigger() override { sim_.Forget(*this); }
  void OnSysEx(SimAttachmentId, std::span<const std::uint8_t>) override {
    if (++heard_ == at_) action_(sim_);
  }

 private:
  SimMidiServices& sim_;
  std::uint32_t at_;
  std::function<void(SimMidiServices&)> action_;
  SimAttachmentId id_ = 0;
  std::uint32_t heard_ = 0;
};

inline std::size_t CountCalls(const SimMidiServices& sim, SimCallKind kind) {
  std::size_t n = 0;
  for (const SimCall& call : sim.CallLog()) n += call.kind == kind ? 1 : 0;
  return n;
}

inline std::size_t CountPauses(SimClock& clock, Clock::Duration length) {
  std::size_t n = 0;
  for (const auto& pause : clock.Sleeps()) n += pause.length == length ? 1 : 0;
  return n;
}

}  // namespace torvane::testing
