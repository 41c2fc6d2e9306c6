#include "core/image/firmware_image.h"

#include <algorithm>
#include <cstdint>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "base/file_io.h"
#include "base/text_encoding.h"
#include "core/image/image_header.h"
#include "core/image/image_layout.h"
#include "core/image/pe_headers.h"
#include "core/wire/message_formats.h"
#include "core/wire/seven_bit.h"

namespace torvane {
namespace {

// The packed buffer of a large image is written once, front to back, right
// after it is allocated: one page fault per 4 KiB would cost more than the
// reading and the packing together (the largest image: 16,384 faults, about
// 230 ms here). Huge pages, faulted in up front, make that a few hundred
// faults. Only advice: where the system declines, nothing changes.
void PrepareLargeBuffer(std::uint8_t* buffer, std::uint64_t size) {
#if defined(__linux__)
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  if (size < 2 * kHuge) return;
  const auto begin = (reinterpret_cast<std::uintptr_t>(buffer) + 4095) & ~std::uintptr_t{4095};
  const auto end = (reinterpret_cast<std::uintptr_t>(buffer) + size) & ~std::uintptr_t{4095};
  if (end <= begin) return;
  void* const start = reinterpret_cast<void*>(begin);
  madvise(start, end - begin, MADV_HUGEPAGE);
#if defined(MADV_POPULATE_WRITE)
  madvise(start, end - begin, MADV_POPULATE_WRITE);
#endif
#else
  (void)buffer;
  (void)size;
#endif
}

// A signed tool: Authenticode pads the file to a multiple of 8 bytes and
// appends the certificate table, so the payload no longer runs to the end of
// the file. Accepted only when the PE headers of the tool part name a table
// that runs exactly to the end of the file and starts at most
// kMaxCertificatePadding zero bytes behind the payload the header gives.
void FindSignedLayout(InputFile& file, std::uint64_t file_length, ImageInfo& info) {
  const auto pe = ReadPeHeaders(file, IMAGE_HEADER_OFFSET);
  if (!pe || !pe->NamesCertificateTable()) return;
  info.certificate_offset = pe->certificate_offset;
  info.certificate_length = pe->certificate_length;
  const std::uint64_t payload_end = IMAGE_PAYLOAD_OFFSET + info.payloadLength;
  const std::uint64_t table_end = info.certificate_offset + info.certificate_length;
  if (table_end != file_length || info.certificate_offset < payload_end) return;
  const std::uint64_t padding = info.certificate_offset - payload_end;
  if (padding > kMaxCertificatePadding || !BytesAreZero(file, payload_end, padding)) return;
  info.signed_layout = true;
  info.padding_length = padding;
}

}  // namespace

ImageInfo FirmwareImageFile::Open(const std::filesystem::path& path) {
  ImageInfo info;
  payloadLength_ = 0;
  info.file_name = FileNameForDisplay(path);
  const auto length = file_.Open(path) ? file_.Length() : std::nullopt;
  if (!length) return info;  // kCannotRead
  info.file_length = *length;
  if (*length <= IMAGE_HEADER_OFFSET) {
    info.verdict = ImageVerdict::kNoImage;
    return info;
  }
  const auto header = ReadStoredHeader(file_, *length);
  if (!header) return info;
  info.payloadLength = header->payloadLength;
  info.reservedWord = header->reservedWord;
  info.nameLength = header->nameLength;
  info.name = header->name;
  info.packed_length = PackedLength(header->payloadLength);
  info.blockCount = BlockCount(info.packed_length);

  const bool header_whole = *length >= IMAGE_PAYLOAD_OFFSET;
  if (header_whole && *length - IMAGE_PAYLOAD_OFFSET != header->payloadLength) {
    FindSignedLayout(file_, *length, info);
  }
  if (!header_whole) {
    info.verdict = ImageVerdict::kHeaderCut;
  } else if (*length - IMAGE_PAYLOAD_OFFSET != header->payloadLength && !info.signed_layout) {
    info.verdict = ImageVerdict::kLengthMismatch;
  } else if (info.packed_length > kMaxPackedLength) {
    info.verdict = ImageVerdict::kTooManyBlocks;
  } else if (header->nameLength > kMaxStoredNameUnits) {
    info.verdict = ImageVerdict::kNameTooLong;
  } else if (!header->name_terminated) {
    info.verdict = ImageVerdict::kNameUnterminated;
  } else {
    info.verdict = ImageVerdict::kWellFormed;
  }
  if (info.Sendable()) payloadLength_ = header->payloadLength;
  return info;
}

PackedImage FirmwareImageFile::Pack() {
  PackedImage result;
  const std::uint64_t n = payloadLength_;
  if (n == 0) return result;  // nothing that passed the checks: nothing to read
  // The block-count check bounds the payload far below 4 GiB: the capacity
  // fits a 32-bit size (the page's WebAssembly) too.
  std::unique_ptr<std::uint8_t[]> output(
      new (std::nothrow) std::uint8_t[static_cast<std::size_t>(PackedCapacity(n))]);
  const std::size_t chunk_size =
      static_cast<std::size_t>(std::min<std::uint64_t>(n, kImageReadChunk));
  std::unique_ptr<std::uint8_t[]> chunk(new (std::nothrow) std::uint8_t[chunk_size]);
  if (!output || !chunk) {
    result.status = PackStatus::kNoMemory;
    return result;
  }
  PrepareLargeBuffer(output.get(), PackedCapacity(n));

  if (!file_.Seek(IMAGE_PAYLOAD_OFFSET)) return result;  // kCannotRead
  SevenBitPacker packer(output.get());
  std::uint64_t left = n;
  while (left > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk_size));
    const auto got = file_.Read(chunk.get(), want);
    // A short read means the file shrank under us: what was checked no
    // longer holds, so nothing is sent.
    if (!got || *got != want) return result;  // kCannotRead
    packer.Feed(chunk.get(), want);
    left -= want;
  }
  file_.Close();
  result.status = PackStatus::kPacked;
  result.bytes = std::move(output);
  result.length = packer.PackedSoFar();
  return result;
}

}  // namespace torvane
