/*
 * Turns a firmware image into a .syx file without a MIDI port. The image is opened, checked and
 * packed before any output is created, so a refused image leaves the target untouched. The
 * transfer's message code then hands over one message at a time; these gather in a buffer that
 * goes to a replacement file in large pieces.
 */
#include "apps/terminal/syx_export.h"

#include <span>
#include <vector>

#include "base/file_io.h"
#include "base/text_encoding.h"
#include "core/image/firmware_image.h"
#include "core/image/image_info.h"
#include "core/upgrade/transfer.h"

namespace torvane {

namespace {
// The stream goes to the file in pieces of this size, not a write a block.
constexpr std::size_t kWriteChunk = std::size_t{1} << 16;
}  // namespace

SyxExport ExportSyx(const std::filesystem::path& image, const std::filesystem::path& syx) {
  SyxExport result;
  FirmwareImageFile file;
  const ImageInfo info = file.Open(image);
  if (!info.Sendable()) {
    result.error = WideToUtf8(FormatImageInfo(info).front());
    return result;
  }
  if (info.payloadLength == 0) {
    result.error = WideToUtf8(info.file_name) + ": the image holds no firmware (0 bytes)";
    return result;
  }
  const PackedImage packed = file.Pack();
  if (packed.status != PackStatus::kPacked) {
    result.error = packed.status == PackStatus::kNoMemory
                       ? "not enough memory for the firmware"
                       : WideToUtf8(info.file_name) + ": cannot be read";
    return result;
  }

  const std::string target = PathToUtf8(syx);
  ReplacementFile out;
  if (!out.Create(syx)) {
    result.error = "cannot create a file next to " + target;
    return result;
  }
  std::vector<std::uint8_t> pending;
  pending.reserve(kWriteChunk + kMaxDataBlockLength);
  std::uint64_t messages = 0;
  const auto flush = [&] {
    const bool written = out.Write(pending.data(), pending.size());
    result.bytes += pending.size();
    pending.clear();
    return written;
  };
  // The && chain fixes the order: the last partial piece is flushed before Finish, and Commit is
  // reached only when each step before it returned true.
  const bool written =
      ForEachFirstOffer(std::span<const std::uint8_t>(packed.bytes.get(), packed.length),
                        [&](std::span<const std::uint8_t> message) {
                          ++messages;
                          pending.insert(pending.end(), message.begin(), message.end());
                          return pending.size() < kWriteChunk || flush();
                        }) &&
      flush() && out.Finish() && out.Commit();
  if (!written) {
    result.error = "cannot write " + target;
    return result;
  }
  // The start message was counted too but is no block: a start message and 300 blocks make 301
  // messages, so 300 is reported.
  result.blocks = messages - 1;
  return result;
}

}  // namespace torvane
