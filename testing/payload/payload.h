// Deterministic pseudo-random payloads for the tests, the benchmarks and the
// sample firmware, so that no firmware blob lives in the repository and a
// payload written by one program can be rebuilt by another from its length
// and seed alone.
//
// The generator is a 32-bit linear congruential one (multiplier 1664525,
// increment 1013904223) whose top byte is each payload byte: the same on
// every platform and compiler, unlike the standard library's distributions,
// and it reaches byte values with the top bit set, which the 7-bit packing
// treats apart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace torvane::payload {

inline constexpr std::uint32_t kDefaultSeed = 7;

class PayloadBytes {
 public:
  explicit PayloadBytes(std::uint32_t seed = kDefaultSeed) : state_(seed) {}

  std::uint8_t Next() {
    state_ = state_ * 1664525u + 1013904223u;
    return static_cast<std::uint8_t>(state_ >> 24);
  }

  // The next `n` bytes into `out`; a long payload can be written in pieces
  // by calling this again.
  void Fill(std::uint8_t* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = Next();
  }

 private:
  std::uint32_t state_;
};

// The first `n` bytes of the payload of `seed`.
std::vector<std::uint8_t> Payload(std::size_t n, std::uint32_t seed = kDefaultSeed);

// A sample firmware: the first 256 bytes are 0..255 shuffled, so that every
// byte value occurs however short the rest is; the rest comes from the same
// generator.
std::vector<std::uint8_t> SampleFirmware(std::size_t n, std::uint32_t seed);

}  // namespace torvane::payload
