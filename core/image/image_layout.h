// Where the firmware image sits inside a packed tool file, and the limits
// that packing and loading share.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/wire/message_formats.h"

namespace torvane {

// The tool itself must end before this offset; the header starts here.
inline constexpr std::uint64_t IMAGE_HEADER_OFFSET = 0x200000;
inline constexpr std::size_t IMAGE_HEADER_SIZE = 512;
// The payload starts here whatever the length of the stored name.
inline constexpr std::uint64_t IMAGE_PAYLOAD_OFFSET = IMAGE_HEADER_OFFSET + IMAGE_HEADER_SIZE;

// Header fields, as offsets inside the header. All are little-endian u32.
inline constexpr std::size_t kHeaderPayloadLength = 0;
inline constexpr std::size_t kHeaderReservedWord = 4;
inline constexpr std::size_t kHeaderNameLength = 8;
inline constexpr std::size_t kHeaderName = 12;

// The loader keeps at most this many UTF-16 units of a stored name.
inline constexpr std::size_t PAYLOAD_NAME_CAPACITY = 256;
// Units (terminating NUL included) that fit into the header; a longer stored
// name would run on into the payload, so packing refuses it.
inline constexpr std::size_t kMaxStoredNameUnits = (IMAGE_HEADER_SIZE - kHeaderName) / 2;  // 250
inline constexpr std::size_t kMaxNameCharacters = kMaxStoredNameUnits - 1;                 // 249

// The block number travels in three 7-bit fields, so a packed payload may
// need at most kMaxBlockCount blocks.
inline constexpr std::uint64_t kMaxPackedLength =
    std::uint64_t{kMaxBlockCount} * BLOCK_SIZE;  // 67,108,832
// The longest payload whose packed form stays within kMaxPackedLength.
inline constexpr std::uint64_t kMaxPayloadLength = kMaxPackedLength / 8 * 7;  // 58,720,228

static_assert(kMaxStoredNameUnits == 250);
static_assert(kMaxPackedLength == 67108832);
static_assert(kMaxPayloadLength + (kMaxPayloadLength + 6) / 7 <= kMaxPackedLength);
static_assert((kMaxPayloadLength + 1) + (kMaxPayloadLength + 7) / 7 > kMaxPackedLength);

}  // namespace torvane
