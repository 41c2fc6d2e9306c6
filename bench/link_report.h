// torvane_bench_link's Markdown: every table it writes, with its heading and
// the words that say how its figures were made, as BENCHMARKS.md shows them.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "bench/jack_transfer.h"
#include "bench/link_runner.h"
#include "bench/memory_probe.h"

namespace torvane::bench {

std::string Fixed(double value, int digits);

// Loading the largest image: VmHWM and ru_maxrss of the child that loads it,
// against the packed length plus 16 MiB. `error` is why there are no figures.
void WriteMemorySection(std::ostream& md, const MemoryFigure& idle, const MemoryFigure& load,
                        const std::string& error);

void WriteTransferSection(std::ostream& md, const std::vector<TransferRow>& rows);

// The same table for a USB-like transfer run at real-time priority.
void WriteRealtimeSection(std::ostream& md, const std::vector<TransferRow>& rows);

void WriteCpuSection(std::ostream& md, const std::vector<TransferRow>& rows);

void WriteSweepSection(std::ostream& md, const std::vector<SweepPoint>& points,
                       std::uint64_t payload);

void WriteDiscoverySection(std::ostream& md, const std::vector<DiscoveryRow>& rows);

// Several devices at once: each count's time against one device's.
void WriteDevicesSection(std::ostream& md, const std::vector<DevicesRow>& rows,
                         const std::string& load);

// The JACK table: its header, and one row per transfer (a failed one says
// why in its row).
void WriteJackHeader(std::ostream& md);
void WriteJackRow(std::ostream& md, const JackTransfer& run);

}  // namespace torvane::bench
