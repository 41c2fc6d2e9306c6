// The SHA-256 of the firmware an image carries, as the terminal's JSON and
// its report of simulated devices give it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace torvane {

// SHA-256 (lower-case hex) of the payload the image carries, read straight
// from the file, with its length. Empty when the file holds no payload to
// read: a run may have ended just because the image was a folder or missing.
std::string PayloadHash(const std::filesystem::path& path, std::uint64_t& length);

}  // namespace torvane
