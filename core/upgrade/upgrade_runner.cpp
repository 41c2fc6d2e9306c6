#include "core/upgrade/upgrade_runner.h"

#include <string>
#include <utility>

#include "base/self_path.h"
#include "core/upgrade/firmware_loading.h"
#include "core/upgrade/port_identity.h"
#include "core/upgrade/status_lines.h"

namespace torvane {

UpgradeRunner::UpgradeRunner(MidiLink& link, RunEvents& events, const UpgradeSetup& setup)
    : link_(link), setup_(setup), reporter_(events, *setup.clock) {}

RunResult UpgradeRunner::Run() {
  const FineResolution fine_resolution(*setup_.clock);
  if (!setup_.device) reporter_.PostStatus(status::kFinding);

  // Every run starts like the first: nothing open, nothing remembered from
  // an earlier run's device.
  link_.CloseMidiPorts();
  link_.ResetMidiState();
  found_.reset();
  reporter_.seen() = {};

  TransferOutcome transfer = TransferOutcome::kNotStarted;
  if (setup_.device) {
    // Found by a survey already: handed to the transfer as discovery hands
    // over a device it took. The survey searches no more: one that does not
    // answer on its ports now has failed.
    found_ = *setup_.device;
    reporter_.PostStatus(status::kUpgrading);
    transfer = UpgradeDevice();
    if (!found_) reporter_.PostStatus(status::kNotProven);
  } else {
    transfer = FindAndUpgrade();
  }

  RunResult result;
  result.transfer = transfer;
  result.outcome =
      transfer == TransferOutcome::kComplete ? RunOutcome::kComplete : RunOutcome::kFailed;
  if (found_) result.ports = found_->ports;
  result.seen = Sightings();
  // A survey knows which of its devices came back from a switch; a run's
  // own search switches at most the one device it then takes.
  result.switched = setup_.device ? setup_.device->switched : found_ && result.seen.switch_started;
  reporter_.events().OnEnd(result);
  return result;
}

TransferOutcome UpgradeRunner::FindAndUpgrade() {
  Clock& clock = *setup_.clock;
  int attempts = 0;
  std::optional<Clock::Duration> switched_at;
  for (;;) {
    const int found = FindMidiDevice();
    if (found == kFindDeviceTaken) {
      std::optional<PortOpenFailure> port_error;
      const PairOpening opening = OpenProvenPorts(port_error);
      // Only a device whose ports answered is announced: one that did not
      // is looked for again without a word.
      if (opening != PairOpening::kNotProven) reporter_.PostStatus(status::kUpgrading);
      if (opening == PairOpening::kOpen) return Transfer();
      if (opening == PairOpening::kPortFailed) {
        reporter_.PostOpenFailure(std::move(*port_error));
        return TransferOutcome::kNotStarted;
      }
      ForgetTaken();
    }
    if (found == kFindCannotWork) return TransferOutcome::kNotStarted;
    if ((link_.state().probeFlags & kProbeFlagSwitchStarted) != 0 && !switched_at) {
      switched_at = clock.Now();
    }
    const bool coming_back = switched_at && clock.Now() - *switched_at < kComeBackAllowance;
    if (++attempts >= MAX_FIND_ATTEMPTS && !coming_back) {
      reporter_.PostStatus(status::kNotFound);
      return TransferOutcome::kNotStarted;
    }
  }
}

UpgradeRunner::PairOpening UpgradeRunner::OpenProvenPorts(
    std::optional<PortOpenFailure>& port_error) {
  const std::optional<MidiPortPair> ports = RefindPorts(link_.services(), *found_, link_.ports());
  if (!ports) return PairOpening::kNotProven;
  found_->ports = *ports;
  if (std::optional<PortOpenFailure> failure = OpenTransferPorts(link_, *ports)) {
    port_error = std::move(failure);
    return PairOpening::kPortFailed;
  }
  if (!PairAnswers(link_, *ports, found_->found_by)) {
    link_.CloseMidiPorts();
    return PairOpening::kNotProven;
  }
  return PairOpening::kOpen;
}

TransferOutcome UpgradeRunner::Transfer() {
  return TransferOnOpenPorts(
      link_, reporter_, found_->ports, [this] { return LoadFirmwareImage(); }, setup_.limits);
}

void UpgradeRunner::ForgetTaken() {
  found_.reset();
  link_.RecordLoaderIn(0);
  link_.RecordLoaderOut(0);
  link_.SetProbeFlags(link_.state().probeFlags & kProbeFlagSwitchStarted);
}

int UpgradeRunner::FindMidiDevice() {
  found_.reset();
  return RunDiscoveryPass(link_, reporter_, &found_);
}

TransferOutcome UpgradeRunner::UpgradeDevice() {
  if (!found_) return TransferOutcome::kNotStarted;
  std::optional<PortOpenFailure> port_error;
  switch (OpenProvenPorts(port_error)) {
    case PairOpening::kOpen:
      return Transfer();
    case PairOpening::kPortFailed:
      reporter_.PostOpenFailure(std::move(*port_error));
      return TransferOutcome::kNotStarted;
    case PairOpening::kNotProven:
      break;
  }
  found_.reset();
  return TransferOutcome::kNotStarted;
}

PackedFirmware UpgradeRunner::LoadFirmwareImage() {
  std::filesystem::path path = setup_.image_path;
  if (path.empty()) {
    path = SelfExecutablePath();
    if (path.empty()) {
      reporter_.seen().image = ImageProblem::kNoProgramFile;
      reporter_.PostStatus(status::kNoExecutablePath);
      return {};
    }
  }
  return torvane::LoadFirmwareImage(path, reporter_);
}

RunSightings UpgradeRunner::Sightings() {
  RunSightings seen = reporter_.seen();
  seen.switch_started = (link_.state().probeFlags & kProbeFlagSwitchStarted) != 0;
  return seen;
}

}  // namespace torvane
