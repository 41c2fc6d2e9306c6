// Thin, non-throwing file access on C runtime descriptors: wide paths on
// Windows, no stdio buffering under our own large reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace torvane {

class InputFile {
 public:
  InputFile() = default;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile() { Close(); }

  // Read-only. Fails for anything that is not a regular file (a directory
  // opens fine on POSIX but cannot be read). On Windows other readers may
  // share the file, writers may not.
  bool Open(const std::filesystem::path& path) noexcept;
  std::optional<std::uint64_t> Length() const noexcept;
  bool Seek(std::uint64_t offset) noexcept;
  // Reads until `size` bytes or the end of the file; returns the bytes read,
  // or nullopt on an error.
  std::optional<std::size_t> Read(void* buffer, std::size_t size) noexcept;
  void Close() noexcept;

 private:
  int fd_ = -1;
};

// A whole regular file's bytes; nullopt when it cannot be read (missing, a
// folder, an error on the way).
std::optional<std::vector<std::uint8_t>> ReadWholeFile(const std::filesystem::path& path);

class OutputFile {
 public:
  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile() { Close(); }

  // Creates a new file; fails when the path exists already.
  bool CreateNew(const std::filesystem::path& path) noexcept;
  bool Write(const void* data, std::size_t size) noexcept;
  // Flushes the data to the disk, so that a rename that follows never
  // exposes a file whose contents are still in flight.
  bool Sync() noexcept;
  // Returns false when closing reports an error (data may be lost).
  bool Close() noexcept;

 private:
  int fd_ = -1;
};

// A file that takes the place of a path whole or not at all: written to a new
// temporary file in the same folder, flushed, then renamed over the path.
// Dropped without Commit (an error on the way), the temporary file goes.
class ReplacementFile {
 public:
  ReplacementFile() = default;
  ReplacementFile(const ReplacementFile&) = delete;
  ReplacementFile& operator=(const ReplacementFile&) = delete;
  ~ReplacementFile();

  // Creates the temporary file for `path`; false when none could be made.
  bool Create(const std::filesystem::path& path) noexcept;
  bool Write(const void* data, std::size_t size) noexcept { return file_.Write(data, size); }
  // Flushes the data to the disk and closes the temporary file; false when
  // anything of it may be lost.
  bool Finish() noexcept;
  // The temporary file, to set its permissions between Finish and Commit.
  const std::filesystem::path& temporary() const { return temporary_; }
  // Renames the finished file over the path.
  bool Commit() noexcept;

 private:
  void Discard() noexcept;

  OutputFile file_;
  std::filesystem::path path_;
  std::filesystem::path temporary_;
};

}  // namespace torvane
