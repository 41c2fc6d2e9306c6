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
      std::wstring port_error;
      const PairOpening opening = OpenProvenPorts(port_error);
      // Only a device whose ports answered is announced: one that did not
      // is looked for again without a word.
      if (opening != PairOpening::kNotProven) reporter_.PostStatus(status::kUpgrading);
      if (opening == PairOpening::kOpen) return Transfer();
      if (opening == PairOpening::kPortFailed) {
        reporter_.PostStatus(port_error);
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

UpgradeRunner::PairOpening UpgradeRunner::OpenProvenPorts(std::wstring& port_error) {
  const std::optional<MidiPortPair> ports = RefindPorts(link_.services(), *found_);
  if (!ports) return PairOpening::kNotProven;
  found_->ports = *ports;
  if (std::optional<std::wstring> error = OpenTransferPorts(link_, *ports)) {
    port_error = std::move(*error);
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
  std::wstring port_error;
  switch (OpenProvenPorts(port_error)) {
    case PairOpening::kOpen:
      return Transfer();
    case PairOpening::kPortFailed:
      reporter_.PostStatus(port_error);
      return TransferOutcome::kNotStarted;
    case PairOpening::kNotProven:
      break;
  }
  found_.reset();
  return TransferOutcome::kNotStarted;
}

TransferOutcome UpgradeRunner::SendFirmwareBlocks(const std::uint8_t* packed) {
  if (!found_) return TransferOutcome::kNotStarted;
  return SendBlocks(link_, reporter_, found_->ports, packed, setup_.limits);
}

PackedFirmware UpgradeRunner::LoadFirmwareImage() {
  std::filesystem::path path = setup_.image_path;
  if (path.empty()) {
    path = SelfExecutablePath();
    if (path.empty()) {
      reporter_.PostStatus(status::kNoExecutablePath);
      return {};
    }
  }
  return torvane::LoadFirmwareImage(path, reporter_);
}

}  // namespace torvane
