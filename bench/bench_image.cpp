/*
 * Builds image files for benchmarks and formats their sizes. A file is written front to back
 * through one 1 MiB buffer: a two-byte marker, zeros up to the header offset, the header, then
 * generated payload. Its length alone decides whether an existing file is reused.
 */
#include "bench/bench_image.h"

#include <algorithm>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/file_io.h"
#include "core/image/image_layout.h"
#include "core/image/image_writer.h"
#include "testing/payload/payload.h"

namespace torvane::bench {

std::string WriteBenchImage(const std::filesystem::path& path, std::uint64_t payload_bytes) {
  std::error_code ec;
  const std::uint64_t want = IMAGE_PAYLOAD_OFFSET + payload_bytes;
  // A file cut short by a failed run has the wrong length and is rebuilt. Contents are not
  // compared, so after a change to the header or payload, delete the old files.
  if (std::filesystem::file_size(path, ec) == want && !ec) return {};
  // CreateNew refuses an existing path, so the old file goes first.
  std::filesystem::remove(path, ec);
  std::filesystem::create_directories(path.parent_path(), ec);

  OutputFile out;
  if (!out.CreateNew(path)) return "cannot create " + path.string();
  std::vector<std::uint8_t> chunk(std::size_t{1} << 20, 0);
  chunk[0] = 'M';
  chunk[1] = 'Z';
  // Tool and zero fill up to the header.
  for (std::uint64_t left = IMAGE_HEADER_OFFSET; left > 0;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
    if (!out.Write(chunk.data(), n)) return "cannot write " + path.string();
    left -= n;
    // The marker belongs to the first piece only; later ones are all zeros.
    chunk[0] = chunk[1] = 0;
  }
  const auto header = BuildImageHeader(static_cast<std::uint32_t>(payload_bytes), u"bench.bin");
  if (!out.Write(header.data(), header.size())) return "cannot write " + path.string();
  payload::PayloadBytes random;
  // The largest payload, 58,720,228 bytes, takes 55 full pieces and a last one of 1,048,548.
  for (std::uint64_t left = payload_bytes; left > 0;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
    random.Fill(chunk.data(), n);
    if (!out.Write(chunk.data(), n)) return "cannot write " + path.string();
    left -= n;
  }
  if (!out.Close()) return "cannot close " + path.string();
  return {};
}

std::filesystem::path BenchImagePath(const std::filesystem::path& data,
                                     std::uint64_t payload_bytes) {
  return data / ("image-" + std::to_string(payload_bytes) + ".bin");
}

// Only exact multiples get a unit: 1,572,864 gives "1536 KiB", not a rounded MiB.
std::string SizeText(std::uint64_t bytes) {
  if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes >= (1u << 10) && bytes % (1u << 10) == 0) return std::to_string(bytes >> 10) + " KiB";
  const std::string digits = std::to_string(bytes);
  std::string grouped;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes wherever a multiple of three digits remains: 58720228 gets them before its
    // third and sixth digits.
    if (i > 0 && (digits.size() - i) % 3 == 0) grouped += ',';
    grouped += digits[i];
  }
  return grouped + " B";
}

}  // namespace torvane::bench
