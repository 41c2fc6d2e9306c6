#include "core/upgrade/upgrade_runner.h"

#include "base/self_path.h"
#include "core/upgrade/firmware_loading.h"
#include "core/upgrade/status_lines.h"

namespace torvane {

UpgradeRunner::UpgradeRunner(MidiLink& link, RunEvents& events, const UpgradeSetup& setup)
    : link_(link), setup_(setup), reporter_(events, *setup.clock) {}

RunResult UpgradeRunner::Run() {
  const FineResolution fine_resolution(*setup_.clock);
  if (!setup_.ports) reporter_.PostStatus(status::kFinding);

  // Every run starts like the first: nothing open, nothing remembered from
  // an earlier run's device.
  link_.CloseMidiPorts();
  link_.ResetMidiState();
  found_.reset();
  reporter_.seen() = {};

  TransferOutcome transfer = TransferOutcome::kNotStarted;
  if (setup_.ports) {
    // Found by a survey already: handed to the transfer as discovery hands
    // over a device it took.
    found_ = FoundDevice{*setup_.ports, FoundBy::kSurvey};
    reporter_.PostStatus(status::kUpgrading);
    transfer = UpgradeDevice();
  } else {
    transfer = FindAndUpgrade();
  }

  RunResult result;
  result.transfer = transfer;
  result.outcome =
      transfer == TransferOutcome::kComplete ? RunOutcome::kComplete : RunOutcome::kFailed;
  if (found_) result.ports = found_->ports;
  result.seen = Sightings();
  reporter_.events().OnEnd(result);
  return result;
}

TransferOutcome UpgradeRunner::FindAndUpgrade() {
  int attempts = 0;
  for (;;) {
    const int found = FindMidiDevice();
    if (found == kFindDeviceTaken) {
      reporter_.PostStatus(status::kUpgrading);
      return UpgradeDevice();
    }
    if (found == kFindCannotWork) return TransferOutcome::kNotStarted;
    if (++attempts >= MAX_FIND_ATTEMPTS) {
      reporter_.PostStatus(status::kNotFound);
      return TransferOutcome::kNotStarted;
    }
  }
}

int UpgradeRunner::FindMidiDevice() {
  found_.reset();
  return RunDiscoveryPass(link_, reporter_, &found_);
}

TransferOutcome UpgradeRunner::UpgradeDevice() {
  if (!found_) return TransferOutcome::kNotStarted;
  return RunTransfer(
      link_, reporter_, found_->ports, [this] { return LoadFirmwareImage(); }, setup_.limits);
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
