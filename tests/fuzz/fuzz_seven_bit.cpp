// The 7-bit packer against itself and against the device model's own
// unpacker: one pass, pieces of arbitrary sizes, and the way back.
//
// Input: byte 0 picks how the payload is cut into pieces (a seed for the
// piece sizes); the rest is the payload.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "core/wire/seven_bit.h"
#include "sim/loader_codec.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace torvane;
  if (size == 0) return 0;
  std::uint32_t seed = data[0];
  const std::span<const std::uint8_t> payload(data + 1, size - 1);
  const std::size_t n = payload.size();
  const std::size_t capacity = static_cast<std::size_t>(PackedCapacity(n));

  // Buffers of exactly the documented capacity, so that a write past it is
  // caught by the address sanitizer.
  std::unique_ptr<std::uint8_t[]> whole(new std::uint8_t[capacity + (capacity == 0)]);
  std::unique_ptr<std::uint8_t[]> pieces(new std::uint8_t[capacity + (capacity == 0)]);
  const std::uint64_t whole_length = Pack7Bit(payload, whole.get());
  Check(whole_length == PackedLength(n));

  SevenBitPacker packer(pieces.get());
  for (std::size_t at = 0; at < n;) {
    seed = seed * 1103515245u + 12345u;
    // Mostly small pieces, now and then a long one, so that groups straddle
    // pieces in every position and the wide path runs too.
    const std::size_t piece = (seed >> 16) % 8 == 0 ? (seed >> 8) % 97 : (seed >> 16) % 9;
    const std::size_t take = std::min(piece, n - at);
    packer.Feed(payload.data() + at, take);
    at += take;
    // After every piece the output is complete up to what was fed.
    Check(packer.PackedSoFar() == PackedLength(at));
  }
  Check(packer.PackedSoFar() == whole_length);
  Check(std::memcmp(whole.get(), pieces.get(), static_cast<std::size_t>(whole_length)) == 0);
  for (std::size_t i = 0; i < whole_length; ++i) Check(whole[i] < 0x80);

  const std::span<const std::uint8_t> packed(whole.get(), static_cast<std::size_t>(whole_length));
  const auto unpacked = Unpack7Bit(packed);
  Check(unpacked.has_value());
  Check(std::equal(unpacked->begin(), unpacked->end(), payload.begin(), payload.end()));
  const Unpacked by_device = LoaderUnpack7Bit(packed);
  Check(by_device.ok);
  Check(std::equal(by_device.bytes.begin(), by_device.bytes.end(), payload.begin(), payload.end()));

  // The other way round: whatever the unpacker accepts, the packer gives
  // back byte for byte; it refuses everything the packer cannot produce.
  const std::span<const std::uint8_t> arbitrary(data, size);
  if (const auto accepted = Unpack7Bit(arbitrary)) {
    std::vector<std::uint8_t> again(static_cast<std::size_t>(PackedCapacity(accepted->size())) + 1);
    const std::uint64_t length = Pack7Bit(*accepted, again.data());
    Check(length == size);
    Check(std::memcmp(again.data(), data, size) == 0);
  }
  return 0;
}
