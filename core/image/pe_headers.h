// The few fields of a Windows executable's PE headers that signing touches:
// the optional header's CheckSum and the security entry (index 4 of the data
// directory), which names the certificate table that Authenticode appends to
// the file. Read with plain byte reads, so that every platform agrees.
#pragma once

#include <cstdint>
#include <optional>

#include "base/file_io.h"

namespace torvane {

// Where a PE file keeps the pointer to its headers, and what sits there.
inline constexpr std::uint64_t kPePointerOffset = 0x3C;
inline constexpr std::uint16_t kPe32Magic = 0x10B;
inline constexpr std::uint16_t kPe32PlusMagic = 0x20B;
inline constexpr std::uint32_t kSecurityEntryIndex = 4;
inline constexpr std::uint64_t kSecurityEntrySize = 8;
inline constexpr std::uint64_t kChecksumSize = 4;
// Authenticode pads the file to a multiple of 8 bytes before the table.
inline constexpr std::uint64_t kMaxCertificatePadding = 7;

struct PeHeaders {
  // File offset of the optional header's CheckSum field (4 bytes).
  std::uint64_t checksum_offset = 0;
  // File offset of the security entry (8 bytes: the table's file offset,
  // then its length), or 0 when the data directory has no such entry.
  std::uint64_t security_entry_offset = 0;
  // The security entry's fields: for this entry the first is a file offset,
  // not a virtual address.
  std::uint32_t certificate_offset = 0;
  std::uint32_t certificate_length = 0;

  bool NamesCertificateTable() const {
    return security_entry_offset != 0 && certificate_offset != 0 && certificate_length != 0;
  }
};

// Reads the headers of the PE file `file`, looking no further than `limit`
// bytes from its start (at most its length). nullopt when the file is no
// PE file whose headers up to the CheckSum field lie within `limit`, or a
// read fails.
std::optional<PeHeaders> ReadPeHeaders(InputFile& file, std::uint64_t limit);

// Whether the `count` bytes at `offset` are all zero; false when they cannot
// be read. `count` is at most kMaxCertificatePadding.
bool BytesAreZero(InputFile& file, std::uint64_t offset, std::uint64_t count);

}  // namespace torvane
