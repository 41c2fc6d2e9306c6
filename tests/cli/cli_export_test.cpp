// torvane export --syx: the SysEx stream of a run written to a file, checked
// against bytes written out by hand; and images it cannot export, which must
// leave no file behind.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/rigs/torvane_process.h"

namespace {

using namespace torvane::testing;
using Bytes = std::vector<std::uint8_t>;

// A packed file by hand: "MZ", zeros up to the header at 2 MiB, the header
// (payload length, reserved word, name length in UTF-16 units with the NUL,
// the name "fw.bin" in UTF-16LE), zeros to its end, the payload.
Bytes HandMadeContainer(const Bytes& payload) {
  Bytes file(0x200000, 0);
  file[0] = 'M';
  file[1] = 'Z';
  const auto n = static_cast<std::uint32_t>(payload.size());
  const Bytes header_start = {static_cast<std::uint8_t>(n),
                              static_cast<std::uint8_t>(n >> 8),
                              static_cast<std::uint8_t>(n >> 16),
                              static_cast<std::uint8_t>(n >> 24),  // payload length
                              0x00,
                              0x00,
                              0x00,
                              0x00,  // reserved
                              0x07,
                              0x00,
                              0x00,
                              0x00,  // name length
                              'f',
                              0,
                              'w',
                              0,
                              '.',
                              0,
                              'b',
                              0,
                              'i',
                              0,
                              'n',
                              0,
                              0,
                              0};  // "fw.bin"
  Bytes header(512, 0);
  std::copy(header_start.begin(), header_start.end(), header.begin());
  file.insert(file.end(), header.begin(), header.end());
  file.insert(file.end(), payload.begin(), payload.end());
  return file;
}

// The file's SysEx messages, F0 to F7 each; empty when anything lies
// between them.
std::vector<Bytes> Messages(const Bytes& stream) {
  std::vector<Bytes> messages;
  for (std::size_t at = 0; at < stream.size();) {
    if (stream[at] != 0xF0) return {};
    std::size_t end = at + 1;
    while (end < stream.size() && stream[end] != 0xF7) ++end;
    if (end == stream.size()) return {};
    messages.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(at),
                          stream.begin() + static_cast<std::ptrdiff_t>(end + 1));
    at = end + 1;
  }
  return messages;
}

// The 8-byte payload 81 02 FF 7F 80 00 C3 5A packs to 55 01 02 7F 7F 00 00
// 43 00 5A: one block, numbered 1, checksum 189 + 1 + 499 = 689 (31 05).
TEST(TorvaneExport, WritesTheStartMessageAndTheBlocksOfAHandMadeImage) {
  Folder folder;
  WriteBytes(folder / "tool.exe",
             HandMadeContainer({0x81, 0x02, 0xFF, 0x7F, 0x80, 0x00, 0xC3, 0x5A}));
  const Outcome run = RunTorvane(folder, {"export", "--image", (folder / "tool.exe").string(),
                                          "--syx", (folder / "fw.syx").string()});
  ASSERT_TRUE(run.exited) << run.err;
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_NE(run.out.find("the start message and 1 blocks, 29 bytes"), std::string::npos) << run.out;
  const std::string syx = Slurp(folder / "fw.syx");
  EXPECT_EQ(Bytes(syx.begin(), syx.end()),
            (Bytes{0xF0, 0x51, 0x54, 0x18, 0x00, 0x00, 0x01, 0x29, 0xF7,  // start
                   0xF0, 0x31, 0x05, 0x51, 0x54, 0x18, 0x00, 0x00, 0x01,  // block 1
                   0x55, 0x01, 0x02, 0x7F, 0x7F, 0x00, 0x00, 0x43, 0x00, 0x5A, 0xF7}));
}

// 1000 payload bytes pack into 1000 + 143 = 1143: 36 blocks, 35 of 32 data
// bytes (42 on the wire) and a last one of 23 (33), numbered 36 down to 1.
TEST(TorvaneExport, CountsAndLengthsOfALongerImage) {
  Folder folder;
  Bytes payload(1000);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 37);
  WriteBytes(folder / "tool.exe", HandMadeContainer(payload));
  const Outcome run = RunTorvane(folder, {"export", "--image", (folder / "tool.exe").string(),
                                          "--syx", (folder / "fw.syx").string()});
  ASSERT_TRUE(run.exited) << run.err;
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  const std::string text = Slurp(folder / "fw.syx");
  const Bytes stream(text.begin(), text.end());
  EXPECT_EQ(stream.size(), 9u + 35 * 42 + 33);
  const std::vector<Bytes> messages = Messages(stream);
  ASSERT_EQ(messages.size(), 37u);
  EXPECT_EQ(messages[0], (Bytes{0xF0, 0x51, 0x54, 0x18, 0x00, 0x00, 0x24, 0x29, 0xF7}));
  for (std::size_t i = 1; i < messages.size(); ++i) {
    SCOPED_TRACE("block " + std::to_string(i));
    const Bytes& m = messages[i];
    EXPECT_EQ(m.size(), i < 36 ? 42u : 33u);
    ASSERT_GE(m.size(), 9u);
    EXPECT_EQ(Bytes(m.begin() + 3, m.begin() + 9),
              (Bytes{0x51, 0x54, 0x18, 0x00, 0x00, static_cast<std::uint8_t>(37 - i)}));
  }
}

TEST(TorvaneExport, AnImageItCannotExportLeavesNoFile) {
  Folder folder;
  Bytes cut = HandMadeContainer(Bytes(64, 1));
  cut.erase(cut.end() - 10, cut.end());
  WriteBytes(folder / "cut.exe", cut);
  WriteBytes(folder / "empty-payload.exe", HandMadeContainer({}));
  WriteBytes(folder / "no-image.exe", Bytes{'M', 'Z'});
  WriteBytes(folder / "good.exe", HandMadeContainer(Bytes(64, 1)));
  WriteBytes(folder / "kept.syx", Bytes{0xF0, 0x01, 0xF7});

  struct Case {
    const char* what;
    std::string image;
    std::string syx;
    std::string message;  // on stderr, once
  };
  const std::vector<Case> cases = {
      {"missing image", "missing.exe", "out.syx", "missing.exe: cannot be read"},
      {"an image cut short", "cut.exe", "out.syx",
       "cut.exe: not well-formed: the header gives a payload of 64 bytes"},
      {"a file without an image", "no-image.exe", "out.syx", "no-image.exe: no firmware image"},
      {"an empty payload", "empty-payload.exe", "out.syx",
       "empty-payload.exe: the image holds no firmware"},
      {"a bad image over an existing file", "cut.exe", "kept.syx", "cut.exe: not well-formed"},
      {"a folder that does not exist", "good.exe", "nowhere/out.syx",
       "cannot create a file next to"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome run = RunTorvane(folder, {"export", "--image", (folder / c.image).string(),
                                            "--syx", (folder / c.syx).string()});
    ASSERT_TRUE(run.exited) << run.err;
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_EQ(Count(run.err, c.message), 1u) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_FALSE(fs::exists(folder / "out.syx"));
    EXPECT_EQ(Slurp(folder / "kept.syx"), std::string("\xF0\x01\xF7"));
    for (const auto& entry : fs::directory_iterator(folder.path()))
      EXPECT_NE(entry.path().extension(), ".tmp") << "left behind: " << entry.path();
  }
}

}  // namespace
