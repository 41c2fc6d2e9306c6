#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/self_path.h"
#include "base/text_encoding.h"
#include "image/image_info.h"
#include "image/image_writer.h"
#include "image/seven_bit.h"
#include "image_test_files.h"

#ifndef _WIN32
#include <sys/wait.h>
#endif

namespace torvane {
namespace {

using testing::Bytes;
using testing::PutLe32;
using testing::RawContainer;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

const Bytes kTool = {'M', 'Z', 0x90, 0x00, 0x03, 0xFF};
const Bytes kPayload = {0x81, 0x02, 0xFF, 0x7F, 0x80, 0x00, 0xC3, 0x5A, 0x10};

std::vector<std::filesystem::path> Listing(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(PackTool, WritesToolFillHeaderAndPayload) {
  TempDir dir;
  WriteFile(dir / "tool.exe", kTool);
  WriteFile(dir / "fw.bin", kPayload);

  const PackResult result = PackToolFile(dir / "tool.exe", dir / "fw.bin", dir / "out.exe",
                                         DefaultPayloadName(dir / "fw.bin"));
  ASSERT_TRUE(result.ok()) << result.message;

  const Bytes expected = RawContainer(std::u16string(u"fw.bin") + u'\0', 7, kPayload);
  Bytes withTool = expected;
  std::copy(kTool.begin(), kTool.end(), withTool.begin());
  EXPECT_EQ(ReadFile(dir / "out.exe"), withTool);
  EXPECT_EQ(ReadFile(dir / "tool.exe"), kTool);
  EXPECT_EQ(Listing(dir.path()),
            (std::vector<std::filesystem::path>{"fw.bin", "out.exe", "tool.exe"}));
}

TEST(PackTool, RefusesWhatCannotBeSentOrStored) {
  struct Case {
    const char* what;
    std::uint64_t toolSize;
    std::u16string name;
    const char* out;
    PackError error;
  };
  const Case cases[] = {
      {"tool of exactly 2 MiB", IMAGE_HEADER_OFFSET, u"fw.bin", "out.exe", PackError::ToolTooLarge},
      {"tool one byte short of 2 MiB", IMAGE_HEADER_OFFSET - 1, u"fw.bin", "out.exe",
       PackError::None},
      {"name of 249 units", 16, std::u16string(249, u'n'), "out.exe", PackError::None},
      {"name of 250 units", 16, std::u16string(250, u'n'), "out.exe", PackError::NameTooLong},
      {"name of 248 units and a pair", 16, std::u16string(248, u'n') + u"\U0001F3B9", "out.exe",
       PackError::NameTooLong},
      {"empty name", 16, u"", "out.exe", PackError::NameEmpty},
      {"name with NUL", 16, std::u16string(u"a\0b", 3), "out.exe", PackError::NameHasNul},
      {"OUT is TOOL", 16, u"fw.bin", "tool.exe", PackError::SameFile},
      {"OUT is PAYLOAD", 16, u"fw.bin", "fw.bin", PackError::SameFile},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    Bytes tool(static_cast<std::size_t>(c.toolSize), 0x4D);
    WriteFile(dir / "tool.exe", tool);
    WriteFile(dir / "fw.bin", kPayload);
    WriteFile(dir / "out.exe", {'o', 'l', 'd'});
    const PackResult result = PackToolFile(dir / "tool.exe", dir / "fw.bin", dir / c.out, c.name);
    EXPECT_EQ(result.error, c.error) << result.message;
    EXPECT_EQ(result.message.empty(), c.error == PackError::None);
    // Inputs are never touched, and a refusal leaves OUT as it was.
    EXPECT_EQ(ReadFile(dir / "tool.exe"), tool);
    EXPECT_EQ(ReadFile(dir / "fw.bin"), kPayload);
    if (c.error != PackError::None) {
      EXPECT_EQ(ReadFile(dir / "out.exe"), (Bytes{'o', 'l', 'd'}));
    }
    EXPECT_EQ(Listing(dir.path()).size(), 3u) << "a temporary file was left behind";
  }
}

TEST(PackTool, RefusesAPayloadBeyondTheLastBlockNumber) {
  TempDir dir;
  WriteFile(dir / "tool.exe", kTool);
  WriteFile(dir / "fw.bin", {});
  std::filesystem::resize_file(dir / "fw.bin", MAX_PAYLOAD_LENGTH + 1);  // sparse
  const PackResult result =
      PackToolFile(dir / "tool.exe", dir / "fw.bin", dir / "out.exe", u"fw.bin");
  EXPECT_EQ(result.error, PackError::PayloadTooLarge);
  EXPECT_NE(result.message.find("2097152 blocks"), std::string::npos) << result.message;
  EXPECT_FALSE(std::filesystem::exists(dir / "out.exe"));
}

TEST(PackTool, InspectionSaysWhatIsWrong) {
  struct Case {
    const char* what;
    Bytes file;
    ImageVerdict verdict;
  };
  const std::u16string fw = std::u16string(u"fw.bin") + u'\0';
  Bytes mismatch = RawContainer(fw, 7, kPayload);
  PutLe32(mismatch, IMAGE_HEADER_OFFSET, 10);
  Bytes cut = RawContainer(fw, 7, {});
  cut.resize(IMAGE_PAYLOAD_OFFSET - 1);
  const Case cases[] = {
      {"well-formed", RawContainer(fw, 7, kPayload), ImageVerdict::WellFormed},
      {"no image", Bytes(IMAGE_HEADER_OFFSET, 0), ImageVerdict::NoImage},
      {"ends inside the header", cut, ImageVerdict::HeaderCut},
      {"length mismatch", mismatch, ImageVerdict::LengthMismatch},
      {"name of 251 units", RawContainer(std::u16string(250, u'n') + u'\0', 251, {}),
       ImageVerdict::NameTooLong},
      {"name without NUL", RawContainer(u"fw.bin", 6, kPayload), ImageVerdict::NameUnterminated},
      {"name length 0", RawContainer(u"", 0, kPayload), ImageVerdict::NameUnterminated},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(dir / "packed.exe", c.file);
    const ImageInfo info = InspectImage(dir / "packed.exe");
    EXPECT_EQ(info.verdict, c.verdict);
    const auto lines = FormatImageInfo(info);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].rfind(L"packed.exe: ", 0), 0u) << ::testing::PrintToString(lines[0]);
  }
  EXPECT_EQ(InspectImage(dir / "missing.exe").verdict, ImageVerdict::CannotRead);

  WriteFile(dir / "packed.exe", RawContainer(fw, 7, kPayload, 0x12345678));
  EXPECT_EQ(FormatImageInfo(InspectImage(dir / "packed.exe")),
            (std::vector<std::wstring>{L"packed.exe: well-formed firmware image", L"  name: fw.bin",
                                       L"  payload: 9 bytes at offset 2097664",
                                       L"  packed: 11 bytes in 1 blocks of 32",
                                       L"  reserved word: 0x12345678"}));
}

// The binary itself: argument handling and exit codes.
class PackBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    binary_ = SelfExecutablePath().parent_path() / "torvane-pack";
#ifdef _WIN32
    binary_ += ".exe";
#endif
    if (!std::filesystem::exists(binary_))
      GTEST_SKIP() << "torvane-pack not built next to the tests";
    WriteFile(dir_ / "tool.exe", kTool);
    WriteFile(dir_ / "fw.bin", kPayload);
  }

  // Runs torvane-pack with `args`; returns its exit code and its output.
  int Run(const std::string& args, std::string* output = nullptr) {
    const auto log = dir_ / "output.txt";
    std::string command = std::string(1, '"')
                              .append(binary_.string())
                              .append("\" ")
                              .append(args)
                              .append(" > \"")
                              .append(log.string())
                              .append("\" 2>&1");
#ifdef _WIN32
    // cmd /c drops the first and the last quote of its command line, and a
    // narrow command line would pass through the ANSI code page.
    // (Appended throughout, not "\"" + ...: GCC 12's -Wrestrict misreads
    // that inlined operator+ at -O3.)
    command = std::string(1, '"').append(command).append(1, '"');
    const int status = _wsystem(Utf8ToWide(command).c_str());
#else
    const int status = std::system(command.c_str());
#endif
    if (output != nullptr) {
      std::ifstream in(log, std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      *output = text.str();
      std::erase(*output, '\r');  // Windows writes text with CRLF
    }
    std::filesystem::remove(log);
#ifdef _WIN32
    return status;
#else
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
  }

  std::string File(const char* name) {
    // Appended piece by piece, for the same reason as in Run.
    std::string quoted = "\"";
    quoted += (dir_ / name).string();
    quoted += '"';
    return quoted;
  }

  TempDir dir_;
  std::filesystem::path binary_;
};

TEST_F(PackBinary, PacksInspectsAndRefuses) {
  std::string output;
  EXPECT_EQ(Run(File("tool.exe") + " " + File("fw.bin") + " -o " + File("out.exe") +
                " --name \"Gr\xC3\xBC\xC3\x9F\""),
            0);
  EXPECT_EQ(Run("--info " + File("out.exe"), &output), 0);
  EXPECT_EQ(output,
            "out.exe: well-formed firmware image\n  name: Gr\xC3\xBC\xC3\x9F\n  payload: 9 bytes "
            "at offset 2097664\n"
            "  packed: 11 bytes in 1 blocks of 32\n  reserved word: 0x00000000\n");

  EXPECT_EQ(Run("--info " + File("tool.exe"), &output), 1);
  EXPECT_NE(output.find("no firmware image"), std::string::npos) << output;
  EXPECT_EQ(Run(File("out.exe") + " " + File("fw.bin") + " -o " + File("again.exe"), &output), 1);
  EXPECT_NE(output.find("must be smaller than 2097152"), std::string::npos) << output;
  EXPECT_EQ(Run(File("tool.exe") + " " + File("fw.bin") + " -o " + File("x.exe") + " --name " +
                    std::string(250, 'n'),
                &output),
            1);
  EXPECT_NE(output.find("at most 249"), std::string::npos) << output;
  EXPECT_FALSE(std::filesystem::exists(dir_ / "x.exe"));

  EXPECT_EQ(Run(File("tool.exe") + " " + File("fw.bin")), 2);  // no -o
  EXPECT_EQ(Run("--info " + File("out.exe") + " " + File("tool.exe")), 2);
  EXPECT_EQ(Run("--bogus"), 2);
  EXPECT_EQ(Run("--version", &output), 0);
  EXPECT_EQ(output, "1.0.0\n");
  EXPECT_EQ(Run("--help", &output), 0);
  EXPECT_NE(output.find("249"), std::string::npos);
}

}  // namespace
}  // namespace torvane
