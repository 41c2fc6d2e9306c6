#include "image/firmware_image.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "image/file_io.h"
#include "image/image_header.h"
#include "image/image_layout.h"
#include "image/seven_bit.h"
#include "image/text_encoding.h"
#include "protocol/message_formats.h"
#include "protocol/status_lines.h"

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

std::uint64_t Load(const std::filesystem::path& path, UpgradeReporter& reporter,
                   std::unique_ptr<std::uint8_t[]>& packed) {
  const std::wstring fileName = FileNameForDisplay(path);
  InputFile file;
  if (!file.Open(path)) {
    reporter.PostStatus(status::CannotReadFile(fileName));
    return 0;
  }
  const auto length = file.Length();
  if (!length) {
    reporter.PostStatus(status::CannotReadFile(fileName));
    return 0;
  }
  if (*length <= IMAGE_HEADER_OFFSET) {
    reporter.PostStatus(status::CheckFile(fileName));
    return 0;
  }

  const auto header = ReadStoredHeader(file, *length);
  if (!header) {
    reporter.PostStatus(status::CannotReadFile(fileName));
    return 0;
  }
  reporter.PostStatus(header->name);

  // Signed, so that a file ending inside the header never matches.
  const auto behindHeader = static_cast<std::int64_t>(*length) - static_cast<std::int64_t>(IMAGE_PAYLOAD_OFFSET);
  if (behindHeader != static_cast<std::int64_t>(header->payloadLength)) {
    reporter.PostStatus(status::kLengthMismatch);
    return 0;
  }

  const std::uint64_t n = header->payloadLength;
  const std::uint64_t packedLength = PackedLength(n);
  if (packedLength > MAX_PACKED_LENGTH) {
    reporter.PostStatus(status::FirmwareTooLarge(BlockCount(packedLength)));
    return 0;
  }
  reporter.PostStatus(status::LoadingBytes(header->payloadLength));
  if (n == 0) return 0;  // nothing to pack and nothing to send

  std::unique_ptr<std::uint8_t[]> output(new (std::nothrow) std::uint8_t[PackedCapacity(n)]);
  const std::size_t chunkSize = static_cast<std::size_t>(std::min<std::uint64_t>(n, IMAGE_READ_CHUNK));
  std::unique_ptr<std::uint8_t[]> chunk(new (std::nothrow) std::uint8_t[chunkSize]);
  if (!output || !chunk) {
    reporter.PostStatus(status::kNoMemory);
    return 0;
  }
  PrepareLargeBuffer(output.get(), PackedCapacity(n));

  if (!file.Seek(IMAGE_PAYLOAD_OFFSET)) {
    reporter.PostStatus(status::CannotReadFile(fileName));
    return 0;
  }
  SevenBitPacker packer(output.get());
  std::uint64_t left = n;
  while (left > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunkSize));
    const auto got = file.Read(chunk.get(), want);
    // A short read means the file shrank under us: what was checked above no
    // longer holds, so nothing is sent.
    if (!got || *got != want) {
      reporter.PostStatus(status::CannotReadFile(fileName));
      return 0;
    }
    packer.Feed(chunk.get(), want);
    left -= want;
  }
  file.Close();
  packed = std::move(output);
  return packer.PackedSoFar();
}

}  // namespace

std::uint64_t LoadFirmwareImage(const std::filesystem::path& path, UpgradeReporter& reporter,
                                std::unique_ptr<std::uint8_t[]>& packed) {
  // Strings and the reporter may allocate; a failure there ends the load
  // like any other, without an exception reaching the worker's loop.
  try {
    return Load(path, reporter, packed);
  } catch (const std::bad_alloc&) {
    try {
      reporter.PostStatus(status::kNoMemory);
    } catch (...) {
    }
  } catch (...) {
    try {
      reporter.PostStatus(status::CannotReadFile(FileNameForDisplay(path)));
    } catch (...) {
    }
  }
  return 0;
}

}  // namespace torvane
