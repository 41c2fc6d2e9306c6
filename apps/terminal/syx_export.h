// torvane export: the SysEx stream a run sends once discovery has taken a
// device, written to a .syx file (the messages one after another, F0 to F7)
// without any MIDI port: the start message, then every block as first
// offered. Built by the transfer's own message code.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace torvane {

struct SyxExport {
  std::string error;  // empty: written
  std::uint64_t blocks = 0;
  std::uint64_t bytes = 0;  // of the file
};

// Reads and packs the image in `image` (a packed tool file) and writes the
// stream to `syx`, which appears whole or not at all.
SyxExport ExportSyx(const std::filesystem::path& image, const std::filesystem::path& syx);

}  // namespace torvane
