/*
 * Writes firmware containers to a temporary directory, runs LoadFirmwareImage on them and checks
 * what it reports and what it hands over for sending. Load() is the common path: it wires a
 * recording listener and a simulated clock to a reporter, then copies the status lines, the packed
 * bytes and the pauses into one LoadResult. Two tables cover plain and signed containers, mostly
 * by building a good file and then damaging one part of it. The other tests cover a layout written
 * by hand, unreadable paths, reading in chunks and the size limit.
 */
#include "core/upgrade/firmware_loading.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/image/firmware_image.h"
#include "core/image/image_writer.h"
#include "core/wire/seven_bit.h"
#include "sim/sim_clock.h"
#include "testing/payload/payload.h"
#include "testing/rigs/image_test_files.h"

namespace torvane {
namespace {

using testing::Bytes;
using testing::PutLe32;
using testing::RawContainer;
using testing::TempDir;
using testing::WriteFile;
using Lines = std::vector<std::wstring>;

// Keeps the status lines in the order they arrive and drops progress and end events, which these
// tests do not look at.
class RecordingEvents : public RunEvents {
 public:
  void OnStatus(const std::wstring& text) override { lines.push_back(text); }
  void OnProgress(const RunProgress&) override {}
  void OnEnd(const RunResult&) override {}
  Lines lines;
};

// A copy of everything one load produced, so the checks can run after the clock, the reporter and
// the packed buffer are gone. `nothing_handed_over` records whether the buffer pointer was null,
// which a length of 0 alone would not show.
struct LoadResult {
  Lines lines;
  std::uint64_t remaining;
  Bytes packed;  // the first `remaining` bytes handed over
  bool nothing_handed_over;
  std::size_t pauses;  // 10 ms pauses on the run's clock
};

// The objects are declared in the order they depend on each other: the clock uses the timeline,
// and the reporter uses both the listener and the clock.
LoadResult Load(const std::filesystem::path& path) {
  SimScheduler timeline(SimTimeMode::kVirtual);
  SimClock clock(timeline);
  RecordingEvents events;
  UpgradeReporter reporter(events, clock);
  const PackedFirmware packed = LoadFirmwareImage(path, reporter);
  std::size_t pauses = 0;
  // Only sleeps of exactly 10 ms are counted, so a pause of another length shows up as a missing
  // one.
  for (const auto& pause : clock.Sleeps())
    pauses += pause.length == std::chrono::milliseconds(10) ? 1 : 0;
  LoadResult result{events.lines, packed.length, {}, packed.bytes == nullptr, pauses};
  // Without a buffer there is no range to copy, and `packed` stays empty.
  if (packed.bytes) result.packed.assign(packed.bytes.get(), packed.bytes.get() + packed.length);
  return result;
}

std::wstring Wide(std::initializer_list<std::uint32_t> units) {
  std::wstring text;
  for (const auto u : units) text.push_back(static_cast<wchar_t>(u));
  return text;
}

// Packing puts one byte in front of each group of up to 7 and moves the top bits there, the first
// byte's into bit 0. In the first group bytes 0, 2, 4 and 6 have the top bit set, giving 0x55, and
// 0x81 becomes 0x01. The last byte, 0x5A, forms a group of its own behind 0x00, so 8 bytes become
// 10.
const Bytes kExample = {0x81, 0x02, 0xFF, 0x7F, 0x80, 0x00, 0xC3, 0x5A};
const Bytes kExamplePacked = {0x55, 0x01, 0x02, 0x7F, 0x7F, 0x00, 0x00, 0x43, 0x00, 0x5A};
const std::wstring kMismatch = L"ERROR:: firmware length no match";

TEST(ImageLoader, ReportsAndPacksAsTheContainerSays) {
  // `file` is a function so that each image, 2 MiB or more, is built only when its case runs. An
  // empty `packed` next to a `remaining` above 0 means that the bytes are not compared.
  struct Case {
    const char* what;
    std::function<Bytes()> file;
    Lines lines;
    std::uint64_t remaining;
    Bytes packed;
  };
  // The NUL is appended by hand because construction from a literal stops at the terminator. The
  // name is then 7 units long, the length the cases pass.
  const std::u16string fw = std::u16string(u"fw.bin") + u'\0';
  // 301 units take 602 bytes. The name starts 12 bytes into the header and the payload 512 bytes
  // in, which leaves room for 500, so the last 102 bytes are read as payload.
  const std::u16string long_name = std::u16string(300, u'x') + u'\0';
  const Case cases[] = {
      {"exactly 2 MiB: no header read",
       [] { return Bytes(IMAGE_HEADER_OFFSET, 0xFF); },
       {L"Please check file: firmware.exe"},
       0,
       {}},
      {"worked example",
       [&] { return RawContainer(fw, 7, kExample); },
       {L"fw.bin", L"Loading firmware data 8 Bytes"},
       10,
       kExamplePacked},
      {"empty payload: nothing to send",
       [&] { return RawContainer(fw, 7, {}); },
       {L"fw.bin", L"Loading firmware data 0 Bytes"},
       0,
       {}},
      {"payloadLength one too many",
       [&] {
         // The file holds 8 payload bytes; only the length in the header is changed, so the two
         // disagree by one.
         Bytes f = RawContainer(fw, 7, kExample);
         PutLe32(f, IMAGE_HEADER_OFFSET, 9);
         return f;
       },
       {L"fw.bin", kMismatch},
       0,
       {}},
      {"payloadLength one too few",
       [&] {
         // A byte left over after the payload is refused just like a missing one: the length has
         // to match exactly.
         Bytes f = RawContainer(fw, 7, kExample);
         PutLe32(f, IMAGE_HEADER_OFFSET, 7);
         return f;
       },
       {L"fw.bin", kMismatch},
       0,
       {}},
      {"file ends inside the name: shown as far as stored",
       [&] {
         Bytes f = RawContainer(fw, 7, {});
         PutLe32(f, IMAGE_HEADER_OFFSET, 0);
         // Seven bytes of the name remain: three whole units, "fw.", and one byte of the "b". The
         // half unit must not appear in the reported name.
         f.resize(IMAGE_HEADER_OFFSET + kHeaderName + 2 * 3 + 1);  // half a fourth unit
         return f;
       },
       {L"fw.", kMismatch},
       0,
       {}},
      {"file ends inside the first header word",
       [] { return Bytes(IMAGE_HEADER_OFFSET + 1, 0); },
       {L"", kMismatch},
       0,
       {}},
      {"any reservedWord",
       [&] { return RawContainer(fw, 7, kExample, 0xFFFFFFFF); },
       {L"fw.bin", L"Loading firmware data 8 Bytes"},
       10,
       kExamplePacked},
      {"name cut at its first NUL",
       [] { return RawContainer(std::u16string(u"ab\0cd\0", 6), 6, kExample); },
       {L"ab", L"Loading firmware data 8 Bytes"},
       10,
       kExamplePacked},
      {"name without NUL: all nameLength units",
       [] { return RawContainer(u"abcdxy", 4, kExample); },
       {L"abcd", L"Loading firmware data 8 Bytes"},
       10,
       kExamplePacked},
      {"name over 256 units runs into the payload and is cut to 256",
       [&] { return RawContainer(long_name, 301, {}); },
       {std::wstring(256, L'x'), L"Loading firmware data 102 Bytes"},
       PackedLength(102),
       {}},
      {"lone surrogate",
       [] {
         // Where wchar_t has 4 bytes the lone surrogate is expected as the replacement character
         // 0xFFFD; where it has 2 bytes the unit passes through unchanged.
         return RawContainer({u'a', 0xD800, u'b', 0}, 4, kExample);
       },
       {sizeof(wchar_t) == 4 ? Wide({'a', 0xFFFD, 'b'}) : Wide({'a', 0xD800, 'b'}),
        L"Loading firmware data 8 Bytes"},
       10,
       kExamplePacked},
      {"name beyond the BMP",
       [] { return RawContainer(u"\U0001F3B9.bin", 7, kExample); },
       {L"\U0001F3B9.bin", L"Loading firmware data 8 Bytes"},
       10,
       kExamplePacked},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one path, so each file replaces the one before it, even when it is shorter.
    const auto path = dir / "firmware.exe";
    WriteFile(path, c.file());
    const LoadResult result = Load(path);
    EXPECT_EQ(result.lines, c.lines);
    EXPECT_EQ(result.remaining, c.remaining);
    // The buffer must be null exactly when there is nothing to send.
    EXPECT_EQ(result.nothing_handed_over, c.remaining == 0);
    // Every line the loading words is followed by the worker's pause.
    EXPECT_EQ(result.pauses, c.lines.size());
    if (!c.packed.empty()) {
      EXPECT_EQ(result.packed, c.packed);
    }
  }
}

// One container written byte by byte, without the product's offsets: the
// layout the packaging tool writes and every shipped tool reads. A field moved
// or two fields swapped in image_layout.h make the reader report something
// else and the writer write other bytes.
TEST(ImageLoader, AContainerWrittenByHandIsReadAndWrittenAlike) {
  // Offsets from the start of the file; every byte not listed is 0.
  const struct {
    std::uint32_t offset;
    Bytes bytes;
  } written[] = {
      {0x000000, {'M', 'Z'}},                // the tool
      {0x200000, {0x08, 0x00, 0x00, 0x00}},  // payload length: 8 bytes
      {0x200004, {0x00, 0x00, 0x00, 0x00}},  // reserved word
      {0x200008, {0x07, 0x00, 0x00, 0x00}},  // name length: 7 units, NUL included
      {0x20000C, {'f', 0, 'w', 0, '.', 0, 'b', 0, 'i', 0, 'n', 0, 0, 0}},  // "fw.bin", UTF-16LE
      {0x200200, {0x81, 0x02, 0xFF, 0x7F, 0x80, 0x00, 0xC3, 0x5A}},        // the payload
  };
  // The payload begins at 0x200200 and has 8 bytes, so the file ends at 0x200208.
  Bytes file(0x200208, 0);
  for (const auto& [offset, bytes] : written)
    std::copy(bytes.begin(), bytes.end(), file.begin() + offset);

  TempDir dir;
  WriteFile(dir / "firmware.exe", file);
  const LoadResult result = Load(dir / "firmware.exe");
  EXPECT_EQ(result.lines, (Lines{L"fw.bin", L"Loading firmware data 8 Bytes"}));
  EXPECT_EQ(result.remaining, 10u);
  EXPECT_EQ(result.packed, kExamplePacked);

  // The tool is only two bytes long, so the packer has to fill the gap up to the header at 2 MiB
  // with zeros to match the file above.
  WriteFile(dir / "tool.exe", {'M', 'Z'});
  WriteFile(dir / "fw.bin", kExample);
  const PackResult packed =
      PackToolFile(dir / "tool.exe", dir / "fw.bin", dir / "packed.exe", u"fw.bin");
  ASSERT_TRUE(packed.ok()) << packed.message;
  // Whole files are compared, so a stray byte in a gap between the fields fails too.
  EXPECT_EQ(testing::ReadFile(dir / "packed.exe"), file);
}

// Signing pads the file to a multiple of 8 bytes and appends its certificate
// table: the payload then ends where the padding begins, and only there.
TEST(ImageLoader, SignedToolsEndThePayloadWhereTheSignatureBegins) {
  using testing::AppendCertificateTable;
  using testing::PeKind;
  using testing::SecurityEntryAt;
  using testing::WritePeHeaders;
  const std::u16string fw = std::u16string(u"fw.bin") + u'\0';
  // 9 bytes end one byte past a multiple of 8: 7 bytes of padding.
  const Bytes nine = {0x81, 0x02, 0xFF, 0x7F, 0x80, 0x00, 0xC3, 0x5A, 0x10};
  // The second group now holds 0x5A and 0x10 behind one 0x00: 8 + 3 = 11 bytes.
  const Bytes nine_packed = {0x55, 0x01, 0x02, 0x7F, 0x7F, 0x00, 0x00, 0x43, 0x00, 0x5A, 0x10};
  // The payload starts at a multiple of 8, so 8 bytes need no padding and 9 need 7. The
  // certificate table is 1000 bytes long; the cases below that write 999 or 1001 miss the end of
  // the file by one.
  const auto signed_file = [&](PeKind kind, const Bytes& payload, std::size_t padding) {
    Bytes f = RawContainer(fw, 7, payload);
    WritePeHeaders(f, kind);
    AppendCertificateTable(f, SecurityEntryAt(kind), padding, 1000);
    return f;
  };
  // The signed PE32+ file with 7 bytes of padding, changed by `change`.
  const auto changed = [&](std::function<void(Bytes&)> change) {
    // Captures by copy, because the returned function runs after `change`, a parameter of the
    // outer lambda, is gone.
    return [=] {
      Bytes f = signed_file(PeKind::kPe32Plus, nine, 7);
      change(f);
      return f;
    };
  };
  // The security entry is two 32-bit values: the table's offset in the file, then at `entry + 4`
  // its length.
  const std::uint64_t entry = testing::kPe32PlusSecurityEntryAt;
  // Payload and padding take 9 + 7 = 16 bytes, so `table - 3` is a padding byte and `table - 8` is
  // the last payload byte.
  const std::uint64_t table = IMAGE_PAYLOAD_OFFSET + 9 + 7;
  const Lines nine_loaded = {L"fw.bin", L"Loading firmware data 9 Bytes"};
  const Lines refused = {L"fw.bin", kMismatch};

  struct Case {
    const char* what;
    std::function<Bytes()> file;
    Lines lines;
    Bytes packed;
  };
  const Case cases[] = {
      {"PE32+, no padding",
       [&] { return signed_file(PeKind::kPe32Plus, kExample, 0); },
       {L"fw.bin", L"Loading firmware data 8 Bytes"},
       kExamplePacked},
      {"PE32, no padding",
       [&] { return signed_file(PeKind::kPe32, kExample, 0); },
       {L"fw.bin", L"Loading firmware data 8 Bytes"},
       kExamplePacked},
      {"PE32+, 7 bytes of padding", [&] { return signed_file(PeKind::kPe32Plus, nine, 7); },
       nine_loaded, nine_packed},
      {"PE32, 7 bytes of padding", [&] { return signed_file(PeKind::kPe32, nine, 7); }, nine_loaded,
       nine_packed},
      {"8 bytes of padding",
       [&] { return signed_file(PeKind::kPe32Plus, kExample, 8); },
       refused,
       {}},
      {"a padding byte is not zero", changed([&](Bytes& f) { f[table - 3] = 0x01; }), refused, {}},
      {"the table starts inside the payload",
       changed([&](Bytes& f) {
         // The start moves back by 8 and the length grows by 8, so the table still ends with the
         // file and only its start is wrong.
         testing::PutLe32(f, entry, static_cast<std::uint32_t>(table - 8));
         testing::PutLe32(f, entry + 4, 1008);
       }),
       refused,
       {}},
      {"the table ends before the end of the file",
       changed([&](Bytes& f) { testing::PutLe32(f, entry + 4, 999); }),
       refused,
       {}},
      {"the table runs past the end of the file",
       changed([&](Bytes& f) { testing::PutLe32(f, entry + 4, 1001); }),
       refused,
       {}},
      {"the entry points outside the file",
       changed([&](Bytes& f) {
         // The sum of the two values is 0x100000008, which would wrap to 8 in 32 bits and look
         // like an end inside the file.
         testing::PutLe32(f, entry, 0xFFFFFFF8);
         testing::PutLe32(f, entry + 4, 0x10);
       }),
       refused,
       {}},
      {"the entry's length wraps around",
       changed([&](Bytes& f) { testing::PutLe32(f, entry + 4, 0xFFFFFFFF); }),
       refused,
       {}},
      {"the header's payload length is 1 short",
       changed([&](Bytes& f) { testing::PutLe32(f, IMAGE_HEADER_OFFSET, 8); }),
       refused,
       {}},
      {"no MZ", changed([&](Bytes& f) { f[0] = 'X'; }), refused, {}},
      {"no PE signature", changed([&](Bytes& f) { f[0x82] = 1; }), refused, {}},
      {"an optional header of another kind",
       changed([&](Bytes& f) { f[0x99] = 0x01 | 0x04; }),
       refused,
       {}},
      {"the optional header ends before the security entry",
       changed([&](Bytes& f) { f[0x94] = 0x90 + 7; }),
       refused,
       {}},
      {"four data directory entries",
       changed([&](Bytes& f) { testing::PutLe32(f, 0x104, 4); }),
       refused,
       {}},
      {"PE headers cut by the 2 MiB mark",
       changed([&](Bytes& f) {
         // The headers moved to 2 MiB - 0xA0, as far as they fit: the
         // security entry (0xA8 bytes in) would lie in the image header.
         std::copy(f.begin() + 0x80, f.begin() + 0x120, f.begin() + IMAGE_HEADER_OFFSET - 0xA0);
         // The value at 0x3C is the position of the PE headers, so the reader is led to the moved
         // copy.
         testing::PutLe32(f, 0x3C, static_cast<std::uint32_t>(IMAGE_HEADER_OFFSET - 0xA0));
       }),
       refused,
       {}},
      {"PE pointer beyond the file",
       changed([&](Bytes& f) { testing::PutLe32(f, 0x3C, ~0u); }),
       refused,
       {}},
      {"an unsigned tool with padding and a tail",
       changed([&](Bytes& f) {
         // With a zero entry the file names no certificate table, so the padding and the 1000
         // bytes behind it count as surplus after the payload.
         testing::PutLe32(f, entry, 0);
         testing::PutLe32(f, entry + 4, 0);
       }),
       refused,
       {}},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto path = dir / "firmware.exe";
    WriteFile(path, c.file());
    const LoadResult result = Load(path);
    EXPECT_EQ(result.lines, c.lines);
    // Refused cases list no packed bytes, so they expect a length of 0 here.
    EXPECT_EQ(result.remaining, c.packed.size());
    EXPECT_EQ(result.packed, c.packed);
  }
}

TEST(ImageLoader, UnreadableFilesEndWithALineOfTheirOwn) {
  TempDir dir;
  // A folder exists but cannot be read as a file, so it must end with the same line as a missing
  // one.
  std::filesystem::create_directory(dir / "a folder");
  for (const char* name : {"missing.exe", "a folder"}) {
    SCOPED_TRACE(name);
    const LoadResult result = Load(dir / name);
    // Widening char by char is enough because both names are plain ASCII.
    const std::wstring wide_name(name, name + std::strlen(name));
    EXPECT_EQ(result.lines, Lines{L"ERROR:: cannot read firmware file: " + wide_name});
    EXPECT_EQ(result.remaining, 0u);
    EXPECT_TRUE(result.nothing_handed_over);
  }
}

// The payload is read in 1 MiB chunks; a length that is no multiple of 7 or
// of the chunk makes groups straddle the chunk boundaries.
TEST(ImageLoader, PacksALargePayloadReadInChunks) {
  // Two and a half chunks plus 3 bytes are 2621443 bytes, which leaves 6 over when divided by 7.
  // The first chunk ends 4 bytes into a group, so the packer has to carry an unfinished group into
  // the next chunk.
  const Bytes payload = payload::Payload(kImageReadChunk * 2 + kImageReadChunk / 2 + 3, 11);
  TempDir dir;
  const auto path = dir / "big.exe";
  WriteFile(path, RawContainer(std::u16string(u"big.bin") + u'\0', 8, payload));

  const LoadResult result = Load(path);
  EXPECT_EQ(result.lines, (Lines{L"big.bin", L"Loading firmware data " +
                                                 std::to_wstring(payload.size()) + L" Bytes"}));
  ASSERT_EQ(result.remaining, PackedLength(payload.size()));
  // Unpacking must give back the payload, which checks every group without a second packed copy to
  // compare with.
  EXPECT_EQ(Unpack7Bit(result.packed), payload);
}

// Block numbers have 21 bits: an image that needs one block more is refused
// before anything is allocated or sent.
TEST(ImageLoader, RefusesAnImageBeyondTheLastBlockNumber) {
  TempDir dir;
  const auto path = dir / "huge.exe";

  // A block carries 28 payload bytes, and 2097151 blocks carry 58720228. One byte more needs block
  // 2097152, which does not fit in 21 bits.
  testing::WriteSparseImage(path, static_cast<std::uint32_t>(kMaxPayloadLength + 1));
  LoadResult result = Load(path);
  EXPECT_EQ(result.lines,
            (Lines{L"big.bin", L"ERROR:: firmware too large: 2097152 blocks, at most 2097151"}));
  EXPECT_EQ(result.remaining, 0u);
  EXPECT_TRUE(result.nothing_handed_over);

  // The largest length that fits must still load, which pins the limit from both sides.
  testing::WriteSparseImage(path, static_cast<std::uint32_t>(kMaxPayloadLength));
  result = Load(path);
  EXPECT_EQ(result.lines, (Lines{L"big.bin", L"Loading firmware data 58720228 Bytes"}));
  EXPECT_EQ(result.remaining, kMaxPackedLength);
  EXPECT_EQ(BlockCount(result.remaining), kMaxBlockCount);
}

}  // namespace
}  // namespace torvane
