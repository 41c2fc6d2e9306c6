/*
 * Decodes the stored header from one buffer filled by a single read. The read is cut to what the
 * file still holds, and the zeroed rest of the buffer makes words past the end read as 0. The name
 * is then scanned unit by unit within that same limit.
 */
#include "core/image/image_header.h"

#include <algorithm>
#include <array>

#include "base/text_encoding.h"
#include "core/image/byte_order.h"
#include "core/image/image_layout.h"

namespace torvane {

std::optional<StoredHeader> ReadStoredHeader(InputFile& file, std::uint64_t file_length) {
  // The name may run on past the header into the payload; at most
  // PAYLOAD_NAME_CAPACITY units of it are ever kept.
  std::array<std::uint8_t, kHeaderName + 2 * PAYLOAD_NAME_CAPACITY> bytes{};
  // Wraps around unless the file is longer than IMAGE_HEADER_OFFSET, which the caller has to
  // ensure.
  const std::uint64_t present = file_length - IMAGE_HEADER_OFFSET;
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), present));
  if (!file.Seek(IMAGE_HEADER_OFFSET)) return std::nullopt;
  const auto got = file.Read(bytes.data(), want);
  if (!got || *got != want) return std::nullopt;

  StoredHeader header;
  header.payloadLength = Le32(&bytes[kHeaderPayloadLength]);
  header.reservedWord = Le32(&bytes[kHeaderReservedWord]);
  header.nameLength = Le32(&bytes[kHeaderNameLength]);

  // An odd last byte is dropped: with 17 bytes behind the offset, (17 - 12) / 2 gives 2 units.
  const std::size_t units_in_file = want > kHeaderName ? (want - kHeaderName) / 2 : 0;
  const std::size_t units_wanted = std::min<std::size_t>(header.nameLength, PAYLOAD_NAME_CAPACITY);
  const std::size_t units_read = std::min(units_wanted, units_in_file);
  std::size_t shown = 0;
  while (shown < units_read &&
         (bytes[kHeaderName + 2 * shown] | bytes[kHeaderName + 2 * shown + 1]) != 0) {
    ++shown;
  }
  // Stopping short of units_read can only mean that the loop met a NUL.
  header.name_terminated = shown < units_read;
  header.name_ends_inside_file = !header.name_terminated && units_read < units_wanted;
  header.name = DecodeUtf16Le(&bytes[kHeaderName], shown);
  return header;
}

}  // namespace torvane
