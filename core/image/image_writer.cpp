/*
 * Builds packed tool files, on disk through PackToolFile or in memory through BuildPackedImage;
 * both take their header from BuildImageHeader. On disk, Pack first checks the name, the paths,
 * the tool and the payload size, and creates the temporary file only when all of these pass. It
 * then writes the tool part, the header and the payload in file order, and commits last. Every
 * failure comes back as a PackResult with an error and a message, exceptions derived from
 * std::exception included.
 */
#include "core/image/image_writer.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <system_error>

#include "base/file_io.h"
#include "base/text_encoding.h"
#include "core/image/byte_order.h"
#include "core/image/firmware_image.h"
#include "core/image/image_info.h"
#include "core/image/tool_part.h"
#include "core/wire/message_formats.h"
#include "core/wire/seven_bit.h"

namespace torvane {
namespace {

// 1 MiB, the size of the one buffer that Pack allocates and CopyBytes fills again and again.
constexpr std::size_t kCopyChunk = std::size_t{1} << 20;

PackResult Fail(PackError error, std::string message) {
  PackResult result;
  result.error = error;
  result.message = std::move(message);
  return result;
}

// Built by appending: GCC 12 warns falsely (-Wrestrict) on "'" + string.
std::string Quoted(const std::filesystem::path& path) {
  std::string text(1, '\'');
  text += PathToUtf8(path);
  text += '\'';
  return text;
}

// Asks the file system whether both paths lead to one file, so another spelling or a link is
// recognised too. An output that does not exist yet gives false or an error, and both count as
// different.
bool SameFile(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code error;
  return std::filesystem::equivalent(a, b, error) && !error;
}

// Copies exactly `length` bytes from `in` (at its current position); false
// when the file holds fewer or the write fails.
bool CopyBytes(InputFile& in, ReplacementFile& out, std::uint64_t length, std::uint8_t* buffer,
               bool& read_failed) {
  // A length of 0 copies nothing and succeeds, so an empty payload passes through here.
  while (length > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length, kCopyChunk));
    const auto got = in.Read(buffer, want);
    if (!got || *got != want) {
      // Tells the caller which side failed; a false return with this flag still unset means the
      // write did.
      read_failed = true;
      return false;
    }
    if (!out.Write(buffer, want)) return false;
    length -= want;
  }
  return true;
}

// Runs the whole packing job and may throw, for instance when a string or the tool's bytes cannot
// be allocated; PackToolFile turns that into a result.
PackResult Pack(const std::filesystem::path& tool, const std::filesystem::path& payload,
                const std::filesystem::path& out, std::u16string_view name) {
  switch (CheckPayloadName(name)) {
    case PackError::kNameEmpty:
      return Fail(PackError::kNameEmpty, "the payload name is empty");
    case PackError::kNameHasNul:
      return Fail(PackError::kNameHasNul, "the payload name contains a NUL character");
    case PackError::kNameTooLong:
      return Fail(PackError::kNameTooLong,
                  "the payload name is " + std::to_string(name.size()) +
                      " UTF-16 units long; at most " + std::to_string(kMaxNameCharacters) +
                      " fit into the header (" + std::to_string(kMaxStoredNameUnits) +
                      " with the terminating NUL)");
    default:
      break;
  }
  // Must come before the output is committed, since the rename would otherwise replace one of the
  // inputs.
  if (SameFile(out, tool))
    return Fail(PackError::kSameFile, "the output file is the tool file " + Quoted(tool));
  if (SameFile(out, payload)) {
    return Fail(PackError::kSameFile, "the output file is the payload file " + Quoted(payload));
  }

  InputFile tool_file;
  const auto file_length = tool_file.Open(tool) ? tool_file.Length() : std::nullopt;
  if (!file_length)
    return Fail(PackError::kReadFailed, "cannot read the tool file " + Quoted(tool));
  // A file of exactly IMAGE_HEADER_OFFSET bytes or fewer has no image behind the mark, so the
  // closer look is skipped.
  if (*file_length > IMAGE_HEADER_OFFSET) {
    FirmwareImageFile image;
    if (image.Open(tool).signed_layout) {
      return Fail(PackError::kPackedAndSigned,
                  "the tool file " + Quoted(tool) +
                      " is already packed and signed (a firmware image and a certificate table "
                      "behind 2 MiB); pack the tool as built, then sign the packed file");
    }
  }
  const ToolPart part = ReadToolPart(tool_file, *file_length);
  if (part.status == ToolPartStatus::kCannotRead)
    return Fail(PackError::kReadFailed, "cannot read the tool file " + Quoted(tool));
  // Only a table at the end of the file can be cut off; removing one from elsewhere would shift or
  // lose the bytes behind it.
  if (part.status == ToolPartStatus::kCertificateTableMisplaced) {
    return Fail(PackError::kSignatureMisplaced,
                "the tool file " + Quoted(tool) + " names a certificate table of " +
                    std::to_string(part.pe->certificate_length) + " bytes at offset " +
                    std::to_string(part.pe->certificate_offset) +
                    " that does not end at the end of the file; its signature cannot be removed");
  }
  // Judged by the length without the signature, so a signed tool above 2 MiB may still pass. A
  // tool of 2097151 bytes is accepted, one of 2097152 is refused.
  if (part.tool_length >= IMAGE_HEADER_OFFSET) {
    return Fail(PackError::kToolTooLarge,
                "the tool file " + Quoted(tool) + " is " + std::to_string(part.tool_length) +
                    " bytes" +
                    (part.removed_certificate_length != 0 ? " without its signature" : "") +
                    "; it must be smaller than " + std::to_string(IMAGE_HEADER_OFFSET) +
                    " bytes (2 MiB), where the image starts");
  }
  InputFile payload_file;
  const auto payloadLength = payload_file.Open(payload) ? payload_file.Length() : std::nullopt;
  if (!payloadLength)
    return Fail(PackError::kReadFailed, "cannot read the payload file " + Quoted(payload));
  // At the limit, 58720228 bytes gain 8388604 when packed and make 67108832, exactly
  // kMaxPackedLength. The check also makes the later cast of the length to 32 bits lossless.
  if (*payloadLength > kMaxPayloadLength) {
    // Payloads of 4 GiB and more are counted as they would be packed, too:
    // the message is about blocks either way.
    return Fail(PackError::kPayloadTooLarge,
                "the payload " + Quoted(payload) + " is " + std::to_string(*payloadLength) +
                    " bytes and packs into " +
                    std::to_string((PackedLength(*payloadLength) + BLOCK_SIZE - 1) / BLOCK_SIZE) +
                    " blocks; at most " + std::to_string(kMaxBlockCount) + " blocks (" +
                    std::to_string(kMaxPayloadLength) + " payload bytes) can be sent");
  }

  // Whatever goes wrong from here on, the temporary file goes away.
  ReplacementFile output;
  if (!output.Create(out)) {
    return Fail(PackError::kWriteFailed, "cannot create a temporary file next to " + Quoted(out));
  }
  const std::filesystem::path& temporary = output.temporary();

  std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[kCopyChunk]);
  if (!buffer) return Fail(PackError::kWriteFailed, "not enough memory");
  // Reports the temporary path, because that is the file being written until the commit.
  const auto write_failed = [&] {
    return Fail(PackError::kWriteFailed, "cannot write " + Quoted(temporary));
  };

  // The tool and the zero fill to the header, without a signature: it would
  // not hold for the packed file, whose first 2 MiB it covers.
  if (!output.Write(part.bytes.data(), part.bytes.size())) return write_failed();
  bool read_failed = false;
  const auto header = BuildImageHeader(static_cast<std::uint32_t>(*payloadLength), name);
  if (!output.Write(header.data(), header.size())) return write_failed();
  // The header already states the length measured above, so exactly that many bytes must follow. A
  // payload file that has shrunk since then ends the run with an error instead of a header that
  // disagrees with its payload.
  if (!CopyBytes(payload_file, output, *payloadLength, buffer.get(), read_failed)) {
    return read_failed ? Fail(PackError::kReadFailed,
                              "the payload file " + Quoted(payload) + " changed while reading it")
                       : write_failed();
  }
  // Has to succeed before the commit, so that a failure here leaves an existing output as it was.
  if (!output.Finish()) return write_failed();

  // The packed tool should run like the tool it came from.
  std::error_code ignored;
  // Set on the temporary file before the rename, so the output appears with its permissions in
  // place. Failing to read or set them does not fail the packing.
  const auto permissions = std::filesystem::status(tool, ignored).permissions();
  if (!ignored) std::filesystem::permissions(temporary, permissions, ignored);

  if (!output.Commit()) {
    return Fail(PackError::kWriteFailed, "cannot replace " + Quoted(out) + " with the packed file");
  }
  PackResult result;
  // The result's error is still kNone here, so the notice accompanies a success.
  if (part.removed_certificate_length != 0) {
    result.notice = "removed the signature of " + Quoted(tool) + " (a certificate table of " +
                    std::to_string(part.removed_certificate_length) +
                    " bytes): it would not hold for the packed file; sign " + Quoted(out) +
                    " instead";
  }
  return result;
}

}  // namespace

// The order decides which error is reported: a name that is too long and also contains a NUL gives
// kNameHasNul.
PackError CheckPayloadName(std::u16string_view name) {
  if (name.empty()) return PackError::kNameEmpty;
  if (name.find(u'\0') != std::u16string_view::npos) return PackError::kNameHasNul;
  if (name.size() > kMaxNameCharacters) return PackError::kNameTooLong;
  return PackError::kNone;
}

std::array<std::uint8_t, IMAGE_HEADER_SIZE> BuildImageHeader(std::uint32_t payloadLength,
                                                             std::u16string_view name,
                                                             std::uint32_t reservedWord) {
  std::array<std::uint8_t, IMAGE_HEADER_SIZE> header{};
  // A name that skipped CheckPayloadName is cut to 249 units, so the writes below stay inside the
  // array. The longest name ends at 12 + 2 * 249 = 510, which leaves the last two bytes for the
  // NUL.
  const std::size_t units = std::min(name.size(), kMaxNameCharacters);
  PutLe32(&header[kHeaderPayloadLength], payloadLength);
  PutLe32(&header[kHeaderReservedWord], reservedWord);
  // Counts the NUL as well: the name \"fw\" is stored with length 3.
  PutLe32(&header[kHeaderNameLength], static_cast<std::uint32_t>(units + 1));
  for (std::size_t i = 0; i < units; ++i) {
    // Low byte first, whatever the byte order of the machine: the unit 0x0416 becomes 0x16, 0x04.
    header[kHeaderName + 2 * i] = static_cast<std::uint8_t>(name[i]);
    header[kHeaderName + 2 * i + 1] = static_cast<std::uint8_t>(name[i] >> 8);
  }
  return header;  // the NUL and the fill are already zero
}

std::vector<std::uint8_t> BuildPackedImage(std::span<const std::uint8_t> tool,
                                           std::u16string_view name,
                                           std::span<const std::uint8_t> payload,
                                           std::uint32_t reservedWord) {
  std::vector<std::uint8_t> file(IMAGE_PAYLOAD_OFFSET + payload.size(), 0);
  // The limit keeps a longer tool from running into the header; a shorter one leaves the zero fill
  // between them.
  std::copy_n(tool.begin(), std::min<std::size_t>(tool.size(), IMAGE_HEADER_OFFSET), file.begin());
  const auto header =
      BuildImageHeader(static_cast<std::uint32_t>(payload.size()), name, reservedWord);
  std::copy(header.begin(), header.end(), file.begin() + IMAGE_HEADER_OFFSET);
  std::copy(payload.begin(), payload.end(), file.begin() + IMAGE_PAYLOAD_OFFSET);
  return file;
}

std::u16string DefaultPayloadName(const std::filesystem::path& payload) {
  return WideToUtf16(FileNameForDisplay(payload));
}

PackResult PackToolFile(const std::filesystem::path& tool, const std::filesystem::path& payload,
                        const std::filesystem::path& out, std::u16string_view name) {
  // std::bad_alloc derives from std::exception, so its handler has to stand first to give its own
  // message. By the time either runs, unwinding has destroyed the locals of Pack, the output
  // object among them.
  try {
    return Pack(tool, payload, out, name);
  } catch (const std::bad_alloc&) {
    return Fail(PackError::kWriteFailed, "not enough memory");
  } catch (const std::exception& e) {
    return Fail(PackError::kWriteFailed, e.what());
  }
}

// Converts first, so the name is checked and counted in UTF-16 units even where wchar_t is wider.
PackResult PackToolFile(const std::filesystem::path& tool, const std::filesystem::path& payload,
                        const std::filesystem::path& out, std::wstring_view name) {
  return PackToolFile(tool, payload, out, WideToUtf16(name));
}

}  // namespace torvane
