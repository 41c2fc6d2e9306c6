// What the image carries and what the simulated devices say after a run:
// what each received and decided, and whether the firmware it rebuilt is the
// one the image carries.
#pragma once

#include <filesystem>
#include <ostream>

#include "apps/terminal/midi_backends.h"

namespace torvane {

// Nothing when the backend simulates no device. With several devices each
// line starts with the device's ports ("[input / output] ").
void ReportSimulatedDevices(MidiBackend& backend, const std::filesystem::path& image,
                            std::ostream& out);

}  // namespace torvane
