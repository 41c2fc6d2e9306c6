#include "core/image/tool_part.h"

#include <algorithm>
#include <cstring>

#include "base/sha256.h"
#include "core/image/image_layout.h"

namespace torvane {
namespace {

void Clear(std::vector<std::uint8_t>& bytes, std::uint64_t offset, std::uint64_t count) {
  if (offset >= bytes.size()) return;
  count = std::min<std::uint64_t>(count, bytes.size() - offset);
  std::memset(bytes.data() + offset, 0, static_cast<std::size_t>(count));
}

}  // namespace

ToolPart ReadToolPart(InputFile& file, std::uint64_t fileLength) {
  ToolPart part;
  part.bytes.assign(IMAGE_HEADER_OFFSET, 0);
  const std::uint64_t present = std::min(fileLength, IMAGE_HEADER_OFFSET);
  if (!file.Seek(0)) return part;
  const auto got = file.Read(part.bytes.data(), static_cast<std::size_t>(present));
  if (!got || *got != present) return part;
  part.toolLength = fileLength;
  part.pe = ReadPeHeaders(file, IMAGE_HEADER_OFFSET);

  if (part.pe && part.pe->NamesCertificateTable() &&
      part.pe->certificateOffset < IMAGE_HEADER_OFFSET) {
    const PeHeaders& pe = *part.pe;
    const std::uint64_t start = pe.certificateOffset;
    if (start + pe.certificateLength != fileLength ||
        start < pe.securityEntryOffset + kSecurityEntrySize) {
      part.status = ToolPartStatus::CertificateTableMisplaced;
      return part;
    }
    // Signing pads the file with zeros to a multiple of 8 bytes first.
    std::uint64_t padding = 0;
    while (padding < kMaxCertificatePadding &&
           start - padding > pe.securityEntryOffset + kSecurityEntrySize &&
           part.bytes[start - padding - 1] == 0) {
      ++padding;
    }
    Clear(part.bytes, start, pe.certificateLength);
    Clear(part.bytes, pe.securityEntryOffset, kSecurityEntrySize);
    part.toolLength = start - padding;
    part.removedCertificateLength = pe.certificateLength;
    part.removedPadding = padding;
  }
  part.status = ToolPartStatus::Read;
  return part;
}

std::optional<std::string> ToolPartSha256Hex(const std::filesystem::path& path) {
  InputFile file;
  const auto length = file.Open(path) ? file.Length() : std::nullopt;
  if (!length) return std::nullopt;
  ToolPart part = ReadToolPart(file, *length);
  if (part.status == ToolPartStatus::CannotRead) return std::nullopt;
  // A misplaced table stays in: it is part of what this file runs.
  if (part.pe) {
    Clear(part.bytes, part.pe->checksumOffset, kChecksumSize);
    if (part.pe->securityEntryOffset != 0)
      Clear(part.bytes, part.pe->securityEntryOffset, kSecurityEntrySize);
  }
  return Sha256Hex(part.bytes);
}

}  // namespace torvane
