// The container reader on arbitrary files: the check and the packing that
// the transfer's loading uses, and the inspection that the packaging tool
// and the terminal front end show.
//
// Input: byte 0 picks where the rest goes in the file:
//   0  behind 2 MiB of zeros, where the header starts (sparse, so cheap)
//   1  the same, with payloadLength made to match the file, so that the
//      payload is packed
//   2  a little before the header, so the file ends around its start
//   3  the rest is the whole file
// Whenever the reader packs a payload, it must unpack to exactly the bytes
// behind the header.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "image/firmware_image.h"
#include "image/image_info.h"
#include "image/image_layout.h"
#include "image/seven_bit.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

const std::filesystem::path& ScratchFile() {
  static const std::filesystem::path path =
      std::filesystem::temp_directory_path() /
      ("torvane-fuzz-image-" + std::to_string(getpid()) + ".exe");
  return path;
}

bool WriteAt(const std::uint8_t* data, std::size_t size, std::uint64_t offset) {
  const int fd = ::open(ScratchFile().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  bool ok = ::ftruncate(fd, static_cast<off_t>(offset)) == 0;
  ok = ok && ::pwrite(fd, data, size, static_cast<off_t>(offset)) == static_cast<ssize_t>(size);
  ::close(fd);
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace torvane;
  if (size == 0) return 0;
  const int mode = data[0] % 4;
  std::vector<std::uint8_t> rest(data + 1, data + size);
  std::uint64_t offset = IMAGE_HEADER_OFFSET;
  if (mode == 1 && rest.size() >= IMAGE_HEADER_SIZE) {
    const auto n = static_cast<std::uint32_t>(rest.size() - IMAGE_HEADER_SIZE);
    for (std::size_t i = 0; i < 4; ++i)
      rest[HEADER_PAYLOAD_LENGTH + i] = static_cast<std::uint8_t>(n >> (8 * i));
  } else if (mode == 2) {
    offset = IMAGE_HEADER_OFFSET - 16;
  } else if (mode == 3) {
    offset = 0;
  }
  if (!WriteAt(rest.data(), rest.size(), offset)) return 0;

  FirmwareImageFile file;
  const ImageInfo checked = file.Open(ScratchFile());
  PackedImage packed;
  std::uint64_t packed_length = 0;
  if (checked.Sendable() && checked.payloadLength != 0) {
    packed = file.Pack();
    Check(packed.status == PackStatus::Packed);
    packed_length = packed.length;
  }
  Check((packed_length != 0) == (packed.bytes != nullptr));

  const ImageInfo info = InspectImage(ScratchFile());
  Check(!FormatImageInfo(info).empty());
  // The loading and the inspection judge a file alike.
  Check(info.verdict == checked.verdict && info.payloadLength == checked.payloadLength &&
        info.name == checked.name);

  if (packed_length != 0) {
    const std::uint64_t file_length = offset + rest.size();
    const std::uint64_t n = file_length - IMAGE_PAYLOAD_OFFSET;
    Check(packed_length == PackedLength(n));
    const auto payload = Unpack7Bit({packed.bytes.get(), static_cast<std::size_t>(packed_length)});
    Check(payload.has_value() && payload->size() == n);
    const std::uint64_t payload_at = IMAGE_PAYLOAD_OFFSET - offset;
    Check(std::equal(payload->begin(), payload->end(),
                     rest.begin() + static_cast<std::ptrdiff_t>(payload_at)));
  }
  return 0;
}
