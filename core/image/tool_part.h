// The tool part of a file: the executable before the image at 2 MiB, as
// packing lays it out, without a signature of its own. The packaging tool
// writes it; its hash lets a user compare a published tool with a build of
// their own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/file_io.h"
#include "core/image/pe_headers.h"

namespace torvane {

enum class ToolPartStatus {
  kRead,
  kCannotRead,
  // The PE headers name a certificate table that starts before 2 MiB but
  // does not run to the end of the file, or overlaps the headers: no
  // signature a signing tool appends, so nothing that can be taken off.
  kCertificateTableMisplaced,
};

struct ToolPart {
  ToolPartStatus status = ToolPartStatus::kCannotRead;
  // IMAGE_HEADER_OFFSET bytes: the file's first bytes, zeros behind the end
  // of the tool. A certificate table that starts before 2 MiB (a signed tool
  // that was never packed), and the zero padding before it, read as zeros,
  // and the security entry that names it is cleared.
  std::vector<std::uint8_t> bytes;
  // The length of the tool itself: the file's length, or where the padding
  // before a removed certificate table begins. At least IMAGE_HEADER_OFFSET
  // for a packed file.
  std::uint64_t tool_length = 0;
  std::optional<PeHeaders> pe;
  // The signature taken off, if any.
  std::uint64_t removed_certificate_length = 0;
  std::uint64_t removed_padding = 0;
};

// Reads the tool part of `file` (opened, `file_length` bytes long).
ToolPart ReadToolPart(InputFile& file, std::uint64_t file_length);

// The SHA-256 (lower-case hex) of the tool part of `path` with the PE CheckSum field (4 bytes)
// and the security entry (8 bytes) read as zeros as well: what signing
// changes in the first 2 MiB. The same for a build, that build packed with
// any payload, and either of them signed. nullopt when the file cannot be
// read.
std::optional<std::string> ToolPartSha256Hex(const std::filesystem::path& path);

}  // namespace torvane
