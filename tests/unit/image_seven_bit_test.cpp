/*
 * Checks the packing of 8-bit data into bytes below 0x80 and the way back. A group of up to seven
 * bytes becomes one byte of high bits followed by the low seven bits of each. PackAll makes the
 * one-call packing for the fixed examples and the round trips, and its result is the reference for
 * the SevenBitPacker fed in pieces. The last test hands malformed input to the unpacker.
 */
#include "core/wire/seven_bit.h"
#include "testing/payload/payload.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace torvane {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes PackAll(const Bytes& in) {
  // The 0xEE fill has bit 7 set, which a packed byte must not have, so a byte the packer skipped
  // shows up in the comparisons.
  Bytes out(PackedCapacity(in.size()), 0xEE);
  const auto length = Pack7Bit(in, out.data());
  EXPECT_EQ(length, PackedLength(in.size()));
  out.resize(length);
  return out;
}

TEST(ImageSevenBit, PacksTheWorkedExamples) {
  struct Case {
    const char* what;
    Bytes in;
    Bytes out;
  };
  // Bit 6 of the high-bits byte belongs to the first byte of a group and bit 0 to the seventh. In
  // the first case 81, FF, 80 and C3 sit at positions 1, 3, 5 and 7, which gives 0x40 + 0x10 +
  // 0x04 + 0x01 = 0x55.
  const Case cases[] = {
      {"two groups, the second of one byte",
       {0x81, 0x02, 0xFF, 0x7F, 0x80, 0x00, 0xC3, 0x5A},
       {0x55, 0x01, 0x02, 0x7F, 0x7F, 0x00, 0x00, 0x43, 0x00, 0x5A}},
      {"one byte", {0xF0}, {0x40, 0x70}},
      {"empty", {}, {}},
      {"7 bytes: one full group, first and last top bits",
       {0x80, 0x01, 0x02, 0x03, 0x04, 0x05, 0x86},
       {0x41, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06}},
      {"8 bytes: 10 packed", {0, 1, 2, 3, 4, 5, 6, 0xFF}, {0x00, 0, 1, 2, 3, 4, 5, 6, 0x40, 0x7F}},
      {"14 bytes: 16 packed, all top bits",
       Bytes(14, 0xFF),
       {0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F,
        0x7F}},
      {"no byte at or above 0x80",
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9},
       {0x00, 0, 1, 2, 3, 4, 5, 6, 0x00, 7, 8, 9}},
      {"last group of 6 leaves bit 0 clear",
       {0, 0, 0, 0, 0, 0, 0, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80},
       {0x00, 0, 0, 0, 0, 0, 0, 0, 0x7E, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(PackAll(c.in), c.out);
  }
}

TEST(ImageSevenBit, RoundTripsEverySmallSize) {
  for (std::size_t n = 0; n <= 50; ++n) {
    SCOPED_TRACE(n);
    const Bytes payload = payload::Payload(n, static_cast<std::uint32_t>(n));
    const Bytes packed = PackAll(payload);
    // One extra byte for each group begun: 7 bytes give 8, 8 give 10 and 50 give 58.
    EXPECT_EQ(packed.size(), n + (n + 6) / 7);
    for (const auto b : packed) ASSERT_LT(b, 0x80);
    EXPECT_EQ(Unpack7Bit(packed), payload);
  }
}

// The loader feeds the packer whatever each read returned, so groups straddle
// pieces at every possible offset.
TEST(ImageSevenBit, FeedingInPiecesGivesTheSameBytesAsOneCall) {
  // 300007 is 7 * 42858 + 1, so the last group holds a single byte.
  const Bytes payload = payload::Payload(300007, 7);
  const Bytes whole = PackAll(payload);
  const std::size_t piece_sizes[] = {1, 2, 3, 5, 6, 7, 8, 9, 13, 4099, 65536};
  for (const std::size_t piece : piece_sizes) {
    SCOPED_TRACE(piece);
    Bytes out(PackedCapacity(payload.size()), 0xEE);
    SevenBitPacker packer(out.data());
    // Alternate the piece size with a single byte so the group offset drifts.
    std::size_t pos = 0;
    for (bool small = false; pos < payload.size(); small = !small) {
      const std::size_t size = std::min(small ? 1 : piece, payload.size() - pos);
      packer.Feed(payload.data() + pos, size);
      pos += size;
      // The high-bits byte counts as soon as its group has one byte, so the total is right even
      // with a group half filled.
      ASSERT_EQ(packer.PackedSoFar(), PackedLength(pos));
    }
    out.resize(packer.PackedSoFar());
    EXPECT_EQ(out, whole);
  }
  EXPECT_EQ(Unpack7Bit(whole), payload);
}

TEST(ImageSevenBit, UnpackRefusesWhatThePackerNeverWrites) {
  const Bytes cases[] = {
      {0x00},  // high-bits byte with no data behind it
      {0x00, 1, 2, 3, 4, 5, 6, 7, 0x00},
      {0x80, 0x01},  // bit 7 in a high-bits byte
      {0x00, 0x81},  // bit 7 in a data byte
      {0x01, 0x05},  // high bit for a byte the last group lacks
  };
  for (const Bytes& packed : cases) {
    SCOPED_TRACE(::testing::PrintToString(packed));
    EXPECT_FALSE(Unpack7Bit(packed).has_value());
  }
}

}  // namespace
}  // namespace torvane
