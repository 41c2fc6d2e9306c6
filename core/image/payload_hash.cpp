#include "core/image/payload_hash.h"

#include <vector>

#include "base/file_io.h"
#include "base/sha256.h"
#include "core/image/image_info.h"
#include "core/image/image_layout.h"

namespace torvane {

// The bytes behind the header up to the end of the file or, in a signed
// tool, up to the padding before its certificate table. A stream would throw
// on a folder; the file helpers say no instead.
std::string PayloadHash(const std::filesystem::path& path, std::uint64_t& length) {
  const ImageInfo info = InspectImage(path);
  InputFile file;
  const auto size = file.Open(path) ? file.Length() : std::nullopt;
  if (!size || *size < IMAGE_PAYLOAD_OFFSET || !file.Seek(IMAGE_PAYLOAD_OFFSET)) return {};
  const std::uint64_t bytes =
      info.signed_layout ? info.payloadLength : *size - IMAGE_PAYLOAD_OFFSET;
  std::vector<std::uint8_t> payload(static_cast<std::size_t>(bytes));
  const auto got = file.Read(payload.data(), payload.size());
  if (!got || *got != payload.size()) return {};
  length = payload.size();
  return Sha256Hex(payload);
}

}  // namespace torvane
