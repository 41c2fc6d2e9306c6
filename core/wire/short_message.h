// Short MIDI messages: how many bytes one takes, and the 32-bit value WinMM
// hands over for it (status byte lowest, then the data bytes).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace torvane {

// Bytes of a short message, by its status byte: system real-time and tune
// request 1, program and channel pressure, quarter frame and song select 2,
// the rest 3. A data byte where the status should be counts as 3, as the
// value carries three bytes at most.
constexpr std::size_t ShortMessageLength(std::uint8_t status) {
  if (status >= 0xF8 || status == 0xF6) return 1;
  if (status == 0xF1 || status == 0xF3) return 2;
  if (status >= 0xF0) return 3;
  const std::uint8_t kind = status & 0xF0;
  return kind == 0xC0 || kind == 0xD0 ? 2 : 3;
}

// Absent bytes are 0; a fourth byte and beyond are left out.
constexpr std::uint32_t PackShortMessage(std::span<const std::uint8_t> message) {
  std::uint32_t value = 0;
  const std::size_t count = std::min<std::size_t>(message.size(), 3);
  for (std::size_t i = 0; i < count; ++i)
    value |= static_cast<std::uint32_t>(message[i]) << (8 * i);
  return value;
}

// The bytes of a packed short message; the first ShortMessageLength(bytes[0])
// of them are the message.
constexpr std::array<std::uint8_t, 3> UnpackShortMessage(std::uint32_t value) {
  return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
          static_cast<std::uint8_t>(value >> 16)};
}

}  // namespace torvane
