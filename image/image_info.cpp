/*
 * Examines a firmware image without sending it and describes the result as lines of text.
 * InspectImage reads the file's length and stored header, derives the packed size and block count,
 * and settles on a single verdict in an ImageInfo. FormatImageInfo works from that struct alone,
 * without touching the file again: a headline for the verdict first, then the details that still
 * mean something under it.
 */
#include "image/image_info.h"

#include <cstdio>

#include "image/file_io.h"
#include "image/image_header.h"
#include "image/image_layout.h"
#include "image/seven_bit.h"
#include "image/text_encoding.h"
#include "protocol/message_formats.h"

namespace torvane {
namespace {

std::wstring Num(std::uint64_t n) { return std::to_wstring(n); }

// Pads to eight digits, so 26 gives 0x0000001A; ten characters and the NUL fit the buffer.
std::wstring Hex32(std::uint32_t n) {
  wchar_t text[16];
  std::swprintf(text, 16, L"0x%08X", static_cast<unsigned>(n));
  return text;
}

}  // namespace

ImageInfo InspectImage(const std::filesystem::path& path) {
  ImageInfo info;
  info.fileName = FileNameForDisplay(path);
  InputFile file;
  const auto length = file.Open(path) ? file.Length() : std::nullopt;
  if (!length) return info;  // CannotRead
  info.fileLength = *length;
  // A file that ends exactly at the offset holds no byte of a header, so equality counts as no
  // image too.
  if (*length <= IMAGE_HEADER_OFFSET) {
    info.verdict = ImageVerdict::NoImage;
    return info;
  }
  const auto header = ReadStoredHeader(file, *length);
  if (!header) return info;
  info.payloadLength = header->payloadLength;
  info.reservedWord = header->reservedWord;
  info.nameLength = header->nameLength;
  info.name = header->name;
  // Derived from the length the header states, before that is checked against the file, so every
  // verdict below can quote these figures.
  info.packedLength = PackedLength(header->payloadLength);
  info.blockCount = BlockCount(info.packedLength);

  // The first failing test decides the verdict, so the order matters. This one must come before
  // the subtraction below: the lengths are unsigned, and a file one byte short of the payload
  // offset would wrap round to a huge count.
  if (*length < IMAGE_PAYLOAD_OFFSET) {
    info.verdict = ImageVerdict::HeaderCut;
  } else if (*length - IMAGE_PAYLOAD_OFFSET != header->payloadLength) {
    info.verdict = ImageVerdict::LengthMismatch;
  } else if (info.packedLength > MAX_PACKED_LENGTH) {
    info.verdict = ImageVerdict::TooManyBlocks;
  } else if (header->nameLength > MAX_STORED_NAME_UNITS) {
    info.verdict = ImageVerdict::NameTooLong;
  } else if (!header->nameTerminated) {
    info.verdict = ImageVerdict::NameUnterminated;
  } else {
    info.verdict = ImageVerdict::WellFormed;
  }
  return info;
}

std::vector<std::wstring> FormatImageInfo(const ImageInfo& info) {
  std::vector<std::wstring> lines;
  const std::wstring& file = info.fileName;
  switch (info.verdict) {
    case ImageVerdict::WellFormed:
      lines.push_back(file + L": well-formed firmware image");
      break;
    case ImageVerdict::CannotRead:
      lines.push_back(file + L": cannot be read");
      // No header was read, so the name and payload lines further down would have nothing to show.
      return lines;
    case ImageVerdict::NoImage:
      lines.push_back(file + L": no firmware image: the file is " + Num(info.fileLength) +
                      L" bytes, an image starts behind " + Num(IMAGE_HEADER_OFFSET));
      return lines;
    case ImageVerdict::HeaderCut:
      lines.push_back(file + L": not well-formed: the file (" + Num(info.fileLength) +
                      L" bytes) ends inside the image header, the payload would start at " +
                      Num(IMAGE_PAYLOAD_OFFSET));
      break;
    case ImageVerdict::LengthMismatch:
      lines.push_back(file + L": not well-formed: the header gives a payload of " + Num(info.payloadLength) +
                      L" bytes, the file holds " + Num(info.fileLength - IMAGE_PAYLOAD_OFFSET) +
                      L" bytes behind the header");
      break;
    case ImageVerdict::TooManyBlocks:
      lines.push_back(file + L": not well-formed: the payload needs " + Num(info.blockCount) +
                      L" blocks, at most " + Num(MAX_BLOCK_COUNT) + L" can be sent");
      break;
    case ImageVerdict::NameTooLong:
      lines.push_back(file + L": not well-formed: the stored name is " + Num(info.nameLength) +
                      L" units long, the header holds " + Num(MAX_STORED_NAME_UNITS) +
                      L" (the rest runs into the payload)");
      break;
    case ImageVerdict::NameUnterminated:
      lines.push_back(file + L": not well-formed: the stored name has no terminating NUL within its " +
                      Num(info.nameLength) + L" units");
      break;
  }
  lines.push_back(L"  name: " + info.name);
  lines.push_back(L"  payload: " + Num(info.payloadLength) + L" bytes at offset " + Num(IMAGE_PAYLOAD_OFFSET));
  if (info.Sendable() || info.verdict == ImageVerdict::TooManyBlocks) {
    lines.push_back(L"  packed: " + Num(info.packedLength) + L" bytes in " + Num(info.blockCount) +
                    L" blocks of " + Num(BLOCK_SIZE));
  }
  lines.push_back(L"  reserved word: " + Hex32(info.reservedWord));
  // The loader tests neither the stored name's length nor its terminator, so an image can fail
  // here over its name and still be sent.
  if (info.verdict != ImageVerdict::WellFormed && info.Sendable()) {
    lines.push_back(L"  the tool would still send this image");
  }
  return lines;
}

}  // namespace torvane
