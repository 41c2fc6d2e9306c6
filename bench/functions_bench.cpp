// Loading and packing, measured with Google Benchmark.
//
//   ReadFile/<size>     open the packed tool, seek to the payload and read it
//                       through the loader's chunk size: the floor for loading
//   LoadAndPack/<size>  the image's check and packing as the worker's
//                       loading calls them (its status lines and their
//                       pauses are the worker's, not measured here)
//   Pack7Bit/<size>     the packer alone, buffers in memory
//   Memcpy/<size>       memcpy of the same bytes: the floor for the packer
//
// Besides the usual console table, --report=FILE writes the ratios as a
// Markdown table for BENCHMARKS.md. --data=DIR holds the image files
// (written once, reused).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/file_io.h"
#include "bench/bench_image.h"
#include "core/image/firmware_image.h"
#include "core/image/image_layout.h"
#include "core/wire/seven_bit.h"
#include "testing/payload/payload.h"

namespace torvane::bench {
namespace {

void ReadFile(benchmark::State& state, const std::filesystem::path& path, std::uint64_t payload) {
  for (auto _ : state) {
    InputFile file;
    if (!file.Open(path) || !file.Length() || !file.Seek(IMAGE_PAYLOAD_OFFSET)) {
      state.SkipWithError("cannot read the image");
      return;
    }
    const auto chunk_size =
        static_cast<std::size_t>(std::min<std::uint64_t>(payload, kImageReadChunk));
    std::unique_ptr<std::uint8_t[]> chunk(new std::uint8_t[chunk_size]);
    for (std::uint64_t left = payload; left > 0;) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk_size));
      const auto got = file.Read(chunk.get(), want);
      if (!got || *got != want) {
        state.SkipWithError("short read");
        return;
      }
      benchmark::DoNotOptimize(chunk.get());
      left -= want;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload));
}

void LoadAndPack(benchmark::State& state, const std::filesystem::path& path,
                 std::uint64_t payload) {
  for (auto _ : state) {
    FirmwareImageFile file;
    const ImageInfo info = file.Open(path);
    const PackedImage packed = info.Sendable() ? file.Pack() : PackedImage{};
    if (packed.length != PackedLength(payload)) {
      state.SkipWithError("the loader refused the image");
      return;
    }
    benchmark::DoNotOptimize(packed.bytes.get());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload));
}

void Pack(benchmark::State& state, std::size_t n) {
  const auto in = payload::Payload(n);
  std::vector<std::uint8_t> out(PackedCapacity(n), 0);
  for (auto _ : state) {
    benchmark::DoNotOptimize(Pack7Bit(in, out.data()));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

void Copy(benchmark::State& state, std::size_t n) {
  const auto in = payload::Payload(n);
  std::vector<std::uint8_t> out(n, 0);
  for (auto _ : state) {
    std::memcpy(out.data(), in.data(), n);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

// Console output as usual; keeps the median (or the only) CPU time of each
// benchmark for the ratio table.
class RatioReporter final : public benchmark::ConsoleReporter {
 public:
  // No colours: the table goes into BENCHMARKS.md as it is.
  RatioReporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
      if (!median && !single) continue;
      // Names look like "LoadAndPack/1 MiB" (+ "_median"); keep the base.
      std::string name = run.run_name.function_name;
      // CPU time (user + system of the benchmark thread, reads included):
      // on a shared machine the wall time also holds the other work's turns.
      seconds_[name] = run.GetAdjustedCPUTime() * Multiplier(run.time_unit);
    }
  }
  double Seconds(const std::string& name) const {
    const auto it = seconds_.find(name);
    return it == seconds_.end() ? 0 : it->second;
  }

 private:
  static double Multiplier(benchmark::TimeUnit unit) {
    switch (unit) {
      case benchmark::kNanosecond:
        return 1e-9;
      case benchmark::kMicrosecond:
        return 1e-6;
      case benchmark::kMillisecond:
        return 1e-3;
      case benchmark::kSecond:
        return 1;
    }
    return 1;
  }
  std::map<std::string, double> seconds_;
};

std::string Label(const std::string& label, std::uint64_t bytes) {
  const std::string size = SizeText(bytes);
  return label == size ? label : label + " (" + size + ")";
}

std::string Fixed(double value, int digits) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", digits, value);
  return text;
}

}  // namespace
}  // namespace torvane::bench

int main(int argc, char** argv) {
  using namespace torvane::bench;
  std::filesystem::path data = "bench-data";
  std::string report_path;
  bool quick = false;
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--data=", 0) == 0) {
      data = arg.substr(7);
    } else if (arg.rfind("--report=", 0) == 0) {
      report_path = arg.substr(9);
    } else if (arg == "--quick") {
      quick = true;
    } else {
      rest.push_back(argv[i]);
    }
  }
  int rest_argc = static_cast<int>(rest.size());
  benchmark::Initialize(&rest_argc, rest.data());
  if (benchmark::ReportUnrecognizedArguments(rest_argc, rest.data())) return 2;

  struct Image {
    std::string label;
    std::uint64_t payload;
    std::filesystem::path path;
  };
  std::vector<Image> images = {
      {"1 MiB", std::uint64_t{1} << 20, BenchImagePath(data, std::uint64_t{1} << 20)}};
  if (!quick) {
    images.push_back({"largest", kLargestPayload, BenchImagePath(data, kLargestPayload)});
  }
  for (const Image& image : images) {
    const std::string error = WriteBenchImage(image.path, image.payload);
    if (!error.empty()) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
  }

  for (const Image& image : images) {
    benchmark::RegisterBenchmark(("ReadFile/" + image.label).c_str(), ReadFile, image.path,
                                 image.payload)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("LoadAndPack/" + image.label).c_str(), LoadAndPack, image.path,
                                 image.payload)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  std::vector<std::pair<std::string, std::size_t>> sizes = {{"64 KiB", 64u << 10},
                                                            {"1 MiB", 1u << 20}};
  if (!quick) sizes.emplace_back("largest", static_cast<std::size_t>(kLargestPayload));
  for (const auto& [label, n] : sizes) {
    benchmark::RegisterBenchmark(("Pack7Bit/" + label).c_str(), Pack, n)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("Memcpy/" + label).c_str(), Copy, n)
        ->Unit(benchmark::kMicrosecond);
  }

  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  if (!report_path.empty()) {
    std::ofstream out(report_path);
    out << "| Payload | read the file (CPU) | load + pack (CPU) | ratio |\n|---|---:|---:|---:|\n";
    for (const Image& image : images) {
      const double read = reporter.Seconds("ReadFile/" + image.label);
      const double load = reporter.Seconds("LoadAndPack/" + image.label);
      out << "| " << Label(image.label, image.payload) << " | " << Fixed(read * 1e3, 2) << " ms | "
          << Fixed(load * 1e3, 2) << " ms | " << (read > 0 ? Fixed(load / read, 2) : "-") << " |\n";
    }
    out << "\n| Bytes | memcpy | Pack7Bit | memcpy GB/s | Pack7Bit GB/s | packer / memcpy time |\n"
           "|---|---:|---:|---:|---:|---:|\n";
    for (const auto& [label, n] : sizes) {
      const double copy = reporter.Seconds("Memcpy/" + label);
      const double pack = reporter.Seconds("Pack7Bit/" + label);
      out << "| " << Label(label, n) << " | " << Fixed(copy * 1e6, 1) << " µs | "
          << Fixed(pack * 1e6, 1) << " µs | "
          << (copy > 0 ? Fixed(static_cast<double>(n) / copy / 1e9, 2) : "-") << " | "
          << (pack > 0 ? Fixed(static_cast<double>(n) / pack / 1e9, 2) : "-") << " | "
          << (copy > 0 ? Fixed(pack / copy, 2) : "-") << " |\n";
    }
  }
  return 0;
}
