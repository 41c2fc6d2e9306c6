// The container reader on arbitrary files: the check and the packing that
// the transfer's loading uses, and the inspection that the packaging tool
// and the terminal front end show.
//
// Input: byte 0 picks where the rest goes in the file:
//   0  behind 2 MiB of zeros, where the header starts (sparse, so cheap)
//   1  the same, with payloadLength made to match the file, so that the
//      payload is packed
//   2  a little before the header, so the file ends around its start
//   3  the rest is the whole file
//   4  a signed tool: PE headers written at the start of the file and a tail
//      behind 2 MiB (the image header, the payload, padding and a
//      certificate table), laid out by the 14 bytes after the mode byte:
//        1   flags: bit 0 PE32+ (else PE32); bit 1 the security entry names
//            the file's last T bytes, as signing does (else it is taken from
//            the input); bit 2 payloadLength set so that P bytes of padding
//            lie between payload and table; bit 3 the padding made zero;
//            bit 4 only 4 data directory entries; bit 5 the PE headers at
//            the offset below (else at 0x80)
//        8   the security entry as given (offset, length)
//        1   P, padding bytes (0 to 15)
//        2   T, the table's length
//        2   where the PE headers start, in units of 32 bytes from 0x40
//      and the rest is the tail.
// Whenever the reader packs a payload, it must unpack to exactly the bytes
// behind the header, and it reads a file as signed exactly when its PE
// headers name a table that runs to the end of the file, at most 7 zero
// bytes behind the payload that the header gives.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/image/firmware_image.h"
#include "core/image/image_info.h"
#include "core/image/image_layout.h"
#include "core/wire/seven_bit.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

const std::filesystem::path& ScratchFile() {
  static const std::filesystem::path path =
      std::filesystem::temp_directory_path() /
      ("torvane-fuzz-image-" + std::to_string(getpid()) + ".exe");
  return path;
}

struct Piece {
  std::uint64_t offset = 0;
  std::vector<std::uint8_t> bytes;
};

// Writes the file: `tail` at `offset`, zeros before it (sparse), and the
// `pieces` over them.
bool WriteFile(const std::vector<std::uint8_t>& tail, std::uint64_t offset,
               const std::vector<Piece>& pieces = {}) {
  const int fd = ::open(ScratchFile().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  bool ok = ::ftruncate(fd, static_cast<off_t>(offset)) == 0;
  ok = ok && ::pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(offset)) ==
                 static_cast<ssize_t>(tail.size());
  for (const Piece& piece : pieces) {
    ok = ok &&
         ::pwrite(fd, piece.bytes.data(), piece.bytes.size(), static_cast<off_t>(piece.offset)) ==
             static_cast<ssize_t>(piece.bytes.size());
  }
  ::close(fd);
  return ok;
}

std::uint32_t Le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

void PutLe32(std::uint8_t* p, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Mode 4's file, and whether the reader must take it for a signed one.
struct SignedTool {
  std::vector<Piece> pieces;       // the DOS header and the PE headers
  std::vector<std::uint8_t> tail;  // from IMAGE_HEADER_OFFSET
  bool reads_as_signed = false;
};

// The PE headers as a linker writes them (the layout of the unit tests'
// image_test_files.h): the signature, the file header with the optional
// header's length, the optional header with 16 data directory entries.
SignedTool MakeSignedTool(const std::uint8_t* data, std::size_t size) {
  using namespace torvane;
  constexpr std::size_t kLayout = 14;
  SignedTool tool;
  if (size < kLayout) return tool;
  const std::uint8_t flags = data[0];
  const bool plus = (flags & 1) != 0;
  std::uint32_t entry_offset = Le32(data + 1);
  std::uint32_t entry_length = Le32(data + 5);
  const std::uint64_t padding = data[9] % 16;
  const std::uint64_t table_length = std::uint64_t{data[10]} | std::uint64_t{data[11]} << 8;
  const std::uint64_t pe =
      (flags & 32) != 0 ? 0x40 + 32 * (std::uint64_t{data[12]} | std::uint64_t{data[13]} << 8)
                        : 0x80;
  tool.tail.assign(data + kLayout, data + size);
  const std::uint64_t file_length = IMAGE_HEADER_OFFSET + tool.tail.size();

  Piece dos{0, std::vector<std::uint8_t>(0x40, 0)};
  dos.bytes[0] = 'M';
  dos.bytes[1] = 'Z';
  PutLe32(&dos.bytes[0x3C], static_cast<std::uint32_t>(pe));
  tool.pieces.push_back(dos);

  // The headers up to the end of the security entry; what would lie at or
  // past 2 MiB is left to the tail.
  const std::uint64_t entry = 24 + (plus ? 112 : 96) + 4 * 8;
  if (pe >= IMAGE_HEADER_OFFSET) return tool;
  Piece headers{pe, std::vector<std::uint8_t>(entry + 8, 0)};
  std::vector<std::uint8_t>& h = headers.bytes;
  h[0] = 'P';
  h[1] = 'E';
  h[20] = plus ? 0xF0 : 0xE0;
  h[24] = 0x0B;
  h[25] = plus ? 0x02 : 0x01;
  PutLe32(&h[24 + (plus ? 108 : 92)], (flags & 16) != 0 ? 4 : 16);
  if ((flags & 2) != 0 && table_length <= tool.tail.size()) {
    entry_offset = static_cast<std::uint32_t>(file_length - table_length);
    entry_length = static_cast<std::uint32_t>(table_length);
  }
  PutLe32(&h[entry], entry_offset);
  PutLe32(&h[entry + 4], entry_length);
  h.resize(static_cast<std::size_t>(std::min<std::uint64_t>(h.size(), IMAGE_HEADER_OFFSET - pe)));
  tool.pieces.push_back(headers);
  const std::uint64_t table_start = entry_offset;
  if ((flags & 4) != 0 && tool.tail.size() >= IMAGE_HEADER_SIZE + padding &&
      table_start >= IMAGE_PAYLOAD_OFFSET + padding && table_start <= file_length) {
    PutLe32(tool.tail.data() + kHeaderPayloadLength,
            static_cast<std::uint32_t>(table_start - padding - IMAGE_PAYLOAD_OFFSET));
  }
  if ((flags & 8) != 0 && table_start <= file_length) {
    for (std::uint64_t at = table_start >= padding ? table_start - padding : 0; at < table_start;
         ++at)
      if (at >= IMAGE_HEADER_OFFSET)
        tool.tail[static_cast<std::size_t>(at - IMAGE_HEADER_OFFSET)] = 0;
  }

  // Signed exactly when: the payload does not run to the end of the file,
  // the headers lie whole before 2 MiB and have the entry, and the table it
  // names runs to the end of the file from at most 7 zero bytes behind the
  // payload.
  if (tool.tail.size() < IMAGE_HEADER_SIZE) return tool;
  const std::uint64_t payload_end = IMAGE_PAYLOAD_OFFSET + Le32(tool.tail.data());
  if (payload_end == file_length) return tool;
  if (pe + entry + 8 > IMAGE_HEADER_OFFSET || (flags & 16) != 0) return tool;
  if (entry_offset == 0 || entry_length == 0) return tool;
  if (std::uint64_t{entry_offset} + entry_length != file_length || entry_offset < payload_end)
    return tool;
  if (entry_offset - payload_end > 7) return tool;
  for (std::uint64_t at = payload_end; at < entry_offset; ++at)
    if (tool.tail[static_cast<std::size_t>(at - IMAGE_HEADER_OFFSET)] != 0) return tool;
  tool.reads_as_signed = true;
  return tool;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace torvane;
  if (size == 0) return 0;
  const int mode = data[0] % 5;
  std::vector<std::uint8_t> rest(data + 1, data + size);
  std::uint64_t offset = IMAGE_HEADER_OFFSET;
  SignedTool signed_tool;
  if (mode == 4) {
    signed_tool = MakeSignedTool(data + 1, size - 1);
    rest = signed_tool.tail;
  } else if (mode == 1 && rest.size() >= IMAGE_HEADER_SIZE) {
    const auto n = static_cast<std::uint32_t>(rest.size() - IMAGE_HEADER_SIZE);
    for (std::size_t i = 0; i < 4; ++i)
      rest[kHeaderPayloadLength + i] = static_cast<std::uint8_t>(n >> (8 * i));
  } else if (mode == 2) {
    offset = IMAGE_HEADER_OFFSET - 16;
  } else if (mode == 3) {
    offset = 0;
  }
  if (!WriteFile(rest, offset, signed_tool.pieces)) return 0;

  FirmwareImageFile file;
  const ImageInfo checked = file.Open(ScratchFile());
  PackedImage packed;
  std::uint64_t packed_length = 0;
  if (checked.Sendable() && checked.payloadLength != 0) {
    packed = file.Pack();
    Check(packed.status == PackStatus::kPacked);
    packed_length = packed.length;
  }
  Check((packed_length != 0) == (packed.bytes != nullptr));

  const ImageInfo info = InspectImage(ScratchFile());
  Check(!FormatImageInfo(info).empty());
  // The loading and the inspection judge a file alike.
  Check(info.verdict == checked.verdict && info.payloadLength == checked.payloadLength &&
        info.name == checked.name && info.signed_layout == checked.signed_layout);
  if (mode == 4) Check(info.signed_layout == signed_tool.reads_as_signed);
  if (info.signed_layout) {
    Check(info.certificate_offset + info.certificate_length == offset + rest.size());
    Check(info.padding_length <= 7 && info.certificate_offset == IMAGE_PAYLOAD_OFFSET +
                                                                     info.payloadLength +
                                                                     info.padding_length);
  }

  if (packed_length != 0) {
    const std::uint64_t file_length = offset + rest.size();
    const std::uint64_t n =
        info.signed_layout ? info.payloadLength : file_length - IMAGE_PAYLOAD_OFFSET;
    Check(packed_length == PackedLength(n));
    const auto payload = Unpack7Bit({packed.bytes.get(), static_cast<std::size_t>(packed_length)});
    Check(payload.has_value() && payload->size() == n);
    const std::uint64_t payload_at = IMAGE_PAYLOAD_OFFSET - offset;
    Check(std::equal(payload->begin(), payload->end(),
                     rest.begin() + static_cast<std::ptrdiff_t>(payload_at)));
  }
  return 0;
}
