// What the image carries and what the simulated devices say after a run:
// what each received and decided, and whether the firmware it rebuilt is the
// one the image carries.
#pragma once

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>

#include "cli/midi_backends.h"

namespace torvane {

// SHA-256 (lower-case hex) of the payload the image carries, read straight
// from the file, with its length. Empty when the file holds no payload to
// read: a run may have ended just because the image was a folder or missing.
std::string PayloadHash(const std::filesystem::path& path, std::uint64_t& length);

// Nothing when the backend simulates no device. With several devices each
// line starts with the device's ports ("[input / output] ").
void ReportSimulatedDevices(MidiBackend& backend, const std::filesystem::path& image,
                            std::ostream& out);

}  // namespace torvane
