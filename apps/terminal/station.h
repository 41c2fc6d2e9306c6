// `torvane station`: upgrades every device as it is plugged in, until
// Ctrl-C or a number of units. It follows the MIDI system's port list
// (StationUnits), searches only the ports that are no unit's whenever new
// ones appear, and upgrades each device found at once on its own ports,
// beside the others, as `--all` does.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "apps/terminal/midi_backends.h"
#include "core/upgrade/transfer.h"

namespace torvane {

class UnitLog;

struct StationOptions {
  std::filesystem::path image;
  TransferLimits limits;
  bool json = false;
  // Stop taking units once this many have started (0: until Ctrl-C).
  std::uint32_t units = 0;
  // Only ports whose name contains one of these are searched (all: empty).
  std::vector<std::string> port_texts;
  // Set: one record per unit as its run ends.
  UnitLog* log = nullptr;
};

// Exit status: 0 when every unit that started completed, 1 otherwise.
int RunStation(MidiBackend& backend, const StationOptions& options);

}  // namespace torvane
