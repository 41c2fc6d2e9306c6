/*
 * Turns finished measurements into Markdown sections on a stream, with the words that explain the
 * figures. The functions keep no state between calls and measure nothing: a row holds its runs,
 * and the median, spread, ratio and target verdict are worked out as the row is written. Verdicts
 * exist only as text, so a missed target does not reach the caller. Failed measurements show up as
 * a reason in place of figures, or as a skipped row where there are no results. The JACK table
 * comes in two parts, header and row, so that separate runs can build up one table.
 */
#include "bench/link_report.h"

#include <algorithm>
#include <cstdio>

#include "bench/bench_image.h"
#include "core/wire/message_formats.h"
#include "core/wire/seven_bit.h"

namespace torvane::bench {
namespace {

// Takes KiB, the unit of the memory figures: 1536 becomes "1.5 MiB".
std::string MiB(long kib) { return Fixed(static_cast<double>(kib) / 1024.0, 1) + " MiB"; }

// The target applies only to a link other than kNone with early wake; other rows get a dash. The
// unrounded ratio is judged, so 1.0504 is printed as 1.050 in the column beside it and still reads
// NOT met.
std::string TargetCell(Link link, double ratio, bool early_wake) {
  if (link == Link::kNone || !early_wake) return "-";
  return ratio <= 1.05 ? "≤ 1.05 met" : "≤ 1.05 NOT met";
}

// Shared by the ordinary and the real-time section, so both keep the same columns. A new column
// has to be added to the header, the alignment line and the row together.
void WriteTransferTable(std::ostream& md, const std::vector<TransferRow>& rows) {
  md << "| Link | Payload | Blocks | Answer wait | Runs | Time (median) | min – max | Link bound | "
        "Ratio | Over the bound per block | Target |\n"
        "|---|---|---:|---|---:|---:|---:|---:|---:|---:|---|\n";
  for (const TransferRow& row : rows) {
    // A row without results has nothing to take a median of, and front() below needs at least one
    // run.
    if (row.results.empty()) continue;
    const double wall = row.Wall();
    const double bound = row.Bound();
    // The first run's block count stands for the whole row.
    const std::uint32_t blocks = row.results.front().blocks;
    const double ratio = wall / bound;
    // The excess per block spreads the time over the bound across the blocks: 2.1 s against a
    // bound of 2.0 s over 1000 blocks gives 100.0 µs.
    md << "| " << ModelOf(row.link).description << " | " << SizeText(row.payload) << " | " << blocks
       << " | " << (row.early_wake ? "early wake" : "plain 1 ms poll") << " | "
       << row.results.size() << " | " << Fixed(wall, 3) << " s | " << Fixed(row.MinWall(), 3)
       << " – " << Fixed(row.MaxWall(), 3) << " s | " << Fixed(bound, 3) << " s | "
       << Fixed(ratio, 3) << " | " << Fixed((wall - bound) / blocks * 1e6, 1) << " µs | "
       << TargetCell(row.link, ratio, row.early_wake) << " |\n";
  }
  md << "\n";
}

}  // namespace

// The buffer holds 63 characters and the terminator; snprintf cuts a longer number short instead
// of overrunning it.
std::string Fixed(double value, int digits) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", digits, value);
  return text;
}

void WriteMemorySection(std::ostream& md, const MemoryFigure& idle, const MemoryFigure& load,
                        const std::string& error) {
  const std::uint64_t packed = PackedLength(kLargestPayload);
  // In KiB, to match the child's figures. The division drops a part KiB: 10000 packed bytes give 9
  // + 16384 = 16393 KiB.
  const long limit_kib = static_cast<long>(packed / 1024) + 16 * 1024;
  md << "### Memory (largest image)\n\n";
  // One failed part drops the whole table. An image error comes first, since the suite then never
  // starts the loading child; otherwise the messages of both children are joined.
  if (!error.empty() || !load.ok || !idle.ok) {
    md << "Not measured: " << (error.empty() ? load.error + idle.error : error) << "\n\n";
    return;
  }
  // The higher of the two peak readings is held against the limit, so both have to fit. The idle
  // figure is there for comparison and does not affect the verdict.
  md << "| Payload | Packed | Limit: packed + 16 MiB | Peak RSS while loading (VmHWM) | ru_maxrss "
        "(wait4) | Same program, no load | Target |\n|---|---:|---:|---:|---:|---:|---|\n"
     << "| " << SizeText(kLargestPayload) << " | " << SizeText(packed) << " (" << BlockCount(packed)
     << " blocks) | " << MiB(limit_kib) << " | " << MiB(load.hwm_kib) << " | "
     << MiB(load.maxrss_kib) << " | " << MiB(idle.hwm_kib) << " | "
     << (std::max(load.hwm_kib, load.maxrss_kib) <= limit_kib ? "met" : "NOT met") << " |\n\n";
}

void WriteTransferSection(std::ostream& md, const std::vector<TransferRow>& rows) {
  md << "### Transfer against the link bound\n\n";
  WriteTransferTable(md, rows);
}

// The priority is stated in fixed text and not checked here: the caller must have run the transfer
// under it for the words to hold.
void WriteRealtimeSection(std::ostream& md, const std::vector<TransferRow>& rows) {
  md << "### The USB-like transfer at real-time priority\n\n"
        "The same benchmark under `chrt -f 10` (SCHED_FIFO): the other work on the machine no "
        "longer\n"
        "decides when the worker and the simulated driver get a core back.\n\n";
  WriteTransferTable(md, rows);
}

void WriteCpuSection(std::ostream& md, const std::vector<TransferRow>& rows) {
  md << "### Cost while waiting (USB-like link, early wake)\n\n"
        "CPU time is user + system from getrusage: the worker thread (RUSAGE_THREAD; the tool's "
        "whole run happens there, apart from the input callback) and the whole process (the "
        "worker plus the simulated driver and device, whose dispatcher spins the last 200 µs "
        "before each deadline to keep the simulated link on time).\n\n"
        "| Payload | Run | Wall | CPU, worker thread | share | CPU, whole process | share | "
        "Target (the tool: worker thread) |\n|---|---:|---:|---:|---:|---:|---:|---|\n";
  for (const TransferRow& row : rows) {
    // Callers may pass the whole transfer list; only the rows that the heading describes are kept.
    if (row.link != Link::kUsb || !row.early_wake) continue;
    int n = 0;
    for (const TransferRun& run : row.results) {
      // The worker's share alone is judged: 0.03 s of CPU in a 2 s run is 1.50 %, which meets 5 %.
      // The process share adds up several threads, so it can pass 100 %.
      const double share = run.cpu_worker / run.wall;
      md << "| " << SizeText(row.payload) << " | " << ++n << " | " << Fixed(run.wall, 3) << " s | "
         << Fixed(run.cpu_worker, 3) << " s | " << Fixed(100 * share, 2) << " % | "
         << Fixed(run.cpu_process, 3) << " s | " << Fixed(100 * run.cpu_process / run.wall, 2)
         << " % | " << (share <= 0.05 ? "≤ 5 % met" : "≤ 5 % NOT met") << " |\n";
    }
  }
  md << "\n";
}

void WriteSweepSection(std::ostream& md, const std::vector<SweepPoint>& points,
                       std::uint64_t payload) {
  md << "### Time per block against the link's round trip\n\n"
        "The device answers at once; the round trip is a full block (42 bytes) out and the 3-byte "
        "answer back, each way's delay included. Time per block is from the first block out to the "
        "one before the last, over the blocks between (no status-line pause and no quiet period "
        "before the last block in it). Payload "
     << SizeText(payload)
     << " each point. Target: at most 1.05 × the round trip + 100 µs, and never more for a "
        "quicker link than for a slower one.\n\n"
        "| One way | Round trip | Time per block (median) | min – max | Over the round trip | "
        "Target |\n"
        "|---|---:|---:|---:|---:|---|\n";
  // The order check compares neighbours, so the points must come in from the quickest link to the
  // slowest.
  double previous = 0;
  bool ordered = true;
  for (const SweepPoint& point : points) {
    if (point.per_block.empty()) continue;
    const double round_trip = Seconds(RoundTrip(point.latency, kMaxDataBlockLength));
    const double median = Median(point.per_block);
    const auto [lo, hi] = std::minmax_element(point.per_block.begin(), point.per_block.end());
    // The fixed 100 µs leaves room where the round trip is close to zero and 5 % of it would be
    // nothing. A 4 ms round trip allows 4.3 ms.
    const bool met = median <= 1.05 * round_trip + 100e-6;
    md << "| " << point.label << " | " << Fixed(round_trip * 1e6, 1) << " µs | "
       << Fixed(median * 1e6, 1) << " µs | " << Fixed(*lo * 1e6, 1) << " – " << Fixed(*hi * 1e6, 1)
       << " µs | " << Fixed((median - round_trip) * 1e6, 1) << " µs | " << (met ? "met" : "NOT met")
       << " |\n";
    // DIN closes the table; the order is judged over the fixed delays.
    if (point.latency.per_byte.count() == 0) {
      // One drop makes the verdict fail for good, while equal medians pass. Starting from 0 lets
      // the first point through.
      ordered = ordered && median >= previous;
      previous = median;
    }
  }
  md << "\nQuicker link never slower: " << (ordered ? "met" : "NOT met") << ".\n\n";
}

void WriteDiscoverySection(std::ostream& md, const std::vector<DiscoveryRow>& rows) {
  md << "### Discovery: from the start of a run to the first block\n\n"
        "10 inputs and 10 outputs, the device on the last pair, USB-like link, the device model's "
        "default answer delay (1 ms) and switch time (300 ms). The fixed pauses are those the "
        "protocol prescribes (10 ms per status line, after opening each output and after each "
        "probe, 1 s after a device starts its switch to the loader); the rest is link round trips "
        "and the tool's own time.\n\n"
        "| Device | Runs | First block after (median) | Fixed pauses | Rest "
        "|\n|---|---:|---:|---:|---:|\n";
  for (const DiscoveryRow& row : rows) {
    // The reason takes the second cell and blank cells fill the rest, which keeps the row at five
    // columns.
    if (!row.error.empty()) {
      md << "| " << (row.loader ? "loader mode" : "application mode") << " | failed: " << row.error
         << " | | | |\n";
      continue;
    }
    // The two medians are taken separately, so the rest is their difference and not the median of
    // each run's rest. First blocks of 30, 40 and 50 ms with pauses of 20, 35 and 25 ms give 40 -
    // 25 = 15 ms.
    const double t = Median(row.first_block), p = Median(row.pauses);
    md << "| "
       << (row.loader ? "loader mode" : "application mode (switches, found in the second pass)")
       << " | " << row.first_block.size() << " | " << Fixed(t * 1e3, 1) << " ms | "
       << Fixed(p * 1e3, 1) << " ms | " << Fixed((t - p) * 1e3, 1) << " ms |\n";
  }
  md << "\n";
}

void WriteDevicesSection(std::ostream& md, const std::vector<DevicesRow>& rows,
                         const std::string& load) {
  // The text names one payload for the whole table, taken from the first row, so the rows must
  // share it.
  const std::uint64_t payload = rows.empty() ? 0 : rows.front().payload;
  md << "### Several devices at once (`torvane --all`)\n\n"
        "One simulated machine (one driver thread for every port) with a device in its loader on "
        "each port pair, USB-like links (1 ms each way), the device answering at once. One device "
        "is found by its own run's search, as `torvane` finds it; several by the survey of every "
        "port, as `torvane --all` finds them, then one worker per device on its own ports, all "
        "started together. Time from the start of the search to the last device's end, the "
        "search included (its own column: until the device, or every device, was found); every "
        "device rebuilt the payload. "
     << SizeText(payload) << " payload per device (" << BlockCount(PackedLength(payload))
     << " blocks). Target: at most 1.10 × one device's time at 8 devices, and at 16 (more port "
        "pairs than a one-device run takes). Load average (1, 5, 15 "
        "min) when it ran: "
     << load << ".\n\n"
     << "| Devices | Runs | Time (median) | min – max | Search (median) | Over one device's | "
        "Target |\n"
        "|---:|---:|---:|---:|---:|---:|---|\n";
  // The one-device time is found in a pass of its own, so it need not be in the first row. If that
  // row failed it stays 0, and the other rows show a ratio of 0.000 and no verdict.
  double one = 0;
  for (const DevicesRow& row : rows) {
    if (row.devices == 1 && row.error.empty()) one = row.Wall();
  }
  for (const DevicesRow& row : rows) {
    if (!row.error.empty()) {
      md << "| " << row.devices << " | failed: " << row.error << " | | | | | |\n";
      continue;
    }
    // Starts above any real time, so the first run replaces it.
    double low = 1e300, high = 0;
    std::vector<double> searches;
    for (const DevicesRun& run : row.results) {
      low = std::min(low, run.wall);
      high = std::max(high, run.wall);
      searches.push_back(run.search);
    }
    const double ratio = one > 0 ? row.Wall() / one : 0;
    std::string target = "-";
    // Only the counts named in the target text are judged. With 2.0 s for one device, 2.1 s for
    // eight is 1.050 and met, 2.3 s is 1.150 and not met.
    if ((row.devices == 8 || row.devices == 16) && one > 0)
      target = ratio <= 1.10 ? "≤ 1.10 met" : "≤ 1.10 NOT met";
    md << "| " << row.devices << " | " << row.results.size() << " | " << Fixed(row.Wall(), 3)
       << " s | " << Fixed(low, 3) << " – " << Fixed(high, 3) << " s | "
       << Fixed(Median(searches), 3) << " s | " << Fixed(ratio, 3) << " | " << target << " |\n";
  }
  md << "\n";
}

// Ends right after the alignment line: a blank line here or after a row would close the table
// before later rows are appended.
void WriteJackHeader(std::ostream& md) {
  md << "| JACK period | Payload | Blocks | Transfer | of which status-line pauses | Per round "
        "trip | Two periods "
        "| Ratio | Target |\n"
        "|---|---|---:|---:|---:|---:|---:|---:|---|\n";
}

void WriteJackRow(std::ostream& md, const JackTransfer& run) {
  // Worked out before the check for failure because a failed row shows the period too.
  const double period = run.PeriodSeconds();
  if (!run.ok) {
    md << "| " << run.period << " frames at " << run.rate << " Hz (" << Fixed(period * 1e3, 3)
       << " ms) | " << SizeText(run.payload) << " | failed: " << run.error << " | | | | | | |\n";
    return;
  }
  const double per_block = run.PerRoundTrip();
  // The yardstick for a round trip is two periods. At 64 frames and 48000 Hz that is 2.667 ms, so
  // 2.8 ms per round trip gives 1.050 and meets the target.
  const double ratio = per_block / (2 * period);
  md << "| " << run.period << " frames at " << run.rate << " Hz (" << Fixed(period * 1e3, 3)
     << " ms) | " << SizeText(run.payload) << " | " << run.blocks << " | " << Fixed(run.wall, 3)
     << " s | " << Fixed(run.pauses, 3) << " s | " << Fixed(per_block * 1e3, 3) << " ms | "
     << Fixed(2 * period * 1e3, 3) << " ms | " << Fixed(ratio, 3) << " | "
     << (ratio <= 1.10 ? "≤ 1.10 met" : "≤ 1.10 NOT met") << " |\n";
}

}  // namespace torvane::bench
