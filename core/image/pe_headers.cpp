#include "core/image/pe_headers.h"

#include <algorithm>
#include <array>

#include "core/image/byte_order.h"

namespace torvane {
namespace {

// Offsets inside the headers, from the PE signature on.
constexpr std::uint64_t kSignatureSize = 4;    // "PE\0\0"
constexpr std::uint64_t kFileHeaderSize = 20;  // the COFF file header
constexpr std::uint64_t kOptionalHeaderSizeField = kSignatureSize + 16;
constexpr std::uint64_t kOptionalHeader = kSignatureSize + kFileHeaderSize;
// Inside the optional header.
constexpr std::uint64_t kChecksumField = 64;
constexpr std::uint64_t kPe32DirectoryCount = 92;
constexpr std::uint64_t kPe32Directory = 96;
constexpr std::uint64_t kPe32PlusDirectoryCount = 108;
constexpr std::uint64_t kPe32PlusDirectory = 112;
constexpr std::uint64_t kDirectoryEntrySize = 8;
// Everything read, for the larger (PE32+) form: up to the end of the
// security entry.
constexpr std::uint64_t kHeadersRead =
    kOptionalHeader + kPe32PlusDirectory + (kSecurityEntryIndex + 1) * kDirectoryEntrySize;

bool ReadExactly(InputFile& file, std::uint64_t offset, std::uint8_t* buffer, std::size_t size) {
  if (!file.Seek(offset)) return false;
  const auto got = file.Read(buffer, size);
  return got && *got == size;
}

}  // namespace

std::optional<PeHeaders> ReadPeHeaders(InputFile& file, std::uint64_t limit) {
  const auto length = file.Length();
  if (!length) return std::nullopt;
  limit = std::min(limit, *length);

  std::array<std::uint8_t, kPePointerOffset + 4> dos{};
  if (limit < dos.size() || !ReadExactly(file, 0, dos.data(), dos.size())) return std::nullopt;
  if (dos[0] != 'M' || dos[1] != 'Z') return std::nullopt;
  const std::uint64_t pe = Le32(&dos[kPePointerOffset]);

  // What lies within the limit of the headers; a short one is judged below
  // by what it would need.
  std::array<std::uint8_t, kHeadersRead> h{};
  if (pe >= limit) return std::nullopt;
  const std::uint64_t present = std::min<std::uint64_t>(kHeadersRead, limit - pe);
  if (present < kOptionalHeader + kChecksumField + kChecksumSize) return std::nullopt;
  if (!ReadExactly(file, pe, h.data(), static_cast<std::size_t>(present))) return std::nullopt;
  if (h[0] != 'P' || h[1] != 'E' || h[2] != 0 || h[3] != 0) return std::nullopt;

  const std::uint64_t optional_size = Le16(&h[kOptionalHeaderSizeField]);
  const std::uint8_t* optional = &h[kOptionalHeader];
  const std::uint16_t magic = Le16(optional);
  if (magic != kPe32Magic && magic != kPe32PlusMagic) return std::nullopt;
  if (optional_size < kChecksumField + kChecksumSize) return std::nullopt;

  PeHeaders headers;
  headers.checksum_offset = pe + kOptionalHeader + kChecksumField;

  const bool plus = magic == kPe32PlusMagic;
  const std::uint64_t count_field = plus ? kPe32PlusDirectoryCount : kPe32DirectoryCount;
  const std::uint64_t entry =
      (plus ? kPe32PlusDirectory : kPe32Directory) + kSecurityEntryIndex * kDirectoryEntrySize;
  // The entry counts only when the header says it has it, by both its
  // length and its number of entries, and it lies within the limit.
  if (optional_size < entry + kSecurityEntrySize) return headers;
  if (kOptionalHeader + entry + kSecurityEntrySize > present) return headers;
  if (Le32(optional + count_field) <= kSecurityEntryIndex) return headers;
  headers.security_entry_offset = pe + kOptionalHeader + entry;
  headers.certificate_offset = Le32(optional + entry);
  headers.certificate_length = Le32(optional + entry + 4);
  return headers;
}

bool BytesAreZero(InputFile& file, std::uint64_t offset, std::uint64_t count) {
  std::array<std::uint8_t, kMaxCertificatePadding> bytes{};
  if (count > bytes.size()) return false;
  if (count == 0) return true;
  if (!ReadExactly(file, offset, bytes.data(), static_cast<std::size_t>(count))) return false;
  return std::all_of(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(count),
                     [](std::uint8_t b) { return b == 0; });
}

}  // namespace torvane
