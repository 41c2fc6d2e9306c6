// Every byte of the upgrade protocol: the probes and their replies, the start
// message, the data blocks with their checksum, and the two reply notes.
// Pure functions, no MIDI services involved.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace torvane {

inline constexpr std::uint32_t BLOCK_SIZE = 32;            // packed bytes per DATA_BLOCK
inline constexpr std::uint32_t kMaxBlockCount = 0x1FFFFF;  // three 7-bit fields
inline constexpr std::size_t kProbeLength = 8;
inline constexpr std::size_t kStartMessageLength = 9;
inline constexpr std::size_t kDataBlockOverhead = 10;
inline constexpr std::size_t kMaxDataBlockLength = kDataBlockOverhead + BLOCK_SIZE;  // 42

using Probe = std::array<std::uint8_t, kProbeLength>;
inline constexpr Probe PROBE_1 = {0xF0, 0x7E, 0x00, 0x00, 0x01, 0x00, 0x00, 0xF7};
inline constexpr Probe PROBE_2 = {0xF0, 0x7E, 0x00, 0x00, 0x02, 0x00, 0x00, 0xF7};
inline constexpr Probe PROBE_1_REPLY = {0xF0, 0x7E, 0x00, 0x00, 0x01, 0x01, 0x00, 0xF7};
inline constexpr Probe PROBE_2_REPLY = {0xF0, 0x7E, 0x00, 0x00, 0x02, 0x01, 0x00, 0xF7};

// Short messages as the services deliver them: status byte lowest.
inline constexpr std::uint32_t ACK_NOTE = 0x00545190;  // 90 51 54
inline constexpr std::uint32_t NAK_NOTE = 0x00006190;  // 90 61 00
// What the reply slot records for each note while an answer is awaited.
inline constexpr std::int32_t kReplyAck = 0;
inline constexpr std::int32_t kReplyNak = 0x6190;
inline constexpr std::int32_t kReplyPending = -1;

inline constexpr std::uint8_t kSysExStart = 0xF0;
inline constexpr std::uint8_t kSysExEnd = 0xF7;
inline constexpr std::uint8_t kUpgradeId[3] = {0x51, 0x54, 0x18};
inline constexpr std::uint8_t kStartMessageTail = 0x29;

enum class Reply { kNone, kProbe1Reply, kProbe2Reply, kAck, kNak };

// PROBE_1 or PROBE_2 (number 1 or 2): PROBE_1 with byte 4 set to the number.
Probe BuildProbe(int number);

// Bytes the packed form of n payload bytes fills: n + ceil(n / 7).
constexpr std::uint64_t PackedLength(std::uint64_t n) { return n + (n + 6) / 7; }

// The payload bytes behind the first `packed` bytes of a packed form, when
// they end at a group's end or at the packed form's end: each group of 8
// packed bytes (or the shorter last one) carries one byte fewer.
constexpr std::uint64_t UnpackedLength(std::uint64_t packed) { return packed - (packed + 7) / 8; }

// Number of 32-byte blocks for a packed length, cut to 32 bits.
constexpr std::uint32_t BlockCount(std::uint64_t packed_length) {
  return static_cast<std::uint32_t>((packed_length + 31) >> 5);
}

// The three 7-bit fields of a count or block number, most significant first.
constexpr std::array<std::uint8_t, 3> SevenBitFields(std::uint32_t n) {
  return {static_cast<std::uint8_t>((n >> 14) & 0x7F), static_cast<std::uint8_t>((n >> 7) & 0x7F),
          static_cast<std::uint8_t>(n & 0x7F)};
}

std::array<std::uint8_t, kStartMessageLength> BuildStartMessage(std::uint32_t block_count);

// Checksum of a DATA_BLOCK: 0x51 + 0x54 + 0x18 + the three number fields + the
// data bytes, as an unsigned 16-bit sum.
std::uint16_t BlockChecksum(std::uint32_t block_number, std::span<const std::uint8_t> data);

// Writes the DATA_BLOCK for `data` (1 to 32 packed bytes) into `out`, which
// must hold at least data.size() + 10 bytes; returns the message length.
std::size_t BuildDataBlock(std::uint32_t block_number, std::span<const std::uint8_t> data,
                           std::uint8_t* out);

// A returned SysEx buffer: a reply only when exactly 8 bytes equal one.
Reply RecognizeSysEx(const std::uint8_t* data, std::size_t bytes_recorded);
// A received short message, compared as its whole 32-bit value.
Reply RecognizeShort(std::uint32_t message);

}  // namespace torvane
