// The packaging side of the container: appends the header and a payload to
// a built tool, behind its 2 MiB mark.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/image/image_layout.h"

namespace torvane {

enum class PackError {
  kNone,
  kNameEmpty,
  kNameHasNul,
  kNameTooLong,         // more than kMaxNameCharacters units
  kSameFile,            // OUT is TOOL or PAYLOAD
  kToolTooLarge,        // TOOL does not end below IMAGE_HEADER_OFFSET
  kPackedAndSigned,     // TOOL is a packed tool that was signed
  kSignatureMisplaced,  // TOOL names a certificate table that cannot be removed
  kPayloadTooLarge,     // more than kMaxBlockCount blocks once packed
  kReadFailed,
  kWriteFailed,
};

struct PackResult {
  PackError error = PackError::kNone;
  std::string message;  // UTF-8, one line, empty on success
  // UTF-8, one line, on success: what packing left out of TOOL (a signature).
  std::string notice;
  bool ok() const { return error == PackError::kNone; }
};

// kNone, kNameEmpty, kNameHasNul or kNameTooLong. A name is counted in UTF-16
// units, the units it is stored in.
PackError CheckPayloadName(std::u16string_view name);

// The header for a payload of `payloadLength` bytes. `name` must pass
// CheckPayloadName; it is stored with its terminating NUL.
std::array<std::uint8_t, IMAGE_HEADER_SIZE> BuildImageHeader(std::uint32_t payloadLength,
                                                             std::u16string_view name,
                                                             std::uint32_t reservedWord = 0);

// A whole packed file in memory: `tool`, zero fill to IMAGE_HEADER_OFFSET,
// the header, the payload. For small images (fixtures, tests); `tool` must
// be shorter than IMAGE_HEADER_OFFSET and `name` pass CheckPayloadName.
std::vector<std::uint8_t> BuildPackedImage(std::span<const std::uint8_t> tool,
                                           std::u16string_view name,
                                           std::span<const std::uint8_t> payload,
                                           std::uint32_t reservedWord = 0);

// The name stored by default: the payload's file name.
std::u16string DefaultPayloadName(const std::filesystem::path& payload);

// Writes `out` as `tool` followed by the image of `payload` named `name`.
// A signed `tool` loses its signature (the security entry is cleared, the
// certificate table and the padding before it are left out), and says so in
// the result's notice; a packed and signed one is refused.
// `out` appears whole or not at all: it is written to a temporary file in
// its folder, flushed and renamed over. `tool` and `payload` are only read.
PackResult PackToolFile(const std::filesystem::path& tool, const std::filesystem::path& payload,
                        const std::filesystem::path& out, std::u16string_view name);
PackResult PackToolFile(const std::filesystem::path& tool, const std::filesystem::path& payload,
                        const std::filesystem::path& out, std::wstring_view name);

}  // namespace torvane
