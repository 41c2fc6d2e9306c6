/*
 * Checks the messages sent to the device and the recognition of its answers, byte by byte. Counts
 * and block numbers travel as three 7-bit fields, highest first, because the bytes between F0 and
 * F7 must stay below 0x80. The builder tests go from the block count to the start message and the
 * data blocks, and the recogniser tests set near misses beside the exact replies.
 */
#include "core/wire/message_formats.h"

#include <gtest/gtest.h>

#include <vector>

namespace torvane {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(MessageFormats, ProbesDifferOnlyInTheirNumber) {
  EXPECT_EQ(BuildProbe(1), PROBE_1);
  EXPECT_EQ(BuildProbe(2), PROBE_2);
}

TEST(MessageFormats, StartMessageCarriesTheBlockCountInSevenBitFields) {
  struct Case {
    std::uint64_t packed_length;
    std::uint32_t block_count;
    Bytes fields;
  };
  // The count is the packed length divided by 32, rounded up: 32 bytes give 1 block and 33 give 2.
  // The fields are base-128 digits, so 20000 = 1 * 16384 + 28 * 128 + 32 becomes 01 1C 20.
  const Case cases[] = {
      {639990, 20000, {0x01, 0x1C, 0x20}},  // worked example
      {10, 1, {0x00, 0x00, 0x01}},          // end-to-end example
      {32, 1, {0x00, 0x00, 0x01}},
      {33, 2, {0x00, 0x00, 0x02}},
      {127u * 32, 127, {0x00, 0x00, 0x7F}},
      {128u * 32, 128, {0x00, 0x01, 0x00}},
      {16383u * 32, 16383, {0x00, 0x7F, 0x7F}},
      {16384u * 32, 16384, {0x01, 0x00, 0x00}},
      {2097151ull * 32, 2097151, {0x7F, 0x7F, 0x7F}},
      {74733, 2336, {0x00, 0x12, 0x20}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.packed_length);
    EXPECT_EQ(BlockCount(c.packed_length), c.block_count);
    const auto message = BuildStartMessage(c.block_count);
    const Bytes expected = {0xF0,        0x51,        0x54, 0x18, c.fields[0],
                            c.fields[1], c.fields[2], 0x29, 0xF7};
    EXPECT_EQ(Bytes(message.begin(), message.end()), expected);
  }
}

TEST(MessageFormats, BlockCountKeepsTheLow32Bits) {
  EXPECT_EQ(BlockCount((1ull << 37) + 1), 1u);  // (2^37 + 32) >> 5 = 2^32 + 1
}

TEST(MessageFormats, DataBlocksMatchTheWorkedExamples) {
  struct Case {
    std::uint32_t number;
    Bytes data;
    Bytes expected;
  };
  // The two bytes after F0 are the checksum, low seven bits first, summed from the 51 to the last
  // data byte. For block 300 that is 189 + 2 + 44 + 4 * 127 = 743 = 5 * 128 + 103, sent as 67 05.
  const Case cases[] = {
      {300,
       {0x7F, 0x7F, 0x7F, 0x7F},
       {0xF0, 0x67, 0x05, 0x51, 0x54, 0x18, 0x00, 0x02, 0x2C, 0x7F, 0x7F, 0x7F, 0x7F, 0xF7}},
      {1,
       {0x55, 0x01, 0x02, 0x7F, 0x7F, 0x00, 0x00, 0x43, 0x00, 0x5A},
       {0xF0, 0x31, 0x05, 0x51, 0x54, 0x18, 0x00, 0x00, 0x01, 0x55,
        0x01, 0x02, 0x7F, 0x7F, 0x00, 0x00, 0x43, 0x00, 0x5A, 0xF7}},
      {1, {0x00}, {0xF0, 0x3E, 0x01, 0x51, 0x54, 0x18, 0x00, 0x00, 0x01, 0x00, 0xF7}},
      {128, {0x00}, {0xF0, 0x3E, 0x01, 0x51, 0x54, 0x18, 0x00, 0x01, 0x00, 0x00, 0xF7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    std::uint8_t out[64] = {};
    const std::size_t length = BuildDataBlock(c.number, c.data, out);
    EXPECT_EQ(Bytes(out, out + length), c.expected);
  }
}

TEST(MessageFormats, LargestBlockChecksumFitsFourteenBits) {
  const Bytes data(32, 0x7F);
  const std::uint16_t sum = BlockChecksum(kMaxBlockCount, data);
  // 189 is 0x51 + 0x54 + 0x18. The total of 4634 lies well below 16384, where two 7-bit fields
  // would overflow.
  EXPECT_EQ(sum, 189 + 3 * 127 + 32 * 127);
  std::uint8_t out[64] = {};
  EXPECT_EQ(BuildDataBlock(kMaxBlockCount, data, out), kMaxDataBlockLength);
  // Leaves out the F0 at the start and the F7 at the end, which do have bit 7 set.
  for (std::size_t i = 1; i + 1 < kMaxDataBlockLength; ++i) EXPECT_LT(out[i], 0x80) << i;
}

TEST(MessageFormats, RecognisesOnlyExactReplies) {
  struct Case {
    const char* what;
    Bytes bytes;
    Reply expected;
  };
  const Bytes p1(PROBE_1_REPLY.begin(), PROBE_1_REPLY.end());
  const Bytes p2(PROBE_2_REPLY.begin(), PROBE_2_REPLY.end());
  Bytes p2_long = p2;
  p2_long.push_back(0xF7);
  Bytes p1_changed = p1;
  p1_changed[6] = 0x01;
  const Case cases[] = {
      {"probe 1 reply", p1, Reply::kProbe1Reply},
      {"probe 2 reply", p2, Reply::kProbe2Reply},
      {"9 bytes starting with a reply", p2_long, Reply::kNone},
      {"7 bytes", Bytes(p1.begin(), p1.end() - 1), Reply::kNone},
      {"one byte differs", p1_changed, Reply::kNone},
      {"a probe is no reply", Bytes(PROBE_1.begin(), PROBE_1.end()), Reply::kNone},
      {"nothing", {}, Reply::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(RecognizeSysEx(c.bytes.data(), c.bytes.size()), c.expected);
  }
}

TEST(MessageFormats, RecognisesOnlyExactNotes) {
  struct Case {
    std::uint32_t message;
    Reply expected;
  };
  // The status is the low byte, then the key, then the velocity: 0x545190 is 90 51 54. The NAK is
  // a note on with velocity 0, and the real note off 80 61 00 is not taken for it.
  const Case cases[] = {
      {0x545190, Reply::kAck},  {0x006190, Reply::kNak},
      {0x535190, Reply::kNone},                              // velocity 83
      {0x545191, Reply::kNone},                              // channel 2
      {0x006180, Reply::kNone},                              // note off
      {0x546190, Reply::kNone}, {0x01545190, Reply::kNone},  // a stray high byte
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(RecognizeShort(c.message), c.expected);
  }
}

}  // namespace
}  // namespace torvane
