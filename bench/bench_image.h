// Packed tool files for the benchmarks: a stand-in tool, the zero fill, the
// header and the payload of payload::Payload(length) (testing/payload), written
// in pieces so that a 64 MiB image never sits in memory whole.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace torvane::bench {

// Payload bytes of the largest image the 21-bit block numbers allow:
// 58,720,228 bytes pack into 2,097,151 blocks of 32 bytes.
inline constexpr std::uint64_t kLargestPayload = 58'720'228;

// Writes `path` (replacing it) with a payload of `payload_bytes`. Returns an
// error text, empty on success. A file already there with the right length is
// kept, so repeated runs do not rewrite 64 MiB.
std::string WriteBenchImage(const std::filesystem::path& path, std::uint64_t payload_bytes);

// Where the image of `payload_bytes` lives in the benchmarks' data folder.
std::filesystem::path BenchImagePath(const std::filesystem::path& data,
                                     std::uint64_t payload_bytes);

// Human-readable size: "1 MiB", "256 KiB", "58,720,228 B".
std::string SizeText(std::uint64_t bytes);

}  // namespace torvane::bench
