/*
 * Turns the findings about an image file into lines of text. InspectImage leaves the checks to
 * FirmwareImageFile and hands back its ImageInfo; FormatImageInfo reads nothing but that struct.
 * The verdict picks the first line and decides whether details follow at all, so the two verdicts
 * without header fields return early.
 */
#include "core/image/image_info.h"

#include <cstdio>

#include "core/image/firmware_image.h"
#include "core/image/image_layout.h"
#include "core/wire/message_formats.h"
#include "core/wire/seven_bit.h"

namespace torvane {
namespace {

std::wstring Num(std::uint64_t n) { return std::to_wstring(n); }

std::wstring Hex32(std::uint32_t n) {
  wchar_t text[16];
  // The text needs 11 characters, \"0x\", 8 digits and the NUL, so 16 leave room.
  std::swprintf(text, 16, L"0x%08X", static_cast<unsigned>(n));
  return text;
}

}  // namespace

ImageInfo InspectImage(const std::filesystem::path& path) {
  FirmwareImageFile file;
  return file.Open(path);
}

std::vector<std::wstring> FormatImageInfo(const ImageInfo& info) {
  std::vector<std::wstring> lines;
  const std::wstring& file = info.file_name;
  // There is no default case, so a new verdict needs its own case here; without one the lines
  // would start at the name, with no first line about the file.
  switch (info.verdict) {
    case ImageVerdict::kWellFormed:
      lines.push_back(file + L": well-formed firmware image");
      break;
    case ImageVerdict::kCannotRead:
      lines.push_back(file + L": cannot be read");
      return lines;
    case ImageVerdict::kNoImage:
      lines.push_back(file + L": no firmware image: the file is " + Num(info.file_length) +
                      L" bytes, an image starts behind " + Num(IMAGE_HEADER_OFFSET));
      return lines;
    case ImageVerdict::kHeaderCut:
      lines.push_back(file + L": not well-formed: the file (" + Num(info.file_length) +
                      L" bytes) ends inside the image header, the payload would start at " +
                      Num(IMAGE_PAYLOAD_OFFSET));
      break;
    // The subtraction relies on the file reaching IMAGE_PAYLOAD_OFFSET; shorter files have the
    // verdicts kNoImage and kHeaderCut.
    case ImageVerdict::kLengthMismatch:
      lines.push_back(file + L": not well-formed: the header gives a payload of " +
                      Num(info.payloadLength) + L" bytes, the file holds " +
                      Num(info.file_length - IMAGE_PAYLOAD_OFFSET) + L" bytes behind the header");
      break;
    case ImageVerdict::kTooManyBlocks:
      lines.push_back(file + L": not well-formed: the payload needs " + Num(info.blockCount) +
                      L" blocks, at most " + Num(kMaxBlockCount) + L" can be sent");
      break;
    case ImageVerdict::kNameTooLong:
      lines.push_back(file + L": not well-formed: the stored name is " + Num(info.nameLength) +
                      L" units long, the header holds " + Num(kMaxStoredNameUnits) +
                      L" (the rest runs into the payload)");
      break;
    case ImageVerdict::kNameUnterminated:
      lines.push_back(file +
                      L": not well-formed: the stored name has no terminating NUL within its " +
                      Num(info.nameLength) + L" units");
      break;
  }
  lines.push_back(L"  name: " + info.name);
  lines.push_back(L"  payload: " + Num(info.payloadLength) + L" bytes at offset " +
                  Num(IMAGE_PAYLOAD_OFFSET));
  // Three outcomes print a line: a table that fits the signed layout, a table that is named but
  // lies elsewhere, and no table. A cut header prints none of them, as such a file has no payload
  // for a table to follow.
  if (info.signed_layout) {
    lines.push_back(L"  certificate table: " + Num(info.certificate_length) + L" bytes at offset " +
                    Num(info.certificate_offset) + L", behind " + Num(info.padding_length) +
                    L" bytes of padding (a signed tool; the signature is not checked here)");
  } else if (info.certificate_length != 0) {
    lines.push_back(L"  certificate table: the PE headers name " + Num(info.certificate_length) +
                    L" bytes at offset " + Num(info.certificate_offset) +
                    L", which do not follow the payload up to the end of the file");
  } else if (info.verdict != ImageVerdict::kHeaderCut) {
    lines.push_back(L"  certificate table: none behind the payload");
  }
  // Too many blocks is included because the packed size explains that verdict.
  if (info.Sendable() || info.verdict == ImageVerdict::kTooManyBlocks) {
    lines.push_back(L"  packed: " + Num(info.packed_length) + L" bytes in " + Num(info.blockCount) +
                    L" blocks of " + Num(BLOCK_SIZE));
  }
  lines.push_back(L"  reserved word: " + Hex32(info.reservedWord));
  // Leaves just the two name verdicts, which Sendable() accepts although the first line calls the
  // file not well-formed.
  if (info.verdict != ImageVerdict::kWellFormed && info.Sendable()) {
    lines.push_back(L"  the tool would still send this image");
  }
  return lines;
}

}  // namespace torvane
