#include "core/wire/seven_bit.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace torvane {
namespace {

constexpr bool kLittleEndian = std::endian::native == std::endian::little;

// Moves bit 8j (j = 0..6) of a word to bit 62 - j, so that the top byte
// holds the group's high bits in packing order. No two partial products land
// on the same bit, so nothing carries into the top byte.
constexpr std::uint64_t kGatherHighBits = (1ull << 62) | (1ull << 53) | (1ull << 44) |
                                          (1ull << 35) | (1ull << 26) | (1ull << 17) | (1ull << 8);

// One whole group of 7 bytes, little-endian in the low 56 bits of `group`,
// becomes the 8 packed bytes, little-endian.
inline std::uint64_t PackGroup(std::uint64_t group) noexcept {
  const std::uint64_t tops = (group >> 7) & 0x0001010101010101ull;
  const std::uint64_t high = ((tops * kGatherHighBits) >> 56) & 0x7F;
  return high | ((group & 0x007F7F7F7F7F7F7Full) << 8);
}

}  // namespace

void SevenBitPacker::FeedOne(std::uint8_t byte) noexcept {
  if (group_fill_ == 0) {
    high_pos_ = out_pos_++;
    high_bits_ = 0;
  }
  high_bits_ = static_cast<std::uint8_t>(high_bits_ | ((byte >> 7) << (6 - group_fill_)));
  out_[high_pos_] = high_bits_;
  out_[out_pos_++] = static_cast<std::uint8_t>(byte & 0x7F);
  group_fill_ = group_fill_ == 6 ? 0 : group_fill_ + 1;
}

void SevenBitPacker::Feed(const std::uint8_t* data, std::size_t size) noexcept {
  // Finish a group left open by the previous piece.
  while (size > 0 && group_fill_ != 0) {
    FeedOne(*data++);
    --size;
  }
  if constexpr (kLittleEndian) {
    std::uint8_t* out = out_ + out_pos_;
    // An 8-byte load reads one byte past the group, so the last whole group
    // of the piece is loaded with 7 bytes.
    // Four groups per round: independent work the CPU can overlap.
    while (size >= 29) {
      std::uint64_t g0, g1, g2, g3;
      std::memcpy(&g0, data, 8);
      std::memcpy(&g1, data + 7, 8);
      std::memcpy(&g2, data + 14, 8);
      std::memcpy(&g3, data + 21, 8);
      const std::uint64_t p0 = PackGroup(g0), p1 = PackGroup(g1), p2 = PackGroup(g2),
                          p3 = PackGroup(g3);
      std::memcpy(out, &p0, 8);
      std::memcpy(out + 8, &p1, 8);
      std::memcpy(out + 16, &p2, 8);
      std::memcpy(out + 24, &p3, 8);
      data += 28;
      size -= 28;
      out += 32;
    }
    while (size >= 8) {
      std::uint64_t group;
      std::memcpy(&group, data, 8);
      const std::uint64_t packed = PackGroup(group);
      std::memcpy(out, &packed, 8);
      data += 7;
      size -= 7;
      out += 8;
    }
    if (size == 7) {
      std::uint64_t group = 0;
      std::memcpy(&group, data, 7);
      const std::uint64_t packed = PackGroup(group);
      std::memcpy(out, &packed, 8);
      data += 7;
      size = 0;
      out += 8;
    }
    out_pos_ = static_cast<std::uint64_t>(out - out_);
  }
  while (size > 0) {
    FeedOne(*data++);
    --size;
  }
}

std::uint64_t Pack7Bit(std::span<const std::uint8_t> in, std::uint8_t* out) noexcept {
  SevenBitPacker packer(out);
  packer.Feed(in);
  return packer.PackedSoFar();
}

std::optional<std::vector<std::uint8_t>> Unpack7Bit(std::span<const std::uint8_t> packed) {
  std::vector<std::uint8_t> out;
  out.reserve(packed.size() - (packed.size() + 7) / 8);
  std::size_t pos = 0;
  while (pos < packed.size()) {
    const std::uint8_t high = packed[pos++];
    const std::size_t count = std::min<std::size_t>(7, packed.size() - pos);
    if (count == 0 || high >= 0x80) return std::nullopt;
    // High bits of bytes the last group lacks must be clear.
    if ((high & ((1u << (7 - count)) - 1)) != 0) return std::nullopt;
    for (std::size_t j = 0; j < count; ++j) {
      const std::uint8_t low = packed[pos++];
      if (low >= 0x80) return std::nullopt;
      out.push_back(static_cast<std::uint8_t>(low | (((high >> (6 - j)) & 1) << 7)));
    }
  }
  return out;
}

}  // namespace torvane
