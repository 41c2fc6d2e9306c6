// The firmware image appended to the tool's own file: checked and packed for
// the transfer. Results are values; the worker words them as status lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "base/file_io.h"
#include "core/image/image_info.h"

namespace torvane {

// Payload bytes read per call: large enough that reading costs nothing next
// to packing, small enough to stay in cache.
inline constexpr std::size_t kImageReadChunk = std::size_t{1} << 20;

enum class PackStatus {
  kPacked,
  kNoMemory,    // no buffer for the packed payload
  kCannotRead,  // the payload could not be read whole (the file shrank)
};

struct PackedImage {
  PackStatus status = PackStatus::kCannotRead;
  // PackedCapacity(payloadLength) bytes, of which the first `length` are the
  // packed payload; null unless kPacked.
  std::unique_ptr<std::uint8_t[]> bytes;
  std::uint64_t length = 0;
};

// A packed tool file opened for reading its image: Open checks the container
// (the checks InspectImage reports), Pack reads and packs the payload of one
// that passed. The file stays open in between, so both look at the same file.
class FirmwareImageFile {
 public:
  // Opens `path` and checks the image behind IMAGE_HEADER_OFFSET. What the
  // tool may send is ImageInfo::Sendable(); the name and lengths are filled
  // in from kHeaderCut on.
  ImageInfo Open(const std::filesystem::path& path);

  // Reads and packs the payload. Only after an Open whose verdict is
  // sendable, with a payload of at least one byte.
  PackedImage Pack();

 private:
  InputFile file_;
  std::uint64_t payloadLength_ = 0;
};

}  // namespace torvane
