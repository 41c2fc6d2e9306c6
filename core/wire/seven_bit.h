// The 7-bit packing that lets arbitrary payload bytes travel inside SysEx:
// every group of up to 7 bytes becomes a high-bits byte followed by the
// group's bytes with their top bit cleared. Bit 6 of the high-bits byte holds
// the top bit of the group's first byte, bit 0 that of the seventh.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/wire/message_formats.h"

namespace torvane {

// PackedLength and UnpackedLength, the lengths of the two forms, are in
// core/wire/message_formats.h: the transfer counts with them too.

// Bytes the packer's output buffer must hold for n payload bytes:
// ceil(n / 7) * 8. A full group is stored with one 8-byte write, so the
// buffer is sized for whole groups even though the last one may be partial.
constexpr std::uint64_t PackedCapacity(std::uint64_t n) { return (n + 6) / 7 * 8; }

// Packs a payload that arrives in pieces of any size into one caller-owned
// buffer of PackedCapacity(total) bytes. A group may straddle two pieces.
// After every Feed the output is complete up to PackedSoFar(): the high-bits
// byte of a partial group already holds the bits seen so far.
class SevenBitPacker {
 public:
  explicit SevenBitPacker(std::uint8_t* out) noexcept : out_(out) {}

  void Feed(const std::uint8_t* data, std::size_t size) noexcept;
  void Feed(std::span<const std::uint8_t> data) noexcept { Feed(data.data(), data.size()); }

  std::uint64_t PackedSoFar() const noexcept { return out_pos_; }

 private:
  void FeedOne(std::uint8_t byte) noexcept;

  std::uint8_t* out_;
  std::uint64_t out_pos_ = 0;
  std::uint64_t high_pos_ = 0;  // slot of the open group's high-bits byte
  unsigned group_fill_ = 0;     // bytes of the open group seen, 0 to 6
  std::uint8_t high_bits_ = 0;
};

// Packs `in` whole into `out` (PackedCapacity(in.size()) bytes); returns the
// packed length.
std::uint64_t Pack7Bit(std::span<const std::uint8_t> in, std::uint8_t* out) noexcept;

// Undoes the packing. Refuses (nullopt) what the packer cannot have produced:
// a byte with bit 7 set, a high-bits byte without data behind it, or high
// bits for bytes the last group does not have.
std::optional<std::vector<std::uint8_t>> Unpack7Bit(std::span<const std::uint8_t> packed);

}  // namespace torvane
