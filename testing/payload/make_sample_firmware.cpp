// make-sample-firmware: writes a deterministic pseudo-random payload for
// demos and tests, so that no firmware blob lives in the repository.
//
//   make-sample-firmware OUT BYTES [SEED]     (SEED below 2^32)
//
// The bytes are payload::SampleFirmware's (testing/payload): a shuffled
// 0..255 first, so every byte value occurs (the top-bit path of the packing
// is always exercised), then the shared payload generator.

#include <cstdint>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>
#include <vector>

#include "base/exit_codes.h"
#include "base/file_io.h"
#include "base/text_encoding.h"
#include "testing/payload/payload.h"

namespace {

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
  if (argc < 3 || argc > 4 || !ParseNumber(argv[2], size) ||
      (argc == 4 && !ParseNumber(argv[3], seed)) || seed > 0xFFFFFFFFull) {
    std::cerr << "usage: make-sample-firmware OUT BYTES [SEED] (SEED below 2^32)\n";
    return torvane::kExitUsage;
  }
  const std::vector<std::uint8_t> bytes = torvane::payload::SampleFirmware(
      static_cast<std::size_t>(size), static_cast<std::uint32_t>(seed));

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
