// torvane_bench_link: whole transfers and discovery against the device model,
// in real time, and a transfer over JACK; writes its figures as Markdown.
//
//   torvane_bench_link suite [--quick] [--data=DIR] [--report=FILE]
//       every figure below, written as Markdown to FILE (else stdout)
//   torvane_bench_link transfer --link=none|usb|din [--payload=BYTES] [--runs=N]
//                               [--plain-poll] [--realtime-section] [--data=DIR]
//       one row of the transfer table (--realtime-section: as the section of
//       the same transfer at real-time priority)
//   torvane_bench_link sweep [--payload=BYTES] [--runs=N] [--data=DIR]
//       time per block against the round trip, from a zero-latency link to
//       2 ms each way, and DIN
//   torvane_bench_link discovery --device=loader|application [--runs=N] [--data=DIR]
//   torvane_bench_link devices [--payload=BYTES (default 64 KiB)] [--runs=N] [--data=DIR]
//       1, 2, 4, 8 and 16 devices upgraded at once against one device's time
//   torvane_bench_link memory [--data=DIR]
//       peak resident memory of a child process that loads the largest image
//   torvane_bench_link jack --period=FRAMES --rate=HZ [--payload=BYTES] [--data=DIR]
//                           [--report=FILE]
//       a transfer over JACK to torvane-devsim (started beforehand, in its
//       loader, answering at once); its row of the JACK table, appended to
//       FILE (which gets the table's header first when it is empty), or the
//       whole table on stdout
//   torvane_bench_link load-only IMAGE | idle
//       (the child of `memory`)
//
// link_runner.h runs, memory_probe.h measures the child, jack_transfer.h
// talks to JACK, link_report.h writes the tables.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_image.h"
#include "bench/jack_transfer.h"
#include "bench/link_report.h"
#include "bench/link_runner.h"
#include "bench/memory_probe.h"
#include "core/wire/seven_bit.h"

namespace torvane::bench {
namespace {

struct Options {
  bool quick = false;
  std::filesystem::path data = "bench-data";
  std::string report;
  Link link = Link::kUsb;
  std::uint64_t payload = std::uint64_t{1} << 20;
  int runs = 1;
  bool plain_poll = false;
  bool realtime_section = false;
  bool loader = true;
  std::uint32_t period = 64;
  std::uint32_t rate = 48000;
};

const std::vector<std::uint32_t> kDeviceCounts = {1, 2, 4, 8, 16};

// The 1, 5 and 15 minute load averages, as /proc/loadavg gives them.
std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  if (!(in >> one >> five >> fifteen)) return "unknown";
  return one + " " + five + " " + fifteen;
}

int Suite(const Options& options) {
  std::ostringstream md;
  bool all_ok = true;

  // Memory first, while this process is still small: a forked child starts
  // out sharing its parent's pages.
  {
    Progress("memory: largest image");
    const auto image = BenchImagePath(options.data, kLargestPayload);
    const std::string error = WriteBenchImage(image, kLargestPayload);
    const std::string self = SelfPath();
    const MemoryFigure idle = MeasureChild(self, {"idle"});
    const MemoryFigure load =
        error.empty() ? MeasureChild(self, {"load-only", image.string()}) : MemoryFigure{};
    WriteMemorySection(md, idle, load, error);
    all_ok = all_ok && error.empty() && idle.ok && load.ok;
  }

  std::vector<TransferRow> rows = SuiteRows(options.quick);
  for (TransferRow& row : rows) {
    std::string error;
    if (!RunRow(row, options.data, error)) {
      md << "Transfer " << ModelOf(row.link).name << " " << SizeText(row.payload)
         << " failed: " << error << "\n\n";
      all_ok = false;
    }
  }
  WriteTransferSection(md, rows);
  WriteCpuSection(md, rows);

  {
    std::vector<SweepPoint> points = SweepPoints();
    const std::uint64_t payload = options.quick ? 4u << 10 : 32u << 10;
    std::string error;
    if (RunSweep(points, payload, options.quick ? 1 : 3, options.data, error)) {
      WriteSweepSection(md, points, payload);
    } else {
      md << "Sweep failed: " << error << "\n\n";
      all_ok = false;
    }
  }

  {
    const auto image = BenchImagePath(options.data, 1024);
    const std::string error = WriteBenchImage(image, 1024);
    std::vector<DiscoveryRow> discovery_rows;
    for (bool loader : {true, false}) {
      DiscoveryRow row =
          error.empty() ? RunDiscoveryRow(loader, options.quick ? 1 : 3, image) : DiscoveryRow{};
      row.loader = loader;
      if (!error.empty()) row.error = error;
      all_ok = all_ok && row.error.empty();
      discovery_rows.push_back(row);
    }
    WriteDiscoverySection(md, discovery_rows);
  }

  {
    const std::vector<DevicesRow> devices_rows = RunDevicesRows(
        kDeviceCounts, options.quick ? 16u << 10 : 64u << 10, options.quick ? 1 : 3, options.data);
    for (const DevicesRow& row : devices_rows) all_ok = all_ok && row.error.empty();
    WriteDevicesSection(md, devices_rows, LoadAverage());
  }

  if (options.report.empty()) {
    std::fputs(md.str().c_str(), stdout);
  } else {
    std::ofstream(options.report) << md.str();
  }
  return all_ok ? 0 : 1;
}

int Devices(const Options& options) {
  const std::vector<DevicesRow> rows =
      RunDevicesRows(kDeviceCounts, options.payload, options.runs, options.data);
  std::ostringstream md;
  WriteDevicesSection(md, rows, LoadAverage());
  std::fputs(md.str().c_str(), stdout);
  return std::all_of(rows.begin(), rows.end(), [](const DevicesRow& r) { return r.error.empty(); })
             ? 0
             : 1;
}

int Transfer(const Options& options) {
  TransferRow row{options.link, options.payload, !options.plain_poll, options.runs, {}};
  std::string error;
  if (!RunRow(row, options.data, error)) {
    std::fprintf(stderr, "bench: %s\n", error.c_str());
    return 1;
  }
  std::ostringstream md;
  if (options.realtime_section) {
    WriteRealtimeSection(md, {row});
  } else {
    WriteTransferSection(md, {row});
    if (row.link == Link::kUsb && row.early_wake) WriteCpuSection(md, {row});
  }
  std::fputs(md.str().c_str(), stdout);
  return 0;
}

int Sweep(const Options& options) {
  std::vector<SweepPoint> points = SweepPoints();
  std::string error;
  if (!RunSweep(points, options.payload, options.runs, options.data, error)) {
    std::fprintf(stderr, "bench: %s\n", error.c_str());
    return 1;
  }
  std::ostringstream md;
  WriteSweepSection(md, points, options.payload);
  std::fputs(md.str().c_str(), stdout);
  return 0;
}

int Discovery(const Options& options) {
  const auto image = BenchImagePath(options.data, 1024);
  const std::string error = WriteBenchImage(image, 1024);
  if (!error.empty()) return 1;
  for (int i = 0; i < options.runs; ++i) {
    const DiscoveryRun run = RunDiscovery(options.loader, image);
    if (!run.ok) {
      std::fprintf(stderr, "bench: %s\n", run.error.c_str());
      return 1;
    }
    std::printf("first block after %.1f ms, fixed pauses %.1f ms\n", run.first_block * 1e3,
                run.pauses * 1e3);
  }
  return 0;
}

int Memory(const Options& options) {
  const auto image = BenchImagePath(options.data, kLargestPayload);
  const std::string error = WriteBenchImage(image, kLargestPayload);
  if (!error.empty()) return 1;
  const MemoryFigure figure = MeasureChild(SelfPath(), {"load-only", image.string()});
  if (!figure.ok) return 1;
  std::printf("VmHWM %ld KiB, ru_maxrss %ld KiB, packed %llu bytes\n", figure.hwm_kib,
              figure.maxrss_kib, static_cast<unsigned long long>(PackedLength(kLargestPayload)));
  return 0;
}

int Jack(const Options& options) {
  const JackTransfer run =
      RunJackTransfer(options.period, options.rate, options.payload, options.data);
  if (!run.ok) std::fprintf(stderr, "bench: %s\n", run.error.c_str());
  std::ostringstream md;
  if (options.report.empty()) {
    WriteJackHeader(md);
    WriteJackRow(md, run);
    std::fputs(md.str().c_str(), stdout);
  } else {
    std::error_code ec;
    if (!std::filesystem::exists(options.report, ec) ||
        std::filesystem::file_size(options.report, ec) == 0) {
      WriteJackHeader(md);
    }
    WriteJackRow(md, run);
    std::ofstream(options.report, std::ios::app) << md.str();
  }
  return run.ok ? 0 : 1;
}

}  // namespace
}  // namespace torvane::bench

int main(int argc, char** argv) {
  using namespace torvane::bench;
  // The memory probe's child: this program again, before any parsing.
  if (argc >= 2 && (std::string(argv[1]) == "idle" || std::string(argv[1]) == "load-only")) {
    return MemoryProbeChild(argv[1], argc > 2 ? argv[2] : "");
  }

  Options options;
  CLI::App app{
      "Benchmarks of whole transfers and discovery, against the device model and over JACK.",
      "torvane_bench_link"};
  app.require_subcommand(1);
  auto data = [&](CLI::App* command) {
    command->add_option("--data", options.data, "folder of the benchmark images")
        ->default_str("bench-data");
  };
  auto payload = [&](CLI::App* command) {
    command->add_option("--payload", options.payload, "payload bytes")->check(CLI::PositiveNumber);
  };
  auto runs = [&](CLI::App* command) {
    command->add_option("--runs", options.runs, "runs of each figure")->check(CLI::PositiveNumber);
  };

  CLI::App* suite = app.add_subcommand("suite", "every figure, as Markdown");
  suite->add_flag("--quick", options.quick, "small sizes: figures for checking, not for quoting");
  suite->add_option("--report", options.report, "write the Markdown here instead of stdout");
  data(suite);

  CLI::App* transfer = app.add_subcommand("transfer", "one row of the transfer table");
  const std::map<std::string, Link> links{
      {"none", Link::kNone}, {"usb", Link::kUsb}, {"din", Link::kDin}};
  transfer->add_option("--link", options.link, "none, usb or din")
      ->transform(CLI::CheckedTransformer(links, CLI::ignore_case));
  transfer->add_flag("--plain-poll", options.plain_poll,
                     "wait for answers with the plain 1 ms poll");
  transfer->add_flag("--realtime-section", options.realtime_section,
                     "write it as the section of the transfer at real-time priority");
  payload(transfer);
  runs(transfer);
  data(transfer);

  CLI::App* sweep = app.add_subcommand("sweep", "time per block against the link's round trip");
  payload(sweep);
  runs(sweep);
  data(sweep);

  CLI::App* discovery =
      app.add_subcommand("discovery", "from the start of a run to the first block");
  const std::map<std::string, bool> devices{{"loader", true}, {"application", false}};
  discovery->add_option("--device", options.loader, "loader or application")
      ->transform(CLI::CheckedTransformer(devices, CLI::ignore_case));
  runs(discovery);
  data(discovery);

  CLI::App* devices_command =
      app.add_subcommand("devices", "1, 2, 4, 8 and 16 devices at once against one device's time");
  payload(devices_command);
  runs(devices_command);
  data(devices_command);

  CLI::App* memory =
      app.add_subcommand("memory", "peak resident memory while loading the largest image");
  data(memory);

  CLI::App* jack = app.add_subcommand("jack", "a transfer over JACK to torvane-devsim");
  jack->add_option("--period", options.period, "the server's period, in frames")
      ->check(CLI::PositiveNumber);
  jack->add_option("--rate", options.rate, "the server's sample rate, in Hz")
      ->check(CLI::PositiveNumber);
  jack->add_option("--report", options.report,
                   "append the row to this table (its header first when empty)");
  payload(jack);
  data(jack);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    return app.exit(error) == 0 ? 0 : 2;
  }
  if (*suite) return Suite(options);
  if (*transfer) return Transfer(options);
  if (*sweep) return Sweep(options);
  if (*discovery) return Discovery(options);
  if (*devices_command) {
    // A smaller default than a single transfer's: eight devices run at once.
    if (devices_command->get_option("--payload")->count() == 0) options.payload = 64u << 10;
    return Devices(options);
  }
  if (*memory) return Memory(options);
  if (*jack) return Jack(options);
  return 2;
}
