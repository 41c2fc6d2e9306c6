#include "core/upgrade/firmware_loading.h"

#include <exception>
#include <new>

#include "base/text_encoding.h"
#include "core/image/firmware_image.h"
#include "core/image/image_info.h"
#include "core/upgrade/status_lines.h"

namespace torvane {
namespace {

PackedFirmware Load(const std::filesystem::path& path, UpgradeReporter& reporter) {
  FirmwareImageFile file;
  const ImageInfo info = file.Open(path);
  switch (info.verdict) {
    case ImageVerdict::kCannotRead:
      reporter.seen().image = ImageProblem::kCannotRead;
      reporter.PostStatus(status::CannotReadFile(info.file_name));
      return {};
    case ImageVerdict::kNoImage:
      reporter.seen().image = ImageProblem::kNoImage;
      reporter.PostStatus(status::CheckFile(info.file_name));
      return {};
    default:
      break;
  }
  // The stored name is shown as soon as the header is read, whatever follows.
  reporter.PostStatus(info.name);
  switch (info.verdict) {
    case ImageVerdict::kHeaderCut:
    case ImageVerdict::kLengthMismatch:
      reporter.seen().image = ImageProblem::kLengthMismatch;
      reporter.PostStatus(status::kLengthMismatch);
      return {};
    case ImageVerdict::kTooManyBlocks:
      reporter.seen().image = ImageProblem::kTooLarge;
      reporter.PostStatus(status::FirmwareTooLarge(info.blockCount));
      return {};
    default:
      break;
  }
  // The tool sends what it can show, a questionable name included.
  reporter.PostStatus(status::LoadingBytes(info.payloadLength));
  if (info.payloadLength == 0) {  // nothing to pack and nothing to send
    reporter.seen().image = ImageProblem::kEmpty;
    return {};
  }

  PackedImage packed = file.Pack();
  switch (packed.status) {
    case PackStatus::kPacked:
      return {std::move(packed.bytes), packed.length};
    case PackStatus::kNoMemory:
      reporter.seen().image = ImageProblem::kNoMemory;
      reporter.PostStatus(status::kNoMemory);
      return {};
    case PackStatus::kCannotRead:
      break;
  }
  reporter.seen().image = ImageProblem::kCannotRead;
  reporter.PostStatus(status::CannotReadFile(info.file_name));
  return {};
}

}  // namespace

PackedFirmware LoadFirmwareImage(const std::filesystem::path& path, UpgradeReporter& reporter) {
  // Strings and the reporter may allocate; a failure there ends the load
  // like any other, without an exception reaching the worker's loop.
  try {
    return Load(path, reporter);
  } catch (const std::bad_alloc&) {
    reporter.seen().image = ImageProblem::kNoMemory;
    try {
      reporter.PostStatus(status::kNoMemory);
    } catch (...) {
    }
  } catch (...) {
    reporter.seen().image = ImageProblem::kCannotRead;
    try {
      reporter.PostStatus(status::CannotReadFile(FileNameForDisplay(path)));
    } catch (...) {
    }
  }
  return {};
}

}  // namespace torvane
