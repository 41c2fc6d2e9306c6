// What a packed tool file holds, for the packaging tool and the terminal
// front end: the checks the loader makes, plus the ones a careful packager
// makes about the name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace torvane {

enum class ImageVerdict {
  kWellFormed,
  kCannotRead,
  kNoImage,           // the file ends at or before IMAGE_HEADER_OFFSET
  kHeaderCut,         // the file ends before IMAGE_PAYLOAD_OFFSET
  kLengthMismatch,    // payloadLength differs from the bytes behind the header
  kTooManyBlocks,     // the packed payload needs more than kMaxBlockCount blocks
  kNameTooLong,       // nameLength above the 250 units the header holds
  kNameUnterminated,  // no NUL among the nameLength stored units
};

struct ImageInfo {
  ImageVerdict verdict = ImageVerdict::kCannotRead;
  std::wstring file_name;  // last path component
  std::uint64_t file_length = 0;
  // Header fields; meaningful from kHeaderCut on.
  std::uint32_t payloadLength = 0;
  std::uint32_t reservedWord = 0;
  std::uint32_t nameLength = 0;
  std::wstring name;  // as the tool's name line shows it
  std::uint64_t packed_length = 0;
  std::uint32_t blockCount = 0;
  // A signed tool: its PE headers name a certificate table that runs to the
  // end of the file and starts behind the payload, after at most
  // kMaxCertificatePadding zero bytes. The payload then ends where that
  // padding begins. Only looked for when the payload does not run to the end
  // of the file.
  bool signed_layout = false;
  std::uint64_t padding_length = 0;
  // The certificate table the PE headers name, whether it follows the
  // payload or not (0 and 0 when they name none or were not read).
  std::uint64_t certificate_offset = 0;
  std::uint64_t certificate_length = 0;

  // Whether the tool would send this image (its own checks are fewer: a
  // questionable name is still shown and the payload sent).
  bool Sendable() const {
    return verdict == ImageVerdict::kWellFormed || verdict == ImageVerdict::kNameTooLong ||
           verdict == ImageVerdict::kNameUnterminated;
  }
};

ImageInfo InspectImage(const std::filesystem::path& path);

// Human-readable lines: the first says whether the file is well-formed and,
// if not, why; the rest show what is known of the image.
std::vector<std::wstring> FormatImageInfo(const ImageInfo& info);

}  // namespace torvane
