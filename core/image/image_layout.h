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
inline constexpr std::size_t HEADER_PAYLOAD_LENGTH = 0;
inline constexpr std::size_t HEADER_RESERVED_WORD = 4;
inline constexpr std::size_t HEADER_NAME_LENGTH = 8;
inline constexpr std::size_t HEADER_NAME = 12;

// The loader keeps at most this many UTF-16 units of a stored name.
inline constexpr std::size_t PAYLOAD_NAME_CAPACITY = 256;
// Units (terminating NUL included) that fit into the header; a longer stored
// name would run on into the payload, so packing refuses it.
inline constexpr std::size_t MAX_STORED_NAME_UNITS = (IMAGE_HEADER_SIZE - HEADER_NAME) / 2;  // 250
inline constexpr std::size_t MAX_NAME_CHARACTERS = MAX_STORED_NAME_UNITS - 1;                // 249

// The block number travels in three 7-bit fields, so a packed payload may
// need at most MAX_BLOCK_COUNT blocks.
inline constexpr std::uint64_t MAX_PACKED_LENGTH =
    std::uint64_t{MAX_BLOCK_COUNT} * BLOCK_SIZE;  // 67,108,832
// The longest payload whose packed form stays within MAX_PACKED_LENGTH.
inline constexpr std::uint64_t MAX_PAYLOAD_LENGTH = MAX_PACKED_LENGTH / 8 * 7;  // 58,720,228

static_assert(MAX_STORED_NAME_UNITS == 250);
static_assert(MAX_PACKED_LENGTH == 67108832);
static_assert(MAX_PAYLOAD_LENGTH + (MAX_PAYLOAD_LENGTH + 6) / 7 <= MAX_PACKED_LENGTH);
static_assert((MAX_PAYLOAD_LENGTH + 1) + (MAX_PAYLOAD_LENGTH + 7) / 7 > MAX_PACKED_LENGTH);

}  // namespace torvane
