// `torvane --all`: every device on any port pair, upgraded at once. One
// survey finds them all (switching those in their application), then each
// device gets a link and an upgrade run on a thread of its own, on its own
// ports (DeviceRun), whose ConsoleView turns the run's events into events of
// the run's output; a device that fails never holds up the others.
#pragma once

#include <cstdint>
#include <filesystem>

#include "apps/terminal/midi_backends.h"
#include "core/upgrade/transfer.h"

namespace torvane {

class UnitLog;

// With `json` the events go out as JSON lines, else as text with a progress
// line per device and a closing table. `expected_devices` (0: not given) is
// how many devices the user counts on: a line after the search says how many
// were found of them, and finding fewer fails the run, though every device
// found is still upgraded. Exit status: 0 when every device found completed
// (and every device that was switched came back, and none expected is
// missing), 1 otherwise. With a `log`, each device's record goes there as its
// run ends.
int RunAllDevices(MidiBackend& backend, const std::filesystem::path& image,
                  const TransferLimits& limits, bool json, std::uint32_t expected_devices = 0,
                  UnitLog* log = nullptr);

}  // namespace torvane
