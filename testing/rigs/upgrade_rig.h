// A whole upgrade on the simulated services in virtual time: ports, an
// optional device model, a packed image in a private folder, and the
// upgrade runner with a recorder of its events.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <span>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/image/image_writer.h"
#include "core/link/midi_link.h"
#include "core/upgrade/run_events.h"
#include "core/upgrade/upgrade_reporter.h"
#include "core/upgrade/upgrade_runner.h"
#include "sim/sim_device.h"
#include "sim/sim_midi_services.h"
#include "testing/payload/payload.h"
#include "testing/rigs/image_test_files.h"

namespace torvane::testing {

inline SimServicesOptions Ports(std::uint32_t inputs, std::uint32_t outputs) {
  SimServicesOptions options;
  for (std::uint32_t i = 0; i < inputs; ++i) options.inputs.push_back("In " + std::to_string(i));
  for (std::uint32_t i = 0; i < outputs; ++i) options.outputs.push_back("Out " + std::to_string(i));
  return options;
}

// A payload of `n` bytes with high bits set and clear.
inline Bytes SamplePayload(std::size_t n, std::uint32_t seed = payload::kDefaultSeed) {
  return payload::Payload(n, seed);
}

// Kinds of run event, for the order in which they came.
enum class RunEvent { kStatus, kProgress, kEnd };

// Everything one run reported, in order.
struct RunRecord {
  std::vector<std::wstring> lines;
  // The bar as the dialog would see it: a range at each transfer's begin,
  // a position with every progress event (0 at the begin).
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
  std::vector<std::uint32_t> positions;
  std::vector<RunProgress> progress;
  std::vector<RunResult> ends;
  std::vector<RunEvent> order;
};

// Records a run's events; never pauses (the runner does).
class RecordingEvents : public RunEvents {
 public:
  void OnStatus(const std::wstring& line) override {
    record_.order.push_back(RunEvent::kStatus);
    record_.lines.push_back(line);
  }
  void OnProgress(const RunProgress& progress) override {
    record_.order.push_back(RunEvent::kProgress);
    if (progress.begins()) record_.ranges.emplace_back(0, progress.range);
    record_.positions.push_back(progress.position);
    record_.progress.push_back(progress);
  }
  void OnEnd(const RunResult& result) override {
    record_.order.push_back(RunEvent::kEnd);
    record_.ends.push_back(result);
  }

  const RunRecord& record() const { return record_; }
  // What was recorded since the last call.
  RunRecord Take() { return std::exchange(record_, RunRecord{}); }

 private:
  RunRecord record_;
};

// Collects what discovery and the transfer report; PostStatus pauses on
// `clock` as every run's does. Hands itself to them as their reporter.
class RecordingReporter final : public RecordingEvents {
 public:
  explicit RecordingReporter(Clock& clock) : reporter_(*this, clock) {}
  operator UpgradeReporter&() { return reporter_; }
  void PostStatus(const std::wstring& text) { reporter_.PostStatus(text); }

  const std::vector<std::wstring>& lines = record().lines;
  const std::vector<std::pair<std::uint32_t, std::uint32_t>>& ranges = record().ranges;
  const std::vector<std::uint32_t>& positions = record().positions;

 private:
  UpgradeReporter reporter_;
};

// A whole run of the upgrade runner on the test's own thread.
class UpgradeRig {
 public:
  explicit UpgradeRig(SimServicesOptions ports) : sim_(std::move(ports)) {}
  ~UpgradeRig() {
    runner_.reset();
    link_.reset();  // closes the ports the run left open while the device still listens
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
  // Read when the runner is made: change it before the first Run or runner().
  UpgradeSetup& setup() { return setup_; }

  UpgradeRunner& runner() {
    if (!runner_) {
      setup_.services = &sim_;
      setup_.clock = &sim_.clock();
      link_ = std::make_unique<MidiLink>(sim_, sim_.clock());
      link_->ResetMidiState();
      runner_ = std::make_unique<UpgradeRunner>(*link_, events_, setup_);
    }
    return *runner_;
  }
  MidiLink& link() {
    runner();
    return *link_;
  }

  // One whole run; what it reported.
  RunRecord Run() {
    result_ = runner().Run();
    return events_.Take();
  }
  // How the last run ended.
  const RunResult& result() const { return result_; }

 private:
  TempDir dir_;
  SimMidiServices sim_;
  std::unique_ptr<SimDevice> device_;
  RecordingEvents events_;
  UpgradeSetup setup_;
  std::unique_ptr<MidiLink> link_;
  std::unique_ptr<UpgradeRunner> runner_;
  RunResult result_;
  Bytes payload_;
};

// Long messages sent on each output, in order, from the services' call log.
inline std::vector<std::pair<std::uint32_t, Bytes>> SentMessages(const SimMidiServices& sim) {
  std::vector<std::pair<std::uint32_t, Bytes>> sent;
  for (const SimCall& call : sim.CallLog()) {
    if (call.kind == SimCallKind::kOutLongMsg) sent.emplace_back(call.device, call.bytes);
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
