// make-sample-firmware: writes a deterministic pseudo-random payload for
// demos and tests, so that no firmware blob lives in the repository.
//
//   make-sample-firmware OUT BYTES [SEED]
//
// The first 256 bytes are a shuffled 0..255, so every byte value occurs
// (the top-bit path of the packing is always exercised); the rest come from
// the same generator.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <numeric>
#include <string>
#include <vector>

#include "base/exit_codes.h"
#include "base/file_io.h"
#include "base/text_encoding.h"

namespace {

// SplitMix64: tiny, well mixed, and the same on every platform, unlike the
// standard library's distributions.
struct SplitMix64 {
  std::uint64_t state;
  std::uint64_t Next() {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
};

bool ParseNumber(const char* text, std::uint64_t& value) {
  try {
    std::size_t used = 0;
    value = std::stoull(text, &used, 0);
    return text[used] == '\0' && text[0] != '-';
  } catch (...) {
    return false;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t size = 0;
  std::uint64_t seed = 0x70727661ull;
  if (argc < 3 || argc > 4 || !ParseNumber(argv[2], size) || (argc == 4 && !ParseNumber(argv[3], seed))) {
    std::cerr << "usage: make-sample-firmware OUT BYTES [SEED]\n";
    return torvane::kExitUsage;
  }
  SplitMix64 random{seed};
  std::vector<std::uint8_t> bytes(size);
  std::array<std::uint8_t, 256> all;
  std::iota(all.begin(), all.end(), std::uint8_t{0});
  for (std::size_t i = all.size() - 1; i > 0; --i) std::swap(all[i], all[random.Next() % (i + 1)]);
  const std::size_t head = static_cast<std::size_t>(std::min<std::uint64_t>(size, all.size()));
  std::copy_n(all.begin(), head, bytes.begin());
  for (std::size_t i = head; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(random.Next() >> 56);

  // Written beside the target and renamed, so a build interrupted midway
  // never leaves a short file that looks up to date.
  const auto out = torvane::PathFromUtf8(argv[1]);
  auto temporary = out;
  temporary += ".part";
  std::error_code ignored;
  std::filesystem::remove(temporary, ignored);
  torvane::OutputFile file;
  if (!file.CreateNew(temporary) || !file.Write(bytes.data(), bytes.size()) || !file.Close()) {
    std::cerr << "make-sample-firmware: cannot write " << argv[1] << '\n';
    std::filesystem::remove(temporary, ignored);
    return torvane::kExitFailed;
  }
  std::filesystem::rename(temporary, out, ignored);
  if (ignored) {
    std::cerr << "make-sample-firmware: cannot write " << argv[1] << '\n';
    return torvane::kExitFailed;
  }
  return torvane::kExitOk;
}
