// One discovery pass: find a device in its loader among every MIDI port, or
// start the switch of a device that still runs its application.
#pragma once

#include <optional>

#include "core/link/midi_link.h"
#include "core/upgrade/probe_loop.h"  // BeginDiscoveryPass, FoundDevice
#include "core/upgrade/upgrade_reporter.h"

namespace torvane {

inline constexpr int MAX_FIND_ATTEMPTS = 10;

// Results of a pass.
inline constexpr int kFindDeviceTaken = 0;
inline constexpr int kFindNothing = 1;
inline constexpr int kFindSwitching = 2;
inline constexpr int kFindCannotWork = -1;

// Opens every input, probes the outputs one after another (ProbeLoop) and
// leaves no port open. The link's discovery fields carry over from pass to
// pass. When the pass takes a device (kFindDeviceTaken) and `taken` is
// given, the device is stored there.
int RunDiscoveryPass(MidiLink& link, UpgradeReporter& reporter,
                     std::optional<FoundDevice>* taken = nullptr);

}  // namespace torvane
