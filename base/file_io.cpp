/*
 * Wraps C runtime descriptors for reading and writing, and builds on them a file that replaces
 * another in one step. Transfers loop until the whole count is through, since one system call may
 * move less than it was asked for. A descriptor of -1 means nothing is open, and every operation
 * tests for it first. A replacement goes through Create, Write, Finish and Commit in that order;
 * the temporary path is non-empty just while there is a file to clean up.
 */
#include "base/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>

#ifdef _WIN32
#include <io.h>
#include <share.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace torvane {
namespace {

#ifdef _WIN32
// _read and _write take an unsigned int count.
constexpr std::size_t kMaxIo = 1u << 30;
#else
// 1 GiB fits in ssize_t even where that has 32 bits, so a full count cannot come back looking
// negative.
constexpr std::size_t kMaxIo = std::size_t{1} << 30;
#ifndef O_CLOEXEC
// Where the system lacks the flag, zero drops out of the open mode.
#define O_CLOEXEC 0
#endif
#endif

}  // namespace

bool InputFile::Open(const std::filesystem::path& path) noexcept {
  Close();
#ifdef _WIN32
  int fd = -1;
  if (_wsopen_s(&fd, path.c_str(), _O_RDONLY | _O_BINARY, _SH_DENYWR, 0) != 0) return false;
  struct _stat64 info;
  if (_fstat64(fd, &info) != 0 || (info.st_mode & _S_IFMT) != _S_IFREG) {
    // fd_ is not set yet, so Close would not release this descriptor.
    _close(fd);
    return false;
  }
#else
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  struct stat info;
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return false;
  }
#endif
  fd_ = fd;
  return true;
}

std::optional<std::uint64_t> InputFile::Length() const noexcept {
  if (fd_ < 0) return std::nullopt;
#ifdef _WIN32
  struct _stat64 info;
  if (_fstat64(fd_, &info) != 0 || info.st_size < 0) return std::nullopt;
#else
  struct stat info;
  if (::fstat(fd_, &info) != 0 || info.st_size < 0) return std::nullopt;
#endif
  return static_cast<std::uint64_t>(info.st_size);
}

// A position past the end is accepted for a regular file; the next Read then returns 0 bytes.
bool InputFile::Seek(std::uint64_t offset) noexcept {
  if (fd_ < 0) return false;
#ifdef _WIN32
  return _lseeki64(fd_, static_cast<__int64>(offset), SEEK_SET) >= 0;
#else
  return ::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) >= 0;
#endif
}

std::optional<std::size_t> InputFile::Read(void* buffer, std::size_t size) noexcept {
  if (fd_ < 0) return std::nullopt;
  auto* bytes = static_cast<unsigned char*>(buffer);
  std::size_t done = 0;
  while (done < size) {
    const std::size_t want = std::min(size - done, kMaxIo);
#ifdef _WIN32
    const int got = _read(fd_, bytes + done, static_cast<unsigned>(want));
#else
    const ssize_t got = ::read(fd_, bytes + done, want);
    if (got < 0 && errno == EINTR) continue;
#endif
    if (got < 0) return std::nullopt;
    // Only a count of zero means the end; a short count just leads to another round.
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

std::optional<std::vector<std::uint8_t>> ReadWholeFile(const std::filesystem::path& path) {
  InputFile file;
  const std::optional<std::uint64_t> length = file.Open(path) ? file.Length() : std::nullopt;
  if (!length) return std::nullopt;
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(*length));
  const std::optional<std::size_t> got = file.Read(bytes.data(), bytes.size());
  if (!got) return std::nullopt;
  // The length was taken before reading: a file that shrank meanwhile is trimmed here, and bytes
  // added later are left out.
  bytes.resize(*got);
  return bytes;
}

void InputFile::Close() noexcept {
  if (fd_ < 0) return;
#ifdef _WIN32
  _close(fd_);
#else
  ::close(fd_);
#endif
  fd_ = -1;
}

bool OutputFile::CreateNew(const std::filesystem::path& path) noexcept {
  Close();
#ifdef _WIN32
  int fd = -1;
  if (_wsopen_s(&fd, path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _SH_DENYRW,
                _S_IREAD | _S_IWRITE) != 0) {
    return false;
  }
#else
  int fd;
  do {
    // The umask narrows 0666. O_EXCL makes the existence test and the creation one step, so two
    // writers cannot both get the same name.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
#endif
  fd_ = fd;
  return true;
}

// A failure may leave part of the data written. Size zero succeeds without a system call.
bool OutputFile::Write(const void* data, std::size_t size) noexcept {
  if (fd_ < 0) return false;
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const std::size_t chunk = std::min(size, kMaxIo);
#ifdef _WIN32
    const int put = _write(fd_, bytes, static_cast<unsigned>(chunk));
#else
    const ssize_t put = ::write(fd_, bytes, chunk);
    if (put < 0 && errno == EINTR) continue;
#endif
    // Zero counts as failure too, as the loop would otherwise spin without progress.
    if (put <= 0) return false;
    bytes += put;
    size -= static_cast<std::size_t>(put);
  }
  return true;
}

bool OutputFile::Sync() noexcept {
  if (fd_ < 0) return false;
#ifdef _WIN32
  return _commit(fd_) == 0;
#else
  return ::fsync(fd_) == 0;
#endif
}

bool OutputFile::Close() noexcept {
  if (fd_ < 0) return true;
#ifdef _WIN32
  const bool ok = _close(fd_) == 0;
#else
  const bool ok = ::close(fd_) == 0;
#endif
  // Given up even when closing failed: the number may already belong to another open file, so a
  // second close could hit that one.
  fd_ = -1;
  return ok;
}

namespace {

// A name next to `out` that no one else uses: the process's run and a counter
// keep parallel writers apart, creation with "must not exist" does the rest.
std::filesystem::path TemporaryName(const std::filesystem::path& out, unsigned attempt) {
  static std::atomic<unsigned> counter{0};
  const auto tick =
      static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count());
  // Staying in the target's folder keeps the later rename within one file system. For "out.bin", a
  // tick remainder of 12345 and both counts at 0, the name is ".out.bin.12345-0-0.tmp".
  std::filesystem::path name = out.parent_path();
  std::filesystem::path file = ".";
  file += out.filename();
  std::string suffix(1, '.');
  suffix += std::to_string(tick % 1000000007ull);
  suffix += '-';
  suffix += std::to_string(counter++);
  suffix += '-';
  suffix += std::to_string(attempt);
  suffix += ".tmp";
  file += suffix;
  return name / file;
}

}  // namespace

ReplacementFile::~ReplacementFile() { Discard(); }

void ReplacementFile::Discard() noexcept {
  // Closed before removal, because Windows will not delete the file while this descriptor holds
  // it.
  file_.Close();
  if (temporary_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove(temporary_, ignored);
  temporary_.clear();
}

bool ReplacementFile::Create(const std::filesystem::path& path) noexcept {
  Discard();
  try {
    path_ = path;
    // Each attempt draws a new name. Any failure to create leads to the next one, so a missing
    // folder fails 16 times before false is returned.
    for (unsigned attempt = 0; attempt < 16; ++attempt) {
      auto candidate = TemporaryName(path, attempt);
      if (file_.CreateNew(candidate)) {
        // Set only once the file exists, so Discard cannot remove a file that someone else made.
        temporary_ = std::move(candidate);
        return true;
      }
    }
  } catch (...) {  // a path that cannot be built (no memory)
  }
  return false;
}

// Sync needs the open descriptor, so it comes first. If it fails, the file stays open until
// Discard closes it.
bool ReplacementFile::Finish() noexcept { return file_.Sync() && file_.Close(); }

bool ReplacementFile::Commit() noexcept {
  if (temporary_.empty()) return false;
#ifdef _WIN32
  const bool replaced = MoveFileExW(temporary_.c_str(), path_.c_str(),
                                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
#else
  std::error_code error;
  std::filesystem::rename(temporary_, path_, error);
  const bool replaced = !error;
#endif
  // After success the name is forgotten, so the destructor has nothing to remove. After a failure
  // it stays, for another Commit or for Discard.
  if (replaced) temporary_.clear();
  return replaced;
}

}  // namespace torvane
