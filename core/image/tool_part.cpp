/*
 * Reduces an executable to its first IMAGE_HEADER_OFFSET bytes without signature data, then hashes
 * them. ReadToolPart fills a fixed-size buffer, parses the PE headers and blanks an appended
 * certificate table; ToolPartSha256Hex calls it and blanks the header fields that signing alters.
 * Since the buffer has one length for every file, a short build and its packed form give equal
 * hashes.
 */
#include "core/image/tool_part.h"

#include <algorithm>
#include <cstring>

#include "base/sha256.h"
#include "core/image/image_layout.h"

namespace torvane {
namespace {

// Clamps to the buffer: offset 96 and count 8 in 100 bytes clear 4, and an offset past the end
// clears nothing.
void Clear(std::vector<std::uint8_t>& bytes, std::uint64_t offset, std::uint64_t count) {
  if (offset >= bytes.size()) return;
  count = std::min<std::uint64_t>(count, bytes.size() - offset);
  std::memset(bytes.data() + offset, 0, static_cast<std::size_t>(count));
}

}  // namespace

ToolPart ReadToolPart(InputFile& file, std::uint64_t file_length) {
  ToolPart part;
  part.bytes.assign(IMAGE_HEADER_OFFSET, 0);
  const std::uint64_t present = std::min(file_length, IMAGE_HEADER_OFFSET);
  if (!file.Seek(0)) return part;
  const auto got = file.Read(part.bytes.data(), static_cast<std::size_t>(present));
  // The status is still kCannotRead here, so a short read is reported as a failure.
  if (!got || *got != present) return part;
  part.tool_length = file_length;
  part.pe = ReadPeHeaders(file, IMAGE_HEADER_OFFSET);

  if (part.pe && part.pe->NamesCertificateTable() &&
      part.pe->certificate_offset < IMAGE_HEADER_OFFSET) {
    const PeHeaders& pe = *part.pe;
    const std::uint64_t start = pe.certificate_offset;
    if (start + pe.certificate_length != file_length ||
        start < pe.security_entry_offset + kSecurityEntrySize) {
      part.status = ToolPartStatus::kCertificateTableMisplaced;
      return part;
    }
    // Signing pads the file with zeros to a multiple of 8 bytes first.
    std::uint64_t padding = 0;
    // With the table at 4096 and the last nonzero byte at 4092, padding is 3 and tool_length 4093.
    // The header bound keeps the subtraction from wrapping.
    while (padding < kMaxCertificatePadding &&
           start - padding > pe.security_entry_offset + kSecurityEntrySize &&
           part.bytes[static_cast<std::size_t>(start - padding - 1)] == 0) {
      ++padding;
    }
    Clear(part.bytes, start, pe.certificate_length);
    Clear(part.bytes, pe.security_entry_offset, kSecurityEntrySize);
    part.tool_length = start - padding;
    part.removed_certificate_length = pe.certificate_length;
    part.removed_padding = padding;
  }
  part.status = ToolPartStatus::kRead;
  return part;
}

std::optional<std::string> ToolPartSha256Hex(const std::filesystem::path& path) {
  InputFile file;
  const auto length = file.Open(path) ? file.Length() : std::nullopt;
  if (!length) return std::nullopt;
  ToolPart part = ReadToolPart(file, *length);
  if (part.status == ToolPartStatus::kCannotRead) return std::nullopt;
  // A misplaced table stays in: it is part of what this file runs.
  if (part.pe) {
    Clear(part.bytes, part.pe->checksum_offset, kChecksumSize);
    // Still needed after ReadToolPart, which leaves the entry alone when the table starts at or
    // after IMAGE_HEADER_OFFSET.
    if (part.pe->security_entry_offset != 0)
      Clear(part.bytes, part.pe->security_entry_offset, kSecurityEntrySize);
  }
  return Sha256Hex(part.bytes);
}

}  // namespace torvane
