// The firmware image appended to the tool's own file: checked, reported and
// packed for the transfer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "protocol/upgrade_reporter.h"

namespace torvane {

// Payload bytes read per call: large enough that reading costs nothing next
// to packing, small enough to stay in cache.
inline constexpr std::size_t IMAGE_READ_CHUNK = std::size_t{1} << 20;

// Opens `path` (the running executable in the tool), checks the image behind
// IMAGE_HEADER_OFFSET, reports its name and size and packs the payload.
// Returns the packed length, the transfer's `remaining`; 0 means there is
// nothing to send. `packed` receives a buffer of PackedCapacity(n) bytes only
// when the return value is above 0; otherwise it is left as it was. Every
// outcome is reported as status lines; nothing is thrown.
std::uint64_t LoadFirmwareImage(const std::filesystem::path& path, UpgradeReporter& reporter,
                                std::unique_ptr<std::uint8_t[]>& packed);

}  // namespace torvane
