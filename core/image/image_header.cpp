#include "core/image/image_header.h"

#include <algorithm>
#include <array>

#include "base/text_encoding.h"
#include "core/image/byte_order.h"
#include "core/image/image_layout.h"

namespace torvane {

std::optional<StoredHeader> ReadStoredHeader(InputFile& file, std::uint64_t fileLength) {
  // The name may run on past the header into the payload; at most
  // PAYLOAD_NAME_CAPACITY units of it are ever kept.
  std::array<std::uint8_t, kHeaderName + 2 * PAYLOAD_NAME_CAPACITY> bytes{};
  const std::uint64_t present = fileLength - IMAGE_HEADER_OFFSET;
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), present));
  if (!file.Seek(IMAGE_HEADER_OFFSET)) return std::nullopt;
  const auto got = file.Read(bytes.data(), want);
  if (!got || *got != want) return std::nullopt;

  StoredHeader header;
  header.payloadLength = Le32(&bytes[kHeaderPayloadLength]);
  header.reservedWord = Le32(&bytes[kHeaderReservedWord]);
  header.nameLength = Le32(&bytes[kHeaderNameLength]);

  const std::size_t unitsInFile = want > kHeaderName ? (want - kHeaderName) / 2 : 0;
  const std::size_t unitsWanted = std::min<std::size_t>(header.nameLength, PAYLOAD_NAME_CAPACITY);
  const std::size_t unitsRead = std::min(unitsWanted, unitsInFile);
  std::size_t shown = 0;
  while (shown < unitsRead &&
         (bytes[kHeaderName + 2 * shown] | bytes[kHeaderName + 2 * shown + 1]) != 0) {
    ++shown;
  }
  header.nameTerminated = shown < unitsRead;
  header.nameEndsInsideFile = !header.nameTerminated && unitsRead < unitsWanted;
  header.name = DecodeUtf16Le(&bytes[kHeaderName], shown);
  return header;
}

}  // namespace torvane
