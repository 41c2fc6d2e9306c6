// One discovery pass: find a device in its loader among every MIDI port, or
// start the switch of a device that still runs its application.
#pragma once

#include <chrono>
#include <optional>

#include "core/link/midi_link.h"
#include "core/upgrade/probe_loop.h"  // BeginDiscoveryPass, FoundDevice
#include "core/upgrade/upgrade_reporter.h"

namespace torvane {

inline constexpr int MAX_FIND_ATTEMPTS = 10;

// How long a device that answered PROBE_1 is given to come back as a loader,
// from the pass that started its switch, whatever the number of ports: the
// search goes on probing, past MAX_FIND_ATTEMPTS passes, until it answers or
// this has passed. Windows may take several seconds to set up a loader that
// appears with a new USB identity for the first time.
inline constexpr Clock::Duration kComeBackAllowance = std::chrono::seconds(15);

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
