/*
 * Builds byte vectors that depend on nothing but a length and a seed. Both builders start a fresh
 * generator from the seed, but the sample firmware spends the start of the stream on shuffling its
 * head, so its bytes differ from the plain payload's.
 */
#include "testing/payload/payload.h"

#include <algorithm>
#include <array>
#include <numeric>
#include <utility>

namespace torvane::payload {

std::vector<std::uint8_t> Payload(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> bytes(n);
  // The generator starts anew on each call, so a shorter payload is a prefix of a longer one with
  // the same seed.
  PayloadBytes(seed).Fill(bytes.data(), n);
  return bytes;
}

std::vector<std::uint8_t> SampleFirmware(std::size_t n, std::uint32_t seed) {
  // One generator serves the shuffle and then the tail, so changing the number or order of draws
  // changes every sample that follows from a seed.
  PayloadBytes random(seed);
  // Four generator bytes make one 32-bit draw for the shuffle.
  auto draw = [&random]() {
    std::uint32_t value = 0;
    // The first byte drawn ends up highest: 0x12, 0x34, 0x56, 0x78 give 0x12345678.
    for (int i = 0; i < 4; ++i) value = value << 8 | random.Next();
    return value;
  };
  std::array<std::uint8_t, 256> all;
  std::iota(all.begin(), all.end(), std::uint8_t{0});
  // A Fisher-Yates shuffle from the top down: 255 swaps of four bytes each take 1020 bytes from
  // the generator, whatever n is. Swapping keeps each value present exactly once.
  for (std::size_t i = all.size() - 1; i > 0; --i) std::swap(all[i], all[draw() % (i + 1)]);
  std::vector<std::uint8_t> bytes(n);
  // With n = 100 only 100 shuffled values are copied and the tail is empty; with n = 1000 the tail
  // is 744 bytes.
  const std::size_t head = std::min(n, all.size());
  std::copy_n(all.begin(), head, bytes.begin());
  random.Fill(bytes.data() + head, n - head);
  return bytes;
}

}  // namespace torvane::payload
