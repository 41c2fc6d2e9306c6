// One upgrade run, the same for every front end: finding the device (or
// taking the ports a survey found), loading the image, the transfer, the
// limits in force and the result, reported as events (core/upgrade/run_events.h).
//
// The runner runs on its caller's thread, starts no thread and waits only
// through the run's Clock, so that any thread, or a page with one thread,
// can drive it: the dialog's worker thread, the terminal's threads, the
// bench and the tests call it alike.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/link/clock.h"
#include "core/link/midi_link.h"
#include "core/link/midi_services.h"
#include "core/upgrade/discovery.h"
#include "core/upgrade/run_events.h"
#include "core/upgrade/transfer.h"
#include "core/upgrade/upgrade_reporter.h"

namespace torvane {

// What a run needs from outside. The services and the clock must outlive
// whatever runs with them.
struct UpgradeSetup {
  MidiServices* services = nullptr;
  Clock* clock = nullptr;
  // The file that carries the image; empty: the running executable.
  std::filesystem::path image_path;
  TransferLimits limits;
  // A device found beforehand (a survey of several devices): the run skips
  // discovery and upgrades that device, on the ports that carry its
  // identity now, once they have answered. Unset: the run finds one.
  std::optional<FoundDevice> device;
  // The ports the run's link is made for (MidiLink): a device found by a
  // survey of more ports than a one-device run takes may sit past them.
  std::uint32_t link_ports = MAX_MIDI_PORTS;
};

class UpgradeRunner {
 public:
  // `link` and `events` must outlive the runner; the setup is copied.
  UpgradeRunner(MidiLink& link, RunEvents& events, const UpgradeSetup& setup);
  UpgradeRunner(const UpgradeRunner&) = delete;
  UpgradeRunner& operator=(const UpgradeRunner&) = delete;

  // One complete run: nothing open and nothing remembered at its start, up
  // to MAX_FIND_ATTEMPTS discovery passes, and more while a switched device
  // is within kComeBackAllowance (or the setup's device), then the
  // transfer. A device whose ports do not answer again when opened for the
  // transfer is searched for again. Ends with OnEnd, whose result it
  // returns too.
  RunResult Run();

  // One discovery pass: 0 taken (the device is kept for UpgradeDevice), 1
  // nothing, 2 switching, -1 cannot work.
  int FindMidiDevice();
  // The transfer to the device the last pass took, on the ports that carry
  // its identity now, once they have answered a probe; NotStarted without
  // one, or when they do not answer.
  TransferOutcome UpgradeDevice();
  // Reads and packs the image, reporting as it goes; nothing to send when
  // it cannot.
  PackedFirmware LoadFirmwareImage();

  // Every status line of the run goes through here: the event, then the
  // pause.
  UpgradeReporter& reporter() { return reporter_; }
  const std::optional<FoundDevice>& found() const { return found_; }
  const UpgradeSetup& setup() const { return setup_; }

 private:
  enum class PairOpening {
    kOpen,        // the device's ports are open and answered
    kPortFailed,  // a port did not open (reported)
    kNotProven,   // gone, ambiguous or silent: nothing is open
  };
  TransferOutcome FindAndUpgrade();
  // What the run saw, with whether a device was asked to switch.
  RunSightings Sightings();
  // Finds the taken device's ports again by identity, opens them for the
  // transfer and has them answer one probe. A port that does not open
  // leaves which one and why in `port_error`.
  PairOpening OpenProvenPorts(std::optional<PortOpenFailure>& port_error);
  TransferOutcome Transfer();
  // Discovery's findings dropped, a switch already started kept: the device
  // is looked for again.
  void ForgetTaken();

  MidiLink& link_;
  UpgradeSetup setup_;
  UpgradeReporter reporter_;
  std::optional<FoundDevice> found_;
};

}  // namespace torvane
