// Files for the image and packaging tests: a private folder per test and
// containers built byte by byte, so that broken ones can be made too.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <process.h>
#else
#include <unistd.h>
#endif

#include "core/image/image_layout.h"

namespace torvane::testing {

using Bytes = std::vector<std::uint8_t>;

// Another run of the same tests may be under way on the machine (a second
// checkout, CI beside a developer); without address randomisation (the
// ThreadSanitizer build) both would pick the same folder and remove each
// other's files.
inline unsigned long CurrentProcessId() {
#if defined(_WIN32)
  return static_cast<unsigned long>(_getpid());
#else
  return static_cast<unsigned long>(getpid());
#endif
}

class TempDir {
 public:
  TempDir() {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ = std::filesystem::temp_directory_path() /
            ("torvane-" + std::string(test->test_suite_name()) + "-" + test->name() + "-" +
             std::to_string(CurrentProcessId()) + "-" +
             std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline void WriteFile(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

inline Bytes ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void PutLe32(Bytes& file, std::uint64_t offset, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) file[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// A packed file whose name units are stored exactly as given (add the NUL
// yourself) with `nameLength` as given, and whose payloadLength matches the
// file. A name that runs past the header becomes the start of the payload.
inline Bytes RawContainer(const std::u16string& name_units, std::uint32_t nameLength,
                          const Bytes& payload, std::uint32_t reservedWord = 0) {
  const std::uint64_t name_end = IMAGE_HEADER_OFFSET + kHeaderName + 2 * name_units.size();
  Bytes file(std::max<std::uint64_t>(IMAGE_PAYLOAD_OFFSET + payload.size(), name_end), 0);
  file[0] = 'M';
  file[1] = 'Z';
  PutLe32(file, IMAGE_HEADER_OFFSET + kHeaderReservedWord, reservedWord);
  PutLe32(file, IMAGE_HEADER_OFFSET + kHeaderNameLength, nameLength);
  std::copy(payload.begin(), payload.end(), file.begin() + IMAGE_PAYLOAD_OFFSET);
  for (std::size_t i = 0; i < name_units.size(); ++i) {
    file[IMAGE_HEADER_OFFSET + kHeaderName + 2 * i] = static_cast<std::uint8_t>(name_units[i]);
    file[IMAGE_HEADER_OFFSET + kHeaderName + 2 * i + 1] =
        static_cast<std::uint8_t>(name_units[i] >> 8);
  }
  PutLe32(file, IMAGE_HEADER_OFFSET + kHeaderPayloadLength,
          static_cast<std::uint32_t>(file.size() - IMAGE_PAYLOAD_OFFSET));
  return file;
}

// PE headers written out by hand as a linker lays them out: the pointer at
// 0x3C gives 0x80, where "PE\0\0" and the 20-byte file header are (the
// optional header's length at 0x94), then the optional header at 0x98 with
// its CheckSum at 0xD8 and 16 data directory entries. PE32+ (magic 0x20B):
// the count at 0x104, the security entry (index 4) at 0x128. PE32 (magic
// 0x10B): the count at 0xF4, the security entry at 0x118.
enum class PeKind { kPe32, kPe32Plus };
inline constexpr std::uint64_t kPeChecksumAt = 0xD8;
inline constexpr std::uint64_t kPe32SecurityEntryAt = 0x118;
inline constexpr std::uint64_t kPe32PlusSecurityEntryAt = 0x128;

inline std::uint64_t SecurityEntryAt(PeKind kind) {
  return kind == PeKind::kPe32Plus ? kPe32PlusSecurityEntryAt : kPe32SecurityEntryAt;
}

inline void WritePeHeaders(Bytes& file, PeKind kind) {
  const bool plus = kind == PeKind::kPe32Plus;
  if (file.size() < 0x200) file.resize(0x200, 0);
  file[0] = 'M';
  file[1] = 'Z';
  PutLe32(file, 0x3C, 0x80);
  file[0x80] = 'P';
  file[0x81] = 'E';
  file[0x84] = plus ? 0x64 : 0x4C;  // machine: x86-64 or i386
  file[0x85] = plus ? 0x86 : 0x01;
  file[0x94] = plus ? 0xF0 : 0xE0;  // optional header: 240 or 224 bytes
  file[0x98] = 0x0B;
  file[0x99] = plus ? 0x02 : 0x01;
  PutLe32(file, kPeChecksumAt, 0x1234ABCD);
  PutLe32(file, plus ? 0x104 : 0xF4, 16);
}

// What signing does to `file`: zero padding of `padding` bytes, then a
// certificate table of `table_length` bytes (a WIN_CERTIFICATE header and
// filler) at the end, named by the security entry at `entry_at`.
inline void AppendCertificateTable(Bytes& file, std::uint64_t entry_at, std::size_t padding,
                                   std::size_t table_length) {
  file.resize(file.size() + padding, 0);
  const std::uint64_t table = file.size();
  file.resize(file.size() + table_length, 0xA5);
  PutLe32(file, table, static_cast<std::uint32_t>(table_length));
  PutLe32(file, table + 4, 0x00020200);  // revision 2.0, PKCS#7 signed data
  PutLe32(file, entry_at, static_cast<std::uint32_t>(table));
  PutLe32(file, entry_at + 4, static_cast<std::uint32_t>(table_length));
}

// A file that claims a payload of `payloadLength` bytes and really has them,
// without writing them: the payload is a hole of zeros on file systems that
// support sparse files.
inline void WriteSparseImage(const std::filesystem::path& path, std::uint32_t payloadLength) {
  Bytes head = RawContainer(u"big.bin", 8, {});
  PutLe32(head, IMAGE_HEADER_OFFSET + kHeaderPayloadLength, payloadLength);
  WriteFile(path, head);
  std::filesystem::resize_file(path, IMAGE_PAYLOAD_OFFSET + payloadLength);
}

}  // namespace torvane::testing
