// The payload generator that tests, benchmarks and make-sample-firmware
// share: a payload written in pieces (the benchmarks' images) must be the one
// rebuilt whole from its length (what the device is compared with), and the
// sample firmware must hold every byte value.
#include "testing/payload/payload.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <vector>

namespace torvane {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Worked out by hand from x' = x * 1664525 + 1013904223 (mod 2^32), top
// byte: seed 7 gives x = 0x3D20BDBA, 0xE9DAB1D1, ...
TEST(Payload, FirstBytesOfTheDefaultSeed) {
  EXPECT_EQ(payload::Payload(6), (Bytes{0x3D, 0xE9, 0x9C, 0xED, 0x0C, 0xDB}));
  EXPECT_EQ(payload::Payload(0), Bytes{});
}

TEST(Payload, WrittenInPiecesEqualsWrittenWhole) {
  const Bytes whole = payload::Payload(1000, 11);
  Bytes pieces(whole.size());
  payload::PayloadBytes random(11);
  for (std::size_t at = 0, piece = 1; at < pieces.size(); at += piece, piece = piece * 2 + 1) {
    random.Fill(pieces.data() + at, std::min(piece, pieces.size() - at));
  }
  EXPECT_EQ(pieces, whole);
  EXPECT_NE(payload::Payload(1000, 12), whole);
}

TEST(Payload, SampleFirmwareStartsWithEveryByteValueOnce) {
  for (std::size_t length : {0u, 1u, 255u, 256u, 257u, 5000u}) {
    SCOPED_TRACE(length);
    const Bytes firmware = payload::SampleFirmware(length, 0x70727661u);
    ASSERT_EQ(firmware.size(), length);
    const std::size_t head = std::min<std::size_t>(length, 256);
    const std::set<std::uint8_t> distinct(firmware.begin(),
                                          firmware.begin() + static_cast<std::ptrdiff_t>(head));
    EXPECT_EQ(distinct.size(), head);
    EXPECT_EQ(payload::SampleFirmware(length, 0x70727661u), firmware)
        << "the same seed gives the same bytes";
  }
}

}  // namespace
}  // namespace torvane
