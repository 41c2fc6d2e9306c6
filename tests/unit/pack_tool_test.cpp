/*
 * Packs small tools with a firmware payload and compares the files, error codes and messages with
 * expectations built by hand. Most tests call PackToolFile, InspectImage or ToolPartSha256Hex
 * directly on files in a fresh temporary directory; the PackBinary fixture at the end starts the
 * built torvane-pack and checks its exit codes and output. RawContainer supplies the expected
 * layout: a tool part filled up to 2 MiB, the 512-byte header, then the payload. PeTool and Signed
 * add tools with PE headers and a certificate table, which has to come off before packing and must
 * not change the tool part's hash.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "base/self_path.h"
#include "base/sha256.h"
#include "base/text_encoding.h"
#include "core/image/image_info.h"
#include "core/image/image_writer.h"
#include "core/image/tool_part.h"
#include "core/wire/seven_bit.h"
#include "testing/rigs/image_test_files.h"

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

// Six bytes without PE headers, so the packer has no CheckSum or certificate table to deal with.
// Tests that need those write headers first or use PeTool.
const Bytes kTool = {'M', 'Z', 0x90, 0x00, 0x03, 0xFF};
// The length of 9 is built into many expectations: the padding of 7 up to the next multiple of 8,
// the length field patched to 10, and the 11 packed bytes. Several values have the top bit set, so
// they do not fit into seven bits as they are.
const Bytes kPayload = {0x81, 0x02, 0xFF, 0x7F, 0x80, 0x00, 0xC3, 0x5A, 0x10};

// Returns bare file names, so that a listing can be compared without the temporary directory's
// path.
std::vector<std::filesystem::path> Listing(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    names.push_back(entry.path().filename());
  // directory_iterator gives its entries in no specified order; without the sort the comparison
  // with a fixed list could fail at random.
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

  // The header's name length counts UTF-16 units including the NUL: six letters and the terminator
  // give 7.
  const Bytes expected = RawContainer(std::u16string(u"fw.bin") + u'\0', 7, kPayload);
  Bytes with_tool = expected;
  // The tool overwrites only the first six bytes. The rest up to the header stays as RawContainer
  // made it, so the comparison below also covers the fill.
  std::copy(kTool.begin(), kTool.end(), with_tool.begin());
  EXPECT_EQ(ReadFile(dir / "out.exe"), with_tool);
  EXPECT_EQ(ReadFile(dir / "tool.exe"), kTool);
  // The exact listing shows that packing leaves no temporary file beside the three expected ones.
  EXPECT_EQ(Listing(dir.path()),
            (std::vector<std::filesystem::path>{"fw.bin", "out.exe", "tool.exe"}));
}

TEST(PackTool, RefusesWhatCannotBeSentOrStored) {
  struct Case {
    const char* what;
    std::uint64_t tool_size;
    std::u16string name;
    const char* out;
    PackError error;
  };
  // Sizes and names come in pairs on both sides of a limit. The name limit counts UTF-16 units,
  // not characters: 248 letters and one surrogate pair are 249 characters but 250 units, and so
  // too long. The name with a NUL passes its length of 3 explicitly, because a string built from
  // the bare literal would end at the NUL.
  const Case cases[] = {
      {"tool of exactly 2 MiB", IMAGE_HEADER_OFFSET, u"fw.bin", "out.exe",
       PackError::kToolTooLarge},
      {"tool one byte short of 2 MiB", IMAGE_HEADER_OFFSET - 1, u"fw.bin", "out.exe",
       PackError::kNone},
      {"name of 249 units", 16, std::u16string(249, u'n'), "out.exe", PackError::kNone},
      {"name of 250 units", 16, std::u16string(250, u'n'), "out.exe", PackError::kNameTooLong},
      {"name of 248 units and a pair", 16, std::u16string(248, u'n') + u"\U0001F3B9", "out.exe",
       PackError::kNameTooLong},
      {"empty name", 16, u"", "out.exe", PackError::kNameEmpty},
      {"name with NUL", 16, std::u16string(u"a\0b", 3), "out.exe", PackError::kNameHasNul},
      {"OUT is TOOL", 16, u"fw.bin", "tool.exe", PackError::kSameFile},
      {"OUT is PAYLOAD", 16, u"fw.bin", "fw.bin", PackError::kSameFile},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    // The fill holds no PE headers, so in the two size cases nothing but the length decides:
    // 2097151 bytes pass, 2097152 do not.
    Bytes tool(static_cast<std::size_t>(c.tool_size), 0x4D);
    WriteFile(dir / "tool.exe", tool);
    WriteFile(dir / "fw.bin", kPayload);
    // An old OUT exists before every case. It shows whether a refusal left it alone, and it keeps
    // the expected file count at three for success and refusal alike.
    WriteFile(dir / "out.exe", {'o', 'l', 'd'});
    const PackResult result = PackToolFile(dir / "tool.exe", dir / "fw.bin", dir / c.out, c.name);
    EXPECT_EQ(result.error, c.error) << result.message;
    // The message is empty exactly when packing succeeded, so a refusal without an explanation
    // fails here too.
    EXPECT_EQ(result.message.empty(), c.error == PackError::kNone);
    // Inputs are never touched, and a refusal leaves OUT as it was.
    EXPECT_EQ(ReadFile(dir / "tool.exe"), tool);
    EXPECT_EQ(ReadFile(dir / "fw.bin"), kPayload);
    if (c.error != PackError::kNone) {
      EXPECT_EQ(ReadFile(dir / "out.exe"), (Bytes{'o', 'l', 'd'}));
    }
    EXPECT_EQ(Listing(dir.path()).size(), 3u) << "a temporary file was left behind";
  }
}

TEST(PackTool, RefusesAPayloadBeyondTheLastBlockNumber) {
  TempDir dir;
  WriteFile(dir / "tool.exe", kTool);
  WriteFile(dir / "fw.bin", {});
  // Growing the file by resizing avoids building a payload of that size in memory. One byte over
  // the limit is the smallest length that must be refused.
  std::filesystem::resize_file(dir / "fw.bin", kMaxPayloadLength + 1);  // sparse
  const PackResult result =
      PackToolFile(dir / "tool.exe", dir / "fw.bin", dir / "out.exe", u"fw.bin");
  EXPECT_EQ(result.error, PackError::kPayloadTooLarge);
  EXPECT_NE(result.message.find("2097152 blocks"), std::string::npos) << result.message;
  // No OUT existed before this call, so a refusal must not create one either.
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
  // The payload length is the first field of the header, little-endian. The file still holds 9
  // bytes of payload, so a length of 10 contradicts it.
  PutLe32(mismatch, IMAGE_HEADER_OFFSET, 10);
  // With an empty payload the file ends where the header does, and cutting one byte makes it the
  // longest file whose header is incomplete.
  Bytes cut = RawContainer(fw, 7, {});
  cut.resize(IMAGE_PAYLOAD_OFFSET - 1);
  // The name cases turn on the NUL that the length has to include. 250 letters and a NUL make 251
  // units, one more than the longest name the packer accepts (249 and its NUL). A length of 6
  // covers only the letters of the name, and a length of 0 leaves no unit that could be the NUL,
  // so both count as unterminated.
  const Case cases[] = {
      {"well-formed", RawContainer(fw, 7, kPayload), ImageVerdict::kWellFormed},
      {"no image", Bytes(IMAGE_HEADER_OFFSET, 0), ImageVerdict::kNoImage},
      {"ends inside the header", cut, ImageVerdict::kHeaderCut},
      {"length mismatch", mismatch, ImageVerdict::kLengthMismatch},
      {"name of 251 units", RawContainer(std::u16string(250, u'n') + u'\0', 251, {}),
       ImageVerdict::kNameTooLong},
      {"name without NUL", RawContainer(u"fw.bin", 6, kPayload), ImageVerdict::kNameUnterminated},
      {"name length 0", RawContainer(u"", 0, kPayload), ImageVerdict::kNameUnterminated},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(dir / "packed.exe", c.file);
    const ImageInfo info = InspectImage(dir / "packed.exe");
    EXPECT_EQ(info.verdict, c.verdict);
    const auto lines = FormatImageInfo(info);
    ASSERT_FALSE(lines.empty());
    // rfind with position 0 is a prefix test: whatever the verdict, the first line starts with the
    // file's own name.
    EXPECT_EQ(lines[0].rfind(L"packed.exe: ", 0), 0u) << ::testing::PrintToString(lines[0]);
  }
  EXPECT_EQ(InspectImage(dir / "missing.exe").verdict, ImageVerdict::kCannotRead);

  // The last argument is the reserved word, which the report must print as eight hex digits. The
  // other numbers follow from the layout: 2097152 + 512 = 2097664 for the payload, and 9 bytes are
  // 72 bits, which take 11 bytes of seven bits each and fit into one block of 32.
  WriteFile(dir / "packed.exe", RawContainer(fw, 7, kPayload, 0x12345678));
  EXPECT_EQ(
      FormatImageInfo(InspectImage(dir / "packed.exe")),
      (std::vector<std::wstring>{
          L"packed.exe: well-formed firmware image", L"  name: fw.bin",
          L"  payload: 9 bytes at offset 2097664", L"  certificate table: none behind the payload",
          L"  packed: 11 bytes in 1 blocks of 32", L"  reserved word: 0x12345678"}));

  // Signed: the table follows the payload after 7 bytes of padding
  // (2097664 + 9 + 7 = 2097680), or is named where it does not fit.
  Bytes signed_file = RawContainer(fw, 7, kPayload);
  // The headers go in first, because the security entry that AppendCertificateTable fills lies
  // inside them.
  testing::WritePeHeaders(signed_file, testing::PeKind::kPe32Plus);
  testing::AppendCertificateTable(signed_file, testing::kPe32PlusSecurityEntryAt, 7, 1496);
  WriteFile(dir / "packed.exe", signed_file);
  EXPECT_EQ(FormatImageInfo(InspectImage(dir / "packed.exe")),
            (std::vector<std::wstring>{
                L"packed.exe: well-formed firmware image", L"  name: fw.bin",
                L"  payload: 9 bytes at offset 2097664",
                L"  certificate table: 1496 bytes at offset 2097680, behind 7 bytes of padding (a "
                L"signed tool; the signature is not checked here)",
                L"  packed: 11 bytes in 1 blocks of 32", L"  reserved word: 0x00000000"}));
  // The second word of the security entry is the table's size. With 1495 instead of 1496 the table
  // ends one byte before the end of the file, so it no longer explains the bytes behind the
  // payload: 9 + 7 + 1496 = 1512 are then held against the header's 9, and the verdict turns to a
  // length mismatch.
  PutLe32(signed_file, testing::kPe32PlusSecurityEntryAt + 4, 1495);
  WriteFile(dir / "packed.exe", signed_file);
  EXPECT_EQ(FormatImageInfo(InspectImage(dir / "packed.exe")),
            (std::vector<std::wstring>{
                L"packed.exe: not well-formed: the header gives a payload of 9 bytes, the file "
                L"holds 1512 bytes behind the header",
                L"  name: fw.bin", L"  payload: 9 bytes at offset 2097664",
                L"  certificate table: the PE headers name 1495 bytes at offset 2097680, which do "
                L"not follow the payload up to the end of the file",
                L"  reserved word: 0x00000000"}));
}

// A tool with PE headers, 0x3FB bytes long: signing it pads it with 5 zero
// bytes to 0x400 and rewrites its CheckSum.
Bytes PeTool() {
  Bytes tool(0x3FB, 0x00);
  // A running pattern behind the header area makes lost, moved or changed tool bytes show up in
  // the comparisons, which zeros would not do. It starts at 0x200, so the headers written next do
  // not depend on it.
  for (std::size_t i = 0x200; i < tool.size(); ++i) tool[i] = static_cast<std::uint8_t>(i * 7);
  testing::WritePeHeaders(tool, testing::PeKind::kPe32Plus);
  return tool;
}

// Takes the file by value, so the caller keeps the unsigned bytes to build its expectation from.
// The padding has to bring the length to a multiple of 8: 5 for PeTool, since 0x3FB + 5 = 0x400.
// The CheckSum is a recognisable value that a test can look for after packing.
Bytes Signed(Bytes file, std::size_t padding) {
  PutLe32(file, testing::kPeChecksumAt, 0x00C0FFEE);
  testing::AppendCertificateTable(file, testing::kPe32PlusSecurityEntryAt, padding, 2000);
  return file;
}

TEST(PackTool, LeavesTheSignatureOfASignedToolOut) {
  TempDir dir;
  const Bytes tool = PeTool();
  WriteFile(dir / "signed.exe", Signed(tool, 5));
  WriteFile(dir / "fw.bin", kPayload);

  const PackResult result =
      PackToolFile(dir / "signed.exe", dir / "fw.bin", dir / "out.exe", u"fw.bin");
  ASSERT_TRUE(result.ok()) << result.message;
  // The notice is set although packing succeeded; it is separate from the message, which belongs
  // to refusals.
  EXPECT_NE(result.notice.find("removed the signature of '"), std::string::npos) << result.notice;
  EXPECT_NE(result.notice.find("a certificate table of 2000 bytes"), std::string::npos)
      << result.notice;
  // The notice has to stay on one line, since the program prints it as a single line of output.
  EXPECT_EQ(result.notice.find('\n'), std::string::npos);

  // The tool as it was before signing, but for the CheckSum the signing
  // wrote (the entry cleared, the padding and the table gone), then the
  // image as for any tool.
  Bytes expected = RawContainer(std::u16string(u"fw.bin") + u'\0', 7, kPayload);
  std::copy(tool.begin(), tool.end(), expected.begin());
  PutLe32(expected, testing::kPeChecksumAt, 0x00C0FFEE);
  EXPECT_EQ(ReadFile(dir / "out.exe"), expected);

  // An unsigned tool packs without a notice.
  WriteFile(dir / "tool.exe", tool);
  const PackResult plain = PackToolFile(dir / "tool.exe", dir / "fw.bin", dir / "out2.exe", u"x");
  ASSERT_TRUE(plain.ok()) << plain.message;
  EXPECT_EQ(plain.notice, "");
}

TEST(PackTool, RefusesSignaturesItCannotTakeOff) {
  struct Case {
    const char* what;
    // A function instead of the bytes, so that each file, some over 2 MiB, is built only when its
    // case runs. Two of them capture fw by reference, which therefore has to outlive the loop.
    std::function<Bytes()> tool;
    PackError error;
    const char* says;
  };
  const std::u16string fw = std::u16string(u"fw.bin") + u'\0';
  const Case cases[] = {
      {"a packed and signed tool",
       [&] {
         // The table sits behind a complete image here, which is what sets this case apart from a
         // signed plain tool. The padding of 7 follows from the payload's 9 bytes, as in the
         // inspection test.
         Bytes packed = RawContainer(fw, 7, kPayload);
         std::copy(kTool.begin(), kTool.end(), packed.begin());
         testing::WritePeHeaders(packed, testing::PeKind::kPe32);
         testing::AppendCertificateTable(packed, testing::kPe32SecurityEntryAt, 7, 900);
         return packed;
       },
       PackError::kPackedAndSigned, "is already packed and signed"},
      {"a table that ends before the end of the file",
       [] {
         Bytes tool = Signed(PeTool(), 5);
         // One byte behind the table is enough: the table still lies where the entry says, but no
         // longer reaches the end of the file.
         tool.push_back(0);
         return tool;
       },
       PackError::kSignatureMisplaced, "does not end at the end of the file"},
      {"a table over the PE headers",
       [] {
         Bytes tool = Signed(PeTool(), 5);
         // The first word of the entry is the table's offset. The size is then set to the rest of
         // the file, 3024 - 256 = 2768, so the table does end at the end of the file and only its
         // overlap with the headers can be the reason for the refusal.
         PutLe32(tool, testing::kPe32PlusSecurityEntryAt, 0x100);
         PutLe32(tool, testing::kPe32PlusSecurityEntryAt + 4,
                 static_cast<std::uint32_t>(tool.size() - 0x100));
         return tool;
       },
       PackError::kSignatureMisplaced, "its signature cannot be removed"},
      {"a packed tool, unsigned",
       [&] {
         // Without a table this is merely a tool of 2097673 bytes, so the size limit refuses it.
         Bytes packed = RawContainer(fw, 7, kPayload);
         testing::WritePeHeaders(packed, testing::PeKind::kPe32);
         return packed;
       },
       PackError::kToolTooLarge, "must be smaller than 2097152"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    // Built once and kept, so that the file on disk can be compared with the very same bytes after
    // the refusal.
    const Bytes tool = c.tool();
    WriteFile(dir / "tool.exe", tool);
    WriteFile(dir / "fw.bin", kPayload);
    WriteFile(dir / "out.exe", {'o', 'l', 'd'});
    const PackResult result = PackToolFile(dir / "tool.exe", dir / "fw.bin", dir / "out.exe", u"x");
    EXPECT_EQ(result.error, c.error);
    EXPECT_NE(result.message.find(c.says), std::string::npos) << result.message;
    EXPECT_EQ(ReadFile(dir / "tool.exe"), tool);
    EXPECT_EQ(ReadFile(dir / "out.exe"), (Bytes{'o', 'l', 'd'}));
    EXPECT_EQ(Listing(dir.path()).size(), 3u) << "a temporary file was left behind";
  }
}

// The tool part's hash is the same for a build, the build packed, and either
// signed; it is the SHA-256 of 2 MiB: the tool with its CheckSum and
// security entry zeroed, then zeros.
TEST(PackTool, HashesTheToolPartAloneWithoutWhatSigningChanges) {
  TempDir dir;
  const Bytes tool = PeTool();
  WriteFile(dir / "tool.exe", tool);
  WriteFile(dir / "signed.exe", Signed(tool, 5));
  WriteFile(dir / "fw.bin", kPayload);
  ASSERT_TRUE(PackToolFile(dir / "tool.exe", dir / "fw.bin", dir / "packed.exe", u"a").ok());
  Bytes packed_signed = ReadFile(dir / "packed.exe");
  // A CheckSum other than the one Signed writes: the four files below differ in this field, and
  // the hash has to come out the same.
  PutLe32(packed_signed, testing::kPeChecksumAt, 0x0BADF00D);
  testing::AppendCertificateTable(packed_signed, testing::kPe32PlusSecurityEntryAt, 7, 3000);
  WriteFile(dir / "packed-signed.exe", packed_signed);

  Bytes tool_part(IMAGE_HEADER_OFFSET, 0);
  std::copy(tool.begin(), tool.end(), tool_part.begin());
  // Only the CheckSum needs clearing, because the security entry of an unsigned tool is zero
  // already.
  PutLe32(tool_part, testing::kPeChecksumAt, 0);
  const std::string expected = Sha256Hex(tool_part);
  for (const char* name : {"tool.exe", "signed.exe", "packed.exe", "packed-signed.exe"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ToolPartSha256Hex(dir / name), expected);
  }

  // Any other byte of the tool part counts, the zero fill's included.
  for (const std::uint64_t at :
       {std::uint64_t{0x300}, testing::kPeChecksumAt + 4, IMAGE_HEADER_OFFSET - 1}) {
    // Offset 0x300 lies in the tool's pattern. CheckSum + 4 is the first byte behind the four that
    // are left out, so it would expose a cleared range that is too wide. The last offset is the
    // final byte of the fill.
    SCOPED_TRACE(at);
    Bytes changed = ReadFile(dir / "packed.exe");
    changed[at] ^= 1;
    WriteFile(dir / "changed.exe", changed);
    EXPECT_NE(ToolPartSha256Hex(dir / "changed.exe"), expected);
  }
  // The image behind 2 MiB does not.
  Bytes other_payload = ReadFile(dir / "packed.exe");
  other_payload.push_back(0x42);
  // The length field follows the added byte, 9 to 10, so the file stays a consistent image and
  // differs only from 2 MiB on.
  PutLe32(other_payload, IMAGE_HEADER_OFFSET, 10);
  WriteFile(dir / "changed.exe", other_payload);
  EXPECT_EQ(ToolPartSha256Hex(dir / "changed.exe"), expected);
  EXPECT_EQ(ToolPartSha256Hex(dir / "missing.exe"), std::nullopt);
}

// The binary itself: argument handling and exit codes.
class PackBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    // The program is looked up beside the test executable, so the working directory does not
    // matter.
    binary_ = SelfExecutablePath().parent_path() / "torvane-pack";
#ifdef _WIN32
    binary_ += ".exe";
#endif
    // GTEST_SKIP returns from SetUp and keeps the test body from running, so a build without the
    // program skips these tests instead of failing them.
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
    int status = _wsystem(Utf8ToWide(command).c_str());
    // Wine's cmd now and then fails to start a program that is there,
    // with this line and errorlevel 9009; only that is run once more, and
    // said so.
    if (status == 9009 && ReadLog(log).starts_with("Can't recognize '")) {
      std::cout << "RETRIED: the packer attempt 1: cmd did not start it; log: " << ReadLog(log)
                << std::flush;
      status = _wsystem(Utf8ToWide(command).c_str());
    }
#else
    const int status = std::system(command.c_str());
#endif
    // The log has to be read before it is removed below. Removing it also keeps the directory free
    // of files the tests did not make.
    if (output != nullptr) *output = ReadLog(log);
    std::filesystem::remove(log);
#ifdef _WIN32
    return status;
#else
    // std::system returns a wait status, not an exit code. A program ended by a signal gives -1,
    // which matches none of the codes the tests expect.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
  }

  // Reads in binary and drops carriage returns, so one expected text serves every platform. The
  // stream closes on return, which lets Run delete the log afterwards. A log that cannot be opened
  // reads as an empty string.
  static std::string ReadLog(const std::filesystem::path& log) {
    std::ifstream in(log, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::string read = text.str();
    std::erase(read, '\r');  // Windows writes text with CRLF
    return read;
  }

  // Gives the full path in double quotes, so a temporary directory with spaces in its name stays
  // one argument.
  std::string File(const char* name) {
    // Appended piece by piece, for the same reason as in Run.
    std::string quoted = "\"";
    quoted += (dir_ / name).string();
    quoted += '"';
    return quoted;
  }

  // Google Test builds a new fixture object for each test, so each one starts with its own
  // directory.
  TempDir dir_;
  std::filesystem::path binary_;
};

// The steps build on each other: out.exe and s.exe, made by early runs, are inputs of later ones.
// The exit codes checked are 0 for success, 1 for a file or name that is refused or holds no
// image, and 2 for a wrong command line.
TEST_F(PackBinary, PacksInspectsAndRefuses) {
  std::string output;
  // The name is given as UTF-8 with letters outside ASCII and has to come back unchanged from
  // --info below, which covers the way through the command line, the header's UTF-16 and the
  // output.
  EXPECT_EQ(Run(File("tool.exe") + " " + File("fw.bin") + " -o " + File("out.exe") +
                " --name \"Gr\xC3\xBC\xC3\x9F\""),
            0);
  EXPECT_EQ(Run("--info " + File("out.exe"), &output), 0);
  // The tool part: kTool and zeros to 2 MiB (no PE headers to clear).
  EXPECT_EQ(output,
            "out.exe: well-formed firmware image\n  name: Gr\xC3\xBC\xC3\x9F\n  payload: 9 bytes "
            "at offset 2097664\n"
            "  certificate table: none behind the payload\n"
            "  packed: 11 bytes in 1 blocks of 32\n  reserved word: 0x00000000\n"
            "  tool part SHA-256: "
            "52cc220d6ab1a09b60c18d577316a6825d64f747fd7eeb17ad73ff6fc23017fd\n");

  // A bare tool has no image, hence exit code 1, but its hash is still printed. It equals that of
  // out.exe, because a short tool is hashed as if filled with zeros up to 2 MiB.
  EXPECT_EQ(Run("--info " + File("tool.exe"), &output), 1);
  EXPECT_NE(output.find("no firmware image"), std::string::npos) << output;
  EXPECT_NE(output.find("\n  tool part SHA-256: "
                        "52cc220d6ab1a09b60c18d577316a6825d64f747fd7eeb17ad73ff6fc23017fd\n"),
            std::string::npos)
      << output;
  // A packed file is longer than 2 MiB, so it cannot serve as a tool again.
  EXPECT_EQ(Run(File("out.exe") + " " + File("fw.bin") + " -o " + File("again.exe"), &output), 1);
  EXPECT_NE(output.find("must be smaller than 2097152"), std::string::npos) << output;
  EXPECT_EQ(Run(File("tool.exe") + " " + File("fw.bin") + " -o " + File("x.exe") + " --name " +
                    std::string(250, 'n'),
                &output),
            1);
  EXPECT_NE(output.find("at most 249"), std::string::npos) << output;
  EXPECT_FALSE(std::filesystem::exists(dir_ / "x.exe"));

  // A signed tool packs with one line about its signature; signed once
  // packed, it is refused.
  WriteFile(dir_ / "signed.exe", Signed(PeTool(), 5));
  EXPECT_EQ(Run(File("signed.exe") + " " + File("fw.bin") + " -o " + File("s.exe"), &output), 0);
  // The prefix test and the count of one newline together show that the notice is all the program
  // prints on success.
  EXPECT_EQ(output.rfind("torvane-pack: removed the signature of ", 0), 0u) << output;
  EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << output;
  Bytes packed_signed = ReadFile(dir_ / "s.exe");
  // The packed file kept the tool's PE headers with a cleared entry, so it can be signed like any
  // other executable.
  testing::AppendCertificateTable(packed_signed, testing::kPe32PlusSecurityEntryAt, 7, 1000);
  WriteFile(dir_ / "s.exe", packed_signed);
  // A signature behind the payload does not spoil the image: inspection still succeeds, while
  // packing the same file again is refused below.
  EXPECT_EQ(Run("--info " + File("s.exe"), &output), 0);
  EXPECT_NE(output.find("\n  certificate table: 1000 bytes at offset "), std::string::npos)
      << output;
  EXPECT_EQ(Run(File("s.exe") + " " + File("fw.bin") + " -o " + File("again.exe"), &output), 1);
  EXPECT_NE(output.find("is already packed and signed"), std::string::npos) << output;
  EXPECT_FALSE(std::filesystem::exists(dir_ / "again.exe"));

  EXPECT_EQ(Run(File("tool.exe") + " " + File("fw.bin")), 2);  // no -o
  // A second file after --info is a usage error and is not silently ignored.
  EXPECT_EQ(Run("--info " + File("out.exe") + " " + File("tool.exe")), 2);
  EXPECT_EQ(Run("--bogus"), 2);
  EXPECT_EQ(Run("--version", &output), 0);
  EXPECT_EQ(output, "1.0.0\n");
  EXPECT_EQ(Run("--help", &output), 0);
  // The help has to give the same name limit that the refusal above reports.
  EXPECT_NE(output.find("249"), std::string::npos);
}

}  // namespace
}  // namespace torvane
