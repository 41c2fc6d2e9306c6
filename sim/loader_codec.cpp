/*
 * Reads what the simulated loader receives. Messages are first told apart by their fixed bytes,
 * then a start message or data block is checked in full, and packed data is turned back into 8-bit
 * bytes. One checker stands behind both ParseDataBlock and WellFormedBlockNumber, so the two agree
 * on which blocks are well formed, while only the first builds words and copies data. Malformed
 * input is reported in the result, as error text or as block number 0.
 */
#include "sim/loader_codec.h"

#include <algorithm>

namespace torvane {
namespace {

constexpr std::uint8_t kSysExStart = 0xF0;
constexpr std::uint8_t kSysExEnd = 0xF7;
constexpr std::uint8_t kId[3] = {0x51, 0x54, 0x18};

bool HasIdAt(std::span<const std::uint8_t> message, std::size_t offset) {
  return message.size() >= offset + 3 && message[offset] == kId[0] &&
         message[offset + 1] == kId[1] && message[offset + 2] == kId[2];
}

// Highest field first, 7 bits each: 01 02 03 gives 16384 + 256 + 3 = 16643. The caller must
// already know that three bytes are there and that each is below 0x80.
std::uint32_t ThreeFields(std::span<const std::uint8_t> message, std::size_t offset) {
  return (std::uint32_t{message[offset]} << 14) | (std::uint32_t{message[offset + 1]} << 7) |
         message[offset + 2];
}

// Framing shared by every protocol SysEx; empty when it holds.
std::string FramingError(std::span<const std::uint8_t> message) {
  if (message.empty() || message.front() != kSysExStart) return "does not start with F0";
  if (message.back() != kSysExEnd) return "does not end with F7";
  for (std::size_t i = 1; i + 1 < message.size(); ++i) {
    if (message[i] >= 0x80) return "byte " + std::to_string(i) + " is not 7-bit";
  }
  return {};
}

bool IsProbe(std::span<const std::uint8_t> message, std::uint8_t number) {
  static constexpr std::uint8_t kProbe[8] = {0xF0, 0x7E, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF7};
  if (message.size() != 8) return false;
  for (std::size_t i = 0; i < 8; ++i) {
    // Byte 4 carries the probe's number, so the table's own 0 at that place is not compared.
    const std::uint8_t expected = i == 4 ? number : kProbe[i];
    if (message[i] != expected) return false;
  }
  return true;
}

}  // namespace

LoaderMessageKind ClassifyLoaderMessage(std::span<const std::uint8_t> message) {
  if (IsProbe(message, 1)) return LoaderMessageKind::kProbe1;
  if (IsProbe(message, 2)) return LoaderMessageKind::kProbe2;
  // The identifier follows F0 directly in a start message, but comes after the two checksum bytes
  // in a block. A well-formed block cannot match here: its byte 3 is 51, not 18.
  if (message.size() >= 4 && message[0] == kSysExStart && HasIdAt(message, 1)) {
    return LoaderMessageKind::kStart;
  }
  if (message.size() >= 6 && message[0] == kSysExStart && HasIdAt(message, 3)) {
    return LoaderMessageKind::kDataBlock;
  }
  return LoaderMessageKind::kUnknown;
}

ParsedStart ParseStartMessage(std::span<const std::uint8_t> message) {
  ParsedStart start;
  if (message.size() != 9) {
    start.error = "start message of " + std::to_string(message.size()) + " bytes";
    return start;
  }
  start.error = FramingError(message);
  if (!start.error.empty()) return start;
  if (!HasIdAt(message, 1) || message[7] != 0x29) {
    start.error = "start message with wrong fixed bytes";
    return start;
  }
  start.block_count = ThreeFields(message, 4);
  if (start.block_count == 0) {
    start.error = "start message announces 0 blocks";
    return start;
  }
  start.ok = true;
  return start;
}

namespace {

enum class BlockFault { kNone, kLength, kFraming, kIdentifier, kChecksum };

// Every check of a block on its own; `sent` and `sum` are the checksums
// compared, for the words.
BlockFault CheckBlock(std::span<const std::uint8_t> message, std::uint32_t& sent,
                      std::uint32_t& sum) {
  // The smallest block is 10 bytes of overhead and one data byte. Passing this test also keeps
  // front(), back() and the fixed offsets used later within the message.
  if (message.size() < 11 || message.size() > kLoaderBlockLength) return BlockFault::kLength;
  if (message.front() != kSysExStart || message.back() != kSysExEnd) return BlockFault::kFraming;
  for (std::size_t i = 1; i + 1 < message.size(); ++i) {
    if (message[i] >= 0x80) return BlockFault::kFraming;
  }
  if (!HasIdAt(message, 3)) return BlockFault::kIdentifier;
  // Sum of everything from the identifier up to the last data byte.
  sum = 0;
  for (std::size_t i = 3; i + 1 < message.size(); ++i) sum += message[i];
  // The checksum travels as two 7-bit bytes, the low one first, so only 14 bits of the sum count:
  // a sum of 300 arrives as 2C 02.
  sum &= 0x3FFF;
  sent = message[1] | (std::uint32_t{message[2]} << 7);
  return sum == sent ? BlockFault::kNone : BlockFault::kChecksum;
}

}  // namespace

ParsedBlock ParseDataBlock(std::span<const std::uint8_t> message) {
  ParsedBlock block;
  std::uint32_t sent = 0;
  std::uint32_t sum = 0;
  switch (CheckBlock(message, sent, sum)) {
    case BlockFault::kLength:
      block.error = "block length " + std::to_string(message.size()) + " outside 11..42";
      return block;
    case BlockFault::kFraming:
      // FramingError makes the same tests that led to kFraming, so it has words for each of those
      // cases.
      block.error = FramingError(message);
      return block;
    case BlockFault::kIdentifier:
      block.error = "block without the 51 54 18 identifier";
      return block;
    case BlockFault::kChecksum:
      block.error = "checksum " + std::to_string(sent) + ", expected " + std::to_string(sum);
      return block;
    case BlockFault::kNone:
      break;
  }
  block.number = ThreeFields(message, 6);
  block.data.assign(message.begin() + 9, message.end() - 1);
  block.ok = true;
  return block;
}

std::uint32_t WellFormedBlockNumber(std::span<const std::uint8_t> message) {
  std::uint32_t sent = 0;
  std::uint32_t sum = 0;
  if (CheckBlock(message, sent, sum) != BlockFault::kNone) return 0;
  return ThreeFields(message, 6);
}

Unpacked LoaderUnpack7Bit(std::span<const std::uint8_t> packed) {
  Unpacked out;
  // Keeps the first error only. Unpacking goes on after it, group by group; just a high-bits byte
  // with nothing behind it ends the loop early.
  auto fail = [&out](std::string error) {
    if (out.error.empty()) out.error = std::move(error);
  };
  std::size_t i = 0;
  while (i < packed.size()) {
    const std::size_t group_at = i;
    const std::uint8_t high = packed[i++];
    const std::size_t count = std::min<std::size_t>(7, packed.size() - i);
    if (count == 0) {
      fail("high-bits byte without data at offset " + std::to_string(group_at));
      break;
    }
    if (high >= 0x80) fail("high-bits byte above 7 bits at offset " + std::to_string(group_at));
    // A short last group leaves the low bits unused; set, they carry a bit
    // that belongs to no byte.
    const std::uint8_t unused = static_cast<std::uint8_t>((1u << (7 - count)) - 1);
    // With 3 bytes in the last group `unused` is 0x0F: bits 6 to 4 serve the bytes and bits 3 to 0
    // must be clear. For a full group it is 0 and the test cannot fail.
    if ((high & unused) != 0) fail("unused high bits set at offset " + std::to_string(group_at));
    for (std::size_t k = 0; k < count; ++k) {
      const std::uint8_t low = packed[i + k];
      if (low >= 0x80) fail("data byte above 7 bits at offset " + std::to_string(i + k));
      // The packed bytes 40 01 02 become 81 02: bit 6 is set for the first byte, bit 5 is clear
      // for the second.
      const std::uint8_t top = static_cast<std::uint8_t>(((high >> (6 - k)) & 1) << 7);
      out.bytes.push_back(static_cast<std::uint8_t>((low & 0x7F) | top));
    }
    i += count;
  }
  out.ok = out.error.empty();
  return out;
}

}  // namespace torvane
