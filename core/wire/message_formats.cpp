/*
 * Builds the outgoing upgrade messages in caller-owned or returned buffers and classifies incoming
 * ones. Numbers travel as 7-bit fields because SysEx data bytes must stay below 0x80. No state is
 * kept between calls.
 */
#include "core/wire/message_formats.h"

#include <cstring>

namespace torvane {

Probe BuildProbe(int number) {
  Probe probe = PROBE_1;
  probe[4] = static_cast<std::uint8_t>(number);
  return probe;
}

std::array<std::uint8_t, kStartMessageLength> BuildStartMessage(std::uint32_t block_count) {
  const auto f = SevenBitFields(block_count);
  return {kSysExStart, kUpgradeId[0], kUpgradeId[1],     kUpgradeId[2], f[0],
          f[1],        f[2],          kStartMessageTail, kSysExEnd};
}

std::uint16_t BlockChecksum(std::uint32_t block_number, std::span<const std::uint8_t> data) {
  std::uint16_t sum = kUpgradeId[0] + kUpgradeId[1] + kUpgradeId[2];
  for (std::uint8_t field : SevenBitFields(block_number))
    sum = static_cast<std::uint16_t>(sum + field);
  for (std::uint8_t byte : data) sum = static_cast<std::uint16_t>(sum + byte);
  return sum;
}

std::size_t BuildDataBlock(std::uint32_t block_number, std::span<const std::uint8_t> data,
                           std::uint8_t* out) {
  // The sum covers the ID, number and data, not the framing. With 32 data bytes it is at most 189
  // + 381 + 8160 = 8730, so two 7-bit fields hold it whole, low field first.
  const std::uint16_t sum = BlockChecksum(block_number, data);
  const auto f = SevenBitFields(block_number);
  out[0] = kSysExStart;
  out[1] = static_cast<std::uint8_t>(sum & 0x7F);
  out[2] = static_cast<std::uint8_t>((sum >> 7) & 0x7F);
  out[3] = kUpgradeId[0];
  out[4] = kUpgradeId[1];
  out[5] = kUpgradeId[2];
  out[6] = f[0];
  out[7] = f[1];
  out[8] = f[2];
  // Payload bytes are copied unmasked, so they must already be 7-bit. An empty span may hold a
  // null pointer, which memcpy must not get.
  if (!data.empty()) std::memcpy(out + 9, data.data(), data.size());
  out[9 + data.size()] = kSysExEnd;
  return data.size() + kDataBlockOverhead;
}

Reply RecognizeSysEx(const std::uint8_t* data, std::size_t bytes_recorded) {
  // Checking the length first keeps memcmp within the buffer.
  if (bytes_recorded != kProbeLength || data == nullptr) return Reply::kNone;
  if (std::memcmp(data, PROBE_1_REPLY.data(), kProbeLength) == 0) return Reply::kProbe1Reply;
  if (std::memcmp(data, PROBE_2_REPLY.data(), kProbeLength) == 0) return Reply::kProbe2Reply;
  return Reply::kNone;
}

Reply RecognizeShort(std::uint32_t message) {
  if (message == ACK_NOTE) return Reply::kAck;
  if (message == NAK_NOTE) return Reply::kNak;
  return Reply::kNone;
}

}  // namespace torvane
