// What the simulated devices say after a run: what each received and
// decided, and whether the firmware it rebuilt is the one the image carries.
#pragma once

#include <filesystem>
#include <ostream>

#include "cli/midi_backends.h"

namespace torvane {

// Nothing when the backend simulates no device. With several devices each
// line starts with the device's ports ("[in 2, out 2] ").
void ReportSimulatedDevices(const MidiBackend& backend, const std::filesystem::path& image,
                            std::ostream& out);

}  // namespace torvane
