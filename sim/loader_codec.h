// How the simulated loader reads what it receives. Written apart from the
// tool's own builders and packer on purpose: a device model that shared their
// code would agree with their mistakes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace torvane {

// A block carries this many packed bytes, only the last fewer; with the
// framing, number and checksum around them, a whole block is 42 bytes.
inline constexpr std::size_t kLoaderBlockData = 32;
inline constexpr std::size_t kLoaderBlockOverhead = 10;
inline constexpr std::size_t kLoaderBlockLength = kLoaderBlockOverhead + kLoaderBlockData;

enum class LoaderMessageKind { kProbe1, kProbe2, kStart, kDataBlock, kUnknown };

// Tells the messages apart by their fixed bytes only; the parsers below
// check the rest.
LoaderMessageKind ClassifyLoaderMessage(std::span<const std::uint8_t> message);

struct ParsedStart {
  bool ok = false;
  std::uint32_t block_count = 0;
  std::string error;
};
ParsedStart ParseStartMessage(std::span<const std::uint8_t> message);

// A block on its own: framing, identifier, 7-bit bytes, length 1 to 32 and
// checksum. Whether its number and length fit the transfer is for the loader.
struct ParsedBlock {
  bool ok = false;
  std::uint32_t number = 0;
  std::vector<std::uint8_t> data;
  std::string error;
};
ParsedBlock ParseDataBlock(std::span<const std::uint8_t> message);
// The same checks, without words and without copying the data, for a thread
// that may not allocate: the block's number, or 0 when ParseDataBlock would
// refuse it.
std::uint32_t WellFormedBlockNumber(std::span<const std::uint8_t> message);

// Undoes the 7-bit packing: a high-bits byte ahead of each group of up to 7
// bytes, bit 6 the top bit of the group's first byte down to bit 0 for the
// seventh. `error` names the first malformed spot; the bytes rebuilt so far
// are kept.
struct Unpacked {
  bool ok = false;
  std::vector<std::uint8_t> bytes;
  std::string error;
};
Unpacked LoaderUnpack7Bit(std::span<const std::uint8_t> packed);

}  // namespace torvane
