// Whole transfers and discovery against the device model, in real time.
//
//   torvane_bench_link suite [--quick] [--data=DIR] [--report=FILE]
//       every figure below, written as Markdown to FILE
//   torvane_bench_link transfer --link=none|usb|din [--payload=BYTES] [--runs=N]
//                               [--plain-poll] [--data=DIR]
//       one row of the transfer table
//   torvane_bench_link sweep [--payload=BYTES] [--runs=N] [--data=DIR]
//       time per block against the round trip, from a zero-latency link to
//       2 ms each way, and DIN
//   torvane_bench_link discovery --device=loader|application [--runs=N] [--data=DIR]
//   torvane_bench_link memory [--data=DIR]
//       peak resident memory of a child process that loads the largest image
//   torvane_bench_link jack --period=FRAMES --rate=HZ [--payload=BYTES] [--data=DIR]
//       a transfer over JACK to torvane-devsim (started beforehand, in its
//       loader, answering at once: --sim-latency=none --sim-reply-delay-ms=0)
//   torvane_bench_link load-only IMAGE | idle
//       (the child of `memory`)
//
// A transfer is the worker's UpgradeDevice, after a discovery pass found the
// device in its loader, with the simulated services in real time. The device
// answers at once (reply_delay 0), so the link is all that stands between a
// block and its answer. The link bound is what the link and the protocol
// cannot avoid: every block's round trip (its bytes and the answer's on the
// wire, plus the one-way delay each way), the start message's, and the fixed
// 10 ms pause after every status line.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_image.h"
#include "image/firmware_image.h"
#include "image/seven_bit.h"
#include "midi/sim/sim_command_line.h"
#include "midi/sim/sim_device.h"
#include "midi/sim/sim_midi_services.h"
#include "protocol/clock.h"
#include "protocol/discovery.h"
#include "protocol/message_formats.h"
#include "worker/message_queue_window.h"
#include "worker/run_upgrade.h"

#if defined(TORVANE_BENCH_HAVE_RTMIDI)
#include "midi/rtmidi/rtmidi_services.h"
#endif

namespace torvane::bench {
namespace {

using namespace std::chrono_literals;
using Duration = Clock::Duration;

// The real clock, counting the fixed pauses the core asks for, so that a
// figure can be set against the pauses the protocol prescribes.
class PauseCountingClock final : public Clock {
 public:
  // early_wake goes to the wrapped clock. It is true for everything here except the transfers run
  // as plain poll, so the two ways of waiting can be compared over the same link.
  explicit PauseCountingClock(bool early_wake) : real_(early_wake) {}

  // Notes when the pause began and how long it was asked to last, not how long it took:
  // oversleeping therefore counts as the tool's time. The entry is made before sleeping, so a
  // pause still under way is already in the list.
  void Sleep(Duration pause) override {
    {
      // The lock covers the list only. Held across the real sleep, it would stall other callers of
      // Sleep and PausedBetween for the whole pause.
      std::lock_guard<std::mutex> lock(mutex_);
      pauses_.push_back({real_.Now(), pause});
    }
    real_.Sleep(pause);
  }
  // Passed through without an entry, so time spent waiting on a word doesn't count as a fixed
  // pause.
  bool WaitWhileEquals(const std::atomic<std::int32_t>& word, std::int32_t value, Duration period,
                       Duration limit) override {
    return real_.WaitWhileEquals(word, value, period, limit);
  }
  void Wake(std::atomic<std::int32_t>& word) noexcept override { real_.Wake(word); }
  Duration Now() override { return real_.Now(); }

  // Sum of the pauses asked for that began in [from, to).
  Duration PausedBetween(Duration from, Duration to) const {
    std::lock_guard<std::mutex> lock(mutex_);
    Duration sum{0};
    // A pause counts whole, by its start: one of 10 ms begun 1 ms before `to` adds the full 10 ms,
    // and one begun exactly at `to` adds nothing.
    for (const auto& [at, length] : pauses_) {
      if (at >= from && at < to) sum += length;
    }
    return sum;
  }

 private:
  RealClock real_;
  mutable std::mutex mutex_;
  // Start time and requested length. The list is not cleared, so a run that wants its own figures
  // makes its own clock or asks for a window of time.
  std::vector<std::pair<Duration, Duration>> pauses_;
};

double Seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

// User and system time together. Whole seconds and microseconds are summed apart, so 1.7 s + 0.6 s
// becomes 1 s + 1300000 µs = 2.3 s with no carry step.
double CpuSeconds(const rusage& u) {
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// RUSAGE_SELF covers all threads of the process, RUSAGE_THREAD the calling one. The totals run up
// from the start, so callers subtract two readings, and both RUSAGE_THREAD readings must come from
// the same thread.
double CpuNow(int who) {
  rusage u{};
  getrusage(who, &u);
  return CpuSeconds(u);
}

// The precision comes from the argument: Fixed(1.23456, 3) gives "1.235". snprintf cuts a longer
// text at 63 characters instead of overrunning the buffer.
std::string Fixed(double value, int digits) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", digits, value);
  return text;
}

// Takes a copy, so sorting leaves the caller's run order alone. {3, 1, 2} gives 2, {1, 2, 3, 4}
// gives (2 + 3) / 2 = 2.5, and an empty list gives 0.
double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// Goes to stderr, so that stdout carries just the tables and figures and can be redirected.
void Progress(const std::string& text) {
  std::fprintf(stderr, "bench: %s\n", text.c_str());
  std::fflush(stderr);
}

// ------------------------------------------------------------------ links

enum class Link { None, Usb, Din };

struct LinkModel {
  Link link;
  const char* name;
  const char* description;
  SimLatency latency;
};

// The enum value is the index, so the entries must stand in the order of Link, and a new link
// needs its place in both. The array is built on the first call and the references handed out stay
// valid until exit.
const LinkModel& ModelOf(Link link) {
  static const LinkModel models[] = {
      {Link::None, "none", "zero latency", SimLatency::None()},
      {Link::Usb, "usb", "USB-like, 1 ms each way", SimLatency::Fixed(1ms)},
      {Link::Din, "din", "DIN, 320 µs a byte", SimLatency::Din()},
  };
  return models[static_cast<int>(link)];
}

std::optional<Link> ParseLink(const std::string& name) {
  // Compares with the names in ModelOf's table, so that command line and table can't drift apart.
  // A link missing from this list can't be chosen with --link=. No match gives nullopt, which main
  // answers with the usage text.
  for (Link link : {Link::None, Link::Usb, Link::Din}) {
    if (name == ModelOf(link).name) return link;
  }
  return std::nullopt;
}

// A message of `bytes` out, a 3-byte note back.
Duration RoundTrip(const SimLatency& latency, std::size_t bytes) {
  // Bytes are charged for both directions, the delay twice. A 42-byte block over DIN takes (42 +
  // 3) × 320 µs = 14.4 ms; over the USB-like link the two delays of 1 ms make 2 ms.
  return latency.per_byte * static_cast<Duration::rep>(bytes + 3) + 2 * latency.one_way;
}

// The round trips a whole transfer of `payload` bytes cannot avoid.
Duration TransferRoundTrips(const SimLatency& latency, std::uint64_t payload) {
  // Starts from the packed length, since that is what gets cut into blocks. Full blocks all cost
  // the same; a remainder makes one shorter block, charged for its own bytes, and an exact
  // multiple of BLOCK_SIZE adds none.
  const std::uint64_t packed = PackedLength(payload);
  const std::uint64_t full = packed / BLOCK_SIZE;
  const std::uint64_t tail = packed % BLOCK_SIZE;
  Duration sum = RoundTrip(latency, START_MESSAGE_LENGTH);
  sum += RoundTrip(latency, MAX_DATA_BLOCK_LENGTH) * static_cast<Duration::rep>(full);
  if (tail != 0) sum += RoundTrip(latency, DATA_BLOCK_OVERHEAD + tail);
  return sum;
}

// Regenerates the payload the device should end up with, for the comparison in RunTransfer. The
// sequence must match what WriteBenchImage puts into the image, or every transfer is reported as
// not rebuilt.
std::vector<std::uint8_t> ExpectedPayload(std::uint64_t n) {
  std::vector<std::uint8_t> bytes(n);
  std::uint32_t x = 7;
  for (auto& b : bytes) {
    // Unsigned arithmetic wraps modulo 2^32 by definition. The top byte is taken because the low
    // bits of such a generator repeat after short periods. From 7 the first step gives 1025555898,
    // so the first byte is 61.
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return bytes;
}

// Drains what is queued and ends at the first empty read; messages of other kinds are taken out
// too and dropped. Called before a timed stretch it clears the queue, called after it counts that
// stretch's lines.
std::size_t CountStatusLines(MessageQueueWindow& window) {
  std::size_t lines = 0;
  while (auto message = window.Next(0ms)) lines += message->message == WM_UPGRADE_STATUS ? 1 : 0;
  return lines;
}

// ------------------------------------------------------------------ transfer

struct TransferRun {
  // Turns true as the last step of RunTransfer; while it is false the other figures may be partly
  // filled.
  bool ok = false;
  std::string error;
  double wall = 0;       // s
  // TransferRoundTrips plus 10 ms for each status line seen in this run.
  double bound = 0;      // s
  double pauses = 0;     // s of fixed pauses asked for
  double cpu_process = 0;
  // CPU time of the thread that called UpgradeDevice; it is contained in cpu_process as well.
  double cpu_worker = 0;
  std::uint32_t blocks = 0;
  double per_block = 0;  // s from the first block out to the last, over the blocks between
};

// From the first data block the tool sent to the last one, over the blocks
// in between: the steady pace of the transfer, free of the fixed pauses.
double PerBlock(const std::vector<SimCall>& calls) {
  std::vector<Duration> sent;
  for (const SimCall& call : calls) {
    // Length tells the messages apart: a probe has 8 bytes and the start message 9, so a longer
    // one is a data block.
    if (call.kind == SimCallKind::OutLongMsg && call.bytes.size() > START_MESSAGE_LENGTH) sent.push_back(call.at);
  }
  // A single block has no interval to measure; 0 then stands for no figure.
  if (sent.size() < 2) return 0;
  // n blocks span n - 1 intervals: five sent at 0, 2, 4, 6 and 8 ms give 8 / 4 = 2 ms. The wait
  // for the last block's answer falls outside.
  return Seconds(sent.back() - sent.front()) / static_cast<double>(sent.size() - 1);
}

// One complete simulated upgrade on fresh objects; the image must already be written. The order of
// declaration matters: clock, services, device and window stand before the worker that is given
// their addresses, and so outlive it.
TransferRun RunTransfer(const SimLatency& latency, std::uint64_t payload, bool early_wake,
                        const std::filesystem::path& image) {
  TransferRun result;
  PauseCountingClock clock(early_wake);
  SimServicesOptions options;
  options.time = SimTimeMode::Real;
  options.latency = latency;
  options.inputs = {"Bench In"};
  options.outputs = {"Bench Out"};
  SimMidiServices sim(options);
  SimDeviceOptions device_options;
  device_options.start_in_loader = true;
  device_options.reply_delay = 0us;
  SimDevice device(sim, device_options);
  MessageQueueWindow window;
  UpgradeSetup setup;
  setup.services = &sim;
  setup.clock = &clock;
  setup.image_path = image;
  {
    // Lives to the end of this block, so the worker is gone before device.Report() is read below.
    CRunUpgrade worker(setup);
    worker.SetMainWnd(&window);
    // A single pass has to do, as the device starts in its loader; any other result ends the run
    // without a timing.
    if (worker.FindMidiDevice() != FIND_DEVICE_TAKEN) {
      result.error = "discovery did not take the device";
      return result;
    }
    // Clears discovery's status lines, which would otherwise add 10 ms each to the bound.
    CountStatusLines(window);

    // The CPU readings enclose the clock readings. UpgradeDevice runs on this very thread, so the
    // RUSAGE_THREAD difference is the worker's cost without the simulator's dispatcher.
    const double cpu_process = CpuNow(RUSAGE_SELF);
    const double cpu_worker = CpuNow(RUSAGE_THREAD);
    const Duration t0 = clock.Now();
    worker.UpgradeDevice();
    const Duration t1 = clock.Now();
    result.cpu_process = CpuNow(RUSAGE_SELF) - cpu_process;
    result.cpu_worker = CpuNow(RUSAGE_THREAD) - cpu_worker;
    result.wall = Seconds(t1 - t0);
    result.pauses = Seconds(clock.PausedBetween(t0, t1));
    const std::size_t lines = CountStatusLines(window);
    // Every status line pauses 10 ms; nothing else in a clean transfer does.
    result.bound = Seconds(TransferRoundTrips(latency, payload)) + 0.010 * static_cast<double>(lines);
    // Read from the simulator's call log, which still holds discovery's messages; PerBlock sorts
    // them out by length.
    result.per_block = PerBlock(sim.CallLog());
    result.blocks = BlockCount(PackedLength(payload));
    // Checked after the figures are in, yet they go unused: RunRow and RunSweep stop at a run
    // whose ok is false.
    if (worker.last_transfer() != TransferOutcome::Complete) {
      result.error = "the transfer did not complete";
      return result;
    }
  }
  // Checks the result from the other end as well: the device must have finished too, and must hold
  // the payload byte for byte.
  const SimDeviceReport report = device.Report();
  if (!report.completed || report.payload != ExpectedPayload(payload)) {
    result.error = "the device did not rebuild the payload";
    return result;
  }
  result.ok = true;
  return result;
}

// Order and outcome in one: the first four fields say what to run, and RunRow fills results. Suite
// and main build rows by position, so the order of the fields matters.
struct TransferRow {
  Link link;
  std::uint64_t payload;
  bool early_wake;
  int runs;
  std::vector<TransferRun> results;
  double Wall() const {
    std::vector<double> v;
    for (const auto& r : results) v.push_back(r.wall);
    return Median(v);
  }
  // The link's share is the same for every run of a row; the status-line share is that of the
  // first run.
  double Bound() const { return results.empty() ? 0 : results.front().bound; }
  // Without results this returns its start value of 1e300, so the caller skips empty rows first.
  double MinWall() const {
    double m = 1e300;
    for (const auto& r : results) m = std::min(m, r.wall);
    return m;
  }
  double MaxWall() const {
    double m = 0;
    for (const auto& r : results) m = std::max(m, r.wall);
    return m;
  }
};

// Writes the image once and uses it for all runs of the row. The first failing run ends the row
// with its reason in error, but the results gathered before it stay and still reach the table in
// Suite.
bool RunRow(TransferRow& row, const std::filesystem::path& data, std::string& error) {
  const auto image = BenchImagePath(data, row.payload);
  error = WriteBenchImage(image, row.payload);
  if (!error.empty()) return false;
  for (int i = 0; i < row.runs; ++i) {
    Progress(std::string("transfer ") + ModelOf(row.link).name + " " + SizeText(row.payload) +
             (row.early_wake ? " early wake" : " plain poll") + " run " + std::to_string(i + 1) + "/" +
             std::to_string(row.runs));
    TransferRun run = RunTransfer(ModelOf(row.link).latency, row.payload, row.early_wake, image);
    if (!run.ok) {
      error = run.error;
      return false;
    }
    // A ratio of 1 means no time beyond the link and the prescribed pauses; 76.5 s against a bound
    // of 75 s prints 1.020.
    Progress("  " + Fixed(run.wall, 3) + " s, bound " + Fixed(run.bound, 3) + " s, ratio " +
             Fixed(run.wall / run.bound, 3) + ", cpu worker " + Fixed(100 * run.cpu_worker / run.wall, 1) +
             " %, process " + Fixed(100 * run.cpu_process / run.wall, 1) + " %");
    row.results.push_back(run);
  }
  return true;
}

// ------------------------------------------------------------------ sweep

// The same transfer over links from none to 2 ms each way, and DIN: the
// tool's time per block must follow the link's round trip closely at every
// point (no band of quick links pays a pause the slower ones don't).
struct SweepPoint {
  const char* label;
  SimLatency latency;
  std::vector<double> per_block;  // s, one per run
};

std::vector<SweepPoint> SweepPoints() {
  std::vector<SweepPoint> points;
  // The delays must rise from entry to entry, because WriteSweepSection compares each fixed-delay
  // point with the one before it.
  for (const auto& [label, one_way] : {std::pair{"0", 0us}, {"62.5 µs", 62us}, {"125 µs", 125us},
                                       {"250 µs", 250us}, {"500 µs", 500us}, {"750 µs", 750us},
                                       {"1 ms", 1000us}, {"2 ms", 2000us}}) {
    points.push_back({label, SimLatency::Fixed(std::chrono::duration_cast<Duration>(one_way)), {}});
  }
  points.push_back({"DIN (320 µs a byte)", SimLatency::Din(), {}});
  return points;
}

bool RunSweep(std::vector<SweepPoint>& points, std::uint64_t payload, int runs, const std::filesystem::path& data,
              std::string& error) {
  const auto image = BenchImagePath(data, payload);
  error = WriteBenchImage(image, payload);
  if (!error.empty()) return false;
  // Stops at the first failed run and names its point in error. Results are appended, so the
  // points should come in with per_block empty, as SweepPoints makes them. Early wake is on
  // throughout.
  for (SweepPoint& point : points) {
    for (int i = 0; i < runs; ++i) {
      const TransferRun run = RunTransfer(point.latency, payload, true, image);
      if (!run.ok) {
        error = std::string(point.label) + ": " + run.error;
        return false;
      }
      Progress(std::string("sweep ") + point.label + " run " + std::to_string(i + 1) + ": " +
               Fixed(run.per_block * 1e6, 1) + " µs a block");
      point.per_block.push_back(run.per_block);
    }
  }
  return true;
}

void WriteSweepSection(std::ostringstream& md, const std::vector<SweepPoint>& points, std::uint64_t payload) {
  md << "### Time per block against the link's round trip\n\n"
        "The device answers at once; the round trip is a full block (42 bytes) out and the 3-byte "
        "answer back, each way's delay included. Time per block is from the first block out to the "
        "last, over the blocks between (no status-line pauses in it). Payload "
     << SizeText(payload)
     << " each point. Target: at most 1.05 × the round trip + 100 µs, and never more for a "
        "quicker link than for a slower one.\n\n"
        "| One way | Round trip | Time per block (median) | min – max | Over the round trip | Target |\n"
        "|---|---:|---:|---:|---:|---|\n";
  // Starting at 0 lets the first point pass the order check.
  double previous = 0;
  bool ordered = true;
  for (const SweepPoint& point : points) {
    // Without runs there is no minimum or maximum to dereference below.
    if (point.per_block.empty()) continue;
    const double round_trip = Seconds(RoundTrip(point.latency, MAX_DATA_BLOCK_LENGTH));
    const double median = Median(point.per_block);
    const auto [lo, hi] = std::minmax_element(point.per_block.begin(), point.per_block.end());
    // The 5 % grows with the link, the 100 µs is a fixed allowance per block: at 1 ms each way the
    // limit is 1.05 × 2000 + 100 = 2200 µs, and with no delay it is 100 µs flat.
    const bool met = median <= 1.05 * round_trip + 100e-6;
    md << "| " << point.label << " | " << Fixed(round_trip * 1e6, 1) << " µs | " << Fixed(median * 1e6, 1)
       << " µs | " << Fixed(*lo * 1e6, 1) << " – " << Fixed(*hi * 1e6, 1) << " µs | "
       << Fixed((median - round_trip) * 1e6, 1) << " µs | " << (met ? "met" : "NOT met") << " |\n";
    // DIN closes the table; the order is judged over the fixed delays.
    if (point.latency.per_byte.count() == 0) {
      // Medians are compared as measured, with no allowance for noise. Equal ones pass; a single
      // step down fails the verdict for the whole table.
      ordered = ordered && median >= previous;
      previous = median;
    }
  }
  md << "\nQuicker link never slower: " << (ordered ? "met" : "NOT met") << ".\n\n";
}

// ------------------------------------------------------------------ discovery

struct DiscoveryRun {
  bool ok = false;
  std::string error;
  double first_block = 0;  // s from the start of the run
  double pauses = 0;       // s of fixed pauses asked for before it
  int passes = 0;
};

// Lets a whole run go through and reads the figure from the call log afterwards: the moment the
// first data block went out, less the start. A run that doesn't complete gives no figure, even if
// blocks were sent.
DiscoveryRun RunDiscovery(bool loader, const std::filesystem::path& image) {
  DiscoveryRun result;
  SimSetup world_setup;  // real time, USB-like link, device on the last pair
  world_setup.ports = 10;
  world_setup.device.start_in_loader = loader;
  SimWorld world = BuildSimWorld(world_setup);
  PauseCountingClock clock(true);
  MessageQueueWindow window;
  UpgradeSetup setup;
  setup.services = world.services.get();
  setup.clock = &clock;
  setup.image_path = image;
  Duration start_sim{0};
  Duration start_clock{0};
  {
    CRunUpgrade worker(setup);
    worker.SetMainWnd(&window);
    // Nearly the same instant read on two clocks, back to back: the call log is stamped in the
    // services' time, the pauses in the bench clock's, and their zero points need not agree.
    start_clock = clock.Now();
    start_sim = world.services->Now();
    worker.OnStartUpgrade(0, 0);
    if (worker.last_outcome() != RunOutcome::Complete) {
      result.error = "the run did not complete";
      return result;
    }
  }
  std::optional<Duration> first;
  int probes1 = 0;
  for (const SimCall& call : world.services->CallLog()) {
    if (call.kind != SimCallKind::OutLongMsg) continue;
    if (call.bytes.size() == PROBE_LENGTH && call.bytes[4] == 0x01) ++probes1;
    if (call.bytes.size() > START_MESSAGE_LENGTH) {  // probes have 8 bytes, the start 9
      first = call.at;
      break;
    }
  }
  if (!first) {
    result.error = "no block was sent";
    return result;
  }
  // Carries the elapsed time from one time base to the other: a first block 500 ms after start_sim
  // closes the window at start_clock + 500 ms, so pauses during the transfer itself are left out.
  const Duration elapsed = *first - start_sim;
  result.first_block = Seconds(elapsed);
  result.pauses = Seconds(clock.PausedBetween(start_clock, start_clock + elapsed));
  result.passes = probes1;
  result.ok = true;
  return result;
}

// ------------------------------------------------------------------ memory

struct MemoryFigure {
  // Set when the child exited with 0 and printed a mark above 0.
  bool ok = false;
  std::string error;
  long hwm_kib = 0;     // VmHWM the child read of itself
  long maxrss_kib = 0;  // ru_maxrss that wait4 reported
};

// From a line such as "VmHWM:    5432 kB", substr(6) drops the label, and stol skips the blanks
// and stops before the unit, giving 5432. If no such line exists the result is -1, which
// MeasureChild doesn't accept as a figure.
long ReadVmHwmKib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// The child: loads (or not) and prints its own high-water mark.
int ChildMain(const std::string& mode, const std::string& image) {
  std::uint64_t packed_length = 0;
  // Declared outside the branch, so the packed image is still held when the mark is read. The mark
  // is a peak, so memory the file object has released by then is covered too.
  PackedImage packed;
  if (mode == "load-only") {
    FirmwareImageFile file;
    if (file.Open(image).Sendable()) packed = file.Pack();
    packed_length = packed.length;
    // An image that can't be sent leaves the length at 0. The exit code 3 keeps the parent from
    // taking the footprint of a failed load for a measurement.
    if (packed_length == 0) return 3;
  }
  // MeasureChild parses the first number alone, so the mark must stay in front.
  std::printf("%ld %llu\n", ReadVmHwmKib(), static_cast<unsigned long long>(packed_length));
  return 0;
}

// Runs the program at `self` as a child, collects its stdout through a pipe and takes two peaks:
// the one the child printed and the one the kernel reports at its exit. A high-water mark doesn't
// fall when memory is freed, so a load needs a process of its own.
MemoryFigure MeasureChild(const std::string& self, const std::vector<std::string>& args) {
  MemoryFigure figure;
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) {
    figure.error = "pipe failed";
    return figure;
  }
  std::vector<std::string> argv_text = {self};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // execv wants writable char pointers and a closing null. These point into argv_text, which must
  // not change from here on.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    // From fork to execv the child makes only async-signal-safe calls; anything that allocates or
    // locks could hang if another thread held the lock at the fork. dup2 comes first, as the
    // original descriptor is closed right after.
    dup2(pipe_fds[1], STDOUT_FILENO);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    execv(self.c_str(), argv.data());
    // Reached when execv failed. _exit skips the exit handlers and the stdio buffers copied from
    // the parent, which could otherwise be written twice; 127 makes the parent report a failed
    // child.
    _exit(127);
  }
  // The parent's copy of the write end has to go, or read would not see the end of the stream and
  // the loop would hang.
  close(pipe_fds[1]);
  std::string out;
  char buffer[256];
  ssize_t got;
  while ((got = read(pipe_fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(got));
  close(pipe_fds[0]);
  int status = 0;
  rusage usage{};
  // Comes after the pipe is drained: the other way round, a child with more output than the pipe
  // holds would block and not exit.
  wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    figure.error = "the child failed";
    return figure;
  }
  std::istringstream in(out);
  in >> figure.hwm_kib;
  // In KiB on Linux, like VmHWM. It can include pages the fork held before execv, whereas VmHWM
  // starts afresh with the new program, so the two may differ.
  figure.maxrss_kib = usage.ru_maxrss;
  figure.ok = figure.hwm_kib > 0;
  return figure;
}

// Resolves the running program, so the child is the same binary whatever argv[0] or the working
// directory. The error_code form doesn't throw; on failure the path is empty, execv fails and
// MeasureChild reports it.
std::string SelfPath() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).string();
}

// Defaults for whatever the command line leaves out. One set serves all commands; an option that a
// command has no use for is accepted and ignored.
struct Options {
  bool quick = false;
  // Relative, so it depends on the directory the bench is started from.
  std::filesystem::path data = "bench-data";
  std::string report;
  Link link = Link::Usb;
  std::uint64_t payload = std::uint64_t{1} << 20;
  int runs = 1;
  bool plain_poll = false;
  bool loader = true;
  std::uint32_t period = 64;
  std::uint32_t rate = 48000;
};

// ------------------------------------------------------------------ JACK

// One transfer over real JACK ports, as a Markdown table row; the time per
// block against two periods (a message written in one cycle is read in the
// next, and the answer the same way back).
int JackMain(const Options& options) {
#if defined(TORVANE_BENCH_HAVE_RTMIDI)
  // The exit code is 3 where JACK isn't available, because the services don't open or RtMidi isn't
  // built in, and 1 where the image, the discovery or the transfer failed.
  const auto image = BenchImagePath(options.data, options.payload);
  std::string error = WriteBenchImage(image, options.payload);
  if (!error.empty()) {
    std::fprintf(stderr, "bench: %s\n", error.c_str());
    return 1;
  }
  std::unique_ptr<MidiServices> services = OpenRtMidiServices("jack", error);
  if (!services) {
    std::fprintf(stderr, "bench: JACK: %s\n", error.c_str());
    return 3;
  }
  PauseCountingClock clock(true);
  MessageQueueWindow window;
  UpgradeSetup setup;
  setup.services = services.get();
  setup.clock = &clock;
  setup.image_path = image;
  double wall = 0, pauses = 0;
  std::uint32_t blocks = BlockCount(PackedLength(options.payload));
  {
    CRunUpgrade worker(setup);
    worker.SetMainWnd(&window);
    int found = FIND_NOTHING;
    // Repeats discovery until the device is taken or the attempts run out; FIND_CANNOT_WORK ends
    // it early.
    for (int pass = 0; pass < MAX_FIND_ATTEMPTS && found != FIND_DEVICE_TAKEN; ++pass) {
      found = worker.FindMidiDevice();
      if (found == FIND_CANNOT_WORK) break;
    }
    if (found != FIND_DEVICE_TAKEN) {
      std::fprintf(stderr, "bench: JACK: no device in its loader found (is torvane-devsim running?)\n");
      return 1;
    }
    // Discovery's lines must be gone before the clock starts, as the count after the transfer is
    // turned into pauses and taken off the wall time.
    CountStatusLines(window);
    const Duration t0 = clock.Now();
    worker.UpgradeDevice();
    const Duration t1 = clock.Now();
    wall = Seconds(t1 - t0);
    // The 10 ms after each status line; any other pause is the tool's.
    pauses = 0.010 * static_cast<double>(CountStatusLines(window));
    if (worker.last_transfer() != TransferOutcome::Complete) {
      std::fprintf(stderr, "bench: JACK: the transfer did not complete\n");
      return 1;
    }
  }
  // Computed from the command line, not asked of the JACK server: --period and --rate must match
  // the server's settings for the ratio to mean anything.
  const double period = static_cast<double>(options.period) / options.rate;
  // The start message and every block: one round trip each.
  const double per_block = (wall - pauses) / (blocks + 1);
  // 64 frames at 48000 Hz make 1.333 ms, two periods 2.667 ms, so the limit of 1.10 allows up to
  // 2.933 ms a round trip.
  const double ratio = per_block / (2 * period);
  std::printf("| %u frames at %u Hz (%.3f ms) | %s | %u | %.3f s | %.3f s | %.3f ms | %.3f ms | %.3f | %s |\n",
              options.period, options.rate, period * 1e3, SizeText(options.payload).c_str(), blocks, wall,
              pauses, per_block * 1e3, 2 * period * 1e3, ratio, ratio <= 1.10 ? "≤ 1.10 met" : "≤ 1.10 NOT met");
  return 0;
#else
  (void)options;
  std::fprintf(stderr, "bench: built without RtMidi: no JACK figures\n");
  return 3;
#endif
}

// ------------------------------------------------------------------ report


std::string MiB(long kib) { return Fixed(static_cast<double>(kib) / 1024.0, 1) + " MiB"; }

// No verdict at zero latency, where the bound comes down to the status-line pauses, nor for the
// plain poll. Elsewhere a bound of 75 s allows up to 1.05 × 75 = 78.75 s.
std::string TargetCell(Link link, double ratio, bool early_wake) {
  if (link == Link::None || !early_wake) return "-";
  return ratio <= 1.05 ? "≤ 1.05 met" : "≤ 1.05 NOT met";
}

void WriteTransferSection(std::ostringstream& md, const std::vector<TransferRow>& rows) {
  md << "### Transfer against the link bound\n\n"
        "| Link | Payload | Blocks | Answer wait | Runs | Time (median) | min – max | Link bound | "
        "Ratio | Over the bound per block | Target |\n"
        "|---|---|---:|---|---:|---:|---:|---:|---:|---:|---|\n";
  for (const TransferRow& row : rows) {
    // A row whose first run failed has neither a median nor a bound to divide by; Suite has
    // already written its error above the table.
    if (row.results.empty()) continue;
    const double wall = row.Wall();
    const double bound = row.Bound();
    const std::uint32_t blocks = row.results.front().blocks;
    const double ratio = wall / bound;
    // The excess over the bound is spread over the blocks: 0.5 s too long in 10000 blocks shows as
    // 50 µs.
    md << "| " << ModelOf(row.link).description << " | " << SizeText(row.payload) << " | " << blocks
       << " | " << (row.early_wake ? "early wake" : "plain 1 ms poll") << " | " << row.results.size()
       << " | " << Fixed(wall, 3) << " s | " << Fixed(row.MinWall(), 3) << " – " << Fixed(row.MaxWall(), 3)
       << " s | " << Fixed(bound, 3) << " s | " << Fixed(ratio, 3) << " | "
       << Fixed((wall - bound) / blocks * 1e6, 1) << " µs | " << TargetCell(row.link, ratio, row.early_wake)
       << " |\n";
  }
  md << "\n";
}

void WriteCpuSection(std::ostringstream& md, const std::vector<TransferRow>& rows) {
  md << "### Cost while waiting (USB-like link, early wake)\n\n"
        "CPU time is user + system from getrusage: the worker thread (RUSAGE_THREAD; the tool's "
        "whole run happens there, apart from the input callback) and the whole process (the "
        "worker plus the simulated driver and device, whose dispatcher spins the last 200 µs "
        "before each deadline to keep the simulated link on time).\n\n"
        "| Payload | Run | Wall | CPU, worker thread | share | CPU, whole process | share | "
        "Target (the tool: worker thread) |\n|---|---:|---:|---:|---:|---:|---:|---|\n";
  for (const TransferRow& row : rows) {
    if (row.link != Link::Usb || !row.early_wake) continue;
    int n = 0;
    for (const TransferRun& run : row.results) {
      // Judged on the worker's thread: 3 s of CPU in a run of 75 s is 4 % and meets the target.
      // The share of the whole process gets no verdict, as the simulator's own work is in it.
      const double share = run.cpu_worker / run.wall;
      md << "| " << SizeText(row.payload) << " | " << ++n << " | " << Fixed(run.wall, 3) << " s | "
         << Fixed(run.cpu_worker, 3) << " s | " << Fixed(100 * share, 2) << " % | "
         << Fixed(run.cpu_process, 3) << " s | " << Fixed(100 * run.cpu_process / run.wall, 2) << " % | "
         << (share <= 0.05 ? "≤ 5 % met" : "≤ 5 % NOT met") << " |\n";
    }
  }
  md << "\n";
}

// Gathers the sections in md and writes them out once at the end, so an interrupted suite leaves
// no report. A part that fails is noted in the text, the rest goes on and the exit code becomes 1.
// A target marked NOT met doesn't change the exit code.
int Suite(const Options& options) {
  std::ostringstream md;
  bool all_ok = true;
  const std::string self = SelfPath();

  // Memory first, while this process is still small: a forked child starts
  // out sharing its parent's pages.
  {
    Progress("memory: largest image");
    const auto image = BenchImagePath(options.data, LARGEST_PAYLOAD);
    std::string error = WriteBenchImage(image, LARGEST_PAYLOAD);
    // Runs even if the image couldn't be written; load then stays a default MemoryFigure with ok
    // false, which leads to the "Not measured" line.
    const MemoryFigure idle = MeasureChild(self, {"idle"});
    const MemoryFigure load = error.empty() ? MeasureChild(self, {"load-only", image.string()}) : MemoryFigure{};
    const std::uint64_t packed = PackedLength(LARGEST_PAYLOAD);
    // In KiB, like the figures it is held against: a packed length of 8 MiB would give 8192 +
    // 16384 = 24576 KiB.
    const long limit_kib = static_cast<long>(packed / 1024) + 16 * 1024;
    md << "### Memory (largest image)\n\n";
    if (!load.ok || !idle.ok) {
      md << "Not measured: " << (error.empty() ? load.error + idle.error : error) << "\n\n";
      all_ok = false;
    } else {
      // The larger of the child's two peaks has to stay within the limit, so the less favourable
      // reading decides.
      md << "| Payload | Packed | Limit: packed + 16 MiB | Peak RSS while loading (VmHWM) | ru_maxrss "
            "(wait4) | Same program, no load | Target |\n|---|---:|---:|---:|---:|---:|---|\n"
         << "| " << SizeText(LARGEST_PAYLOAD) << " | " << SizeText(packed) << " ("
         << BlockCount(packed) << " blocks) | " << MiB(limit_kib) << " | " << MiB(load.hwm_kib) << " | "
         << MiB(load.maxrss_kib) << " | " << MiB(idle.hwm_kib) << " | "
         << (std::max(load.hwm_kib, load.maxrss_kib) <= limit_kib ? "met" : "NOT met") << " |\n\n";
    }
  }

  std::vector<TransferRow> rows;
  if (options.quick) {
    // By position: link, payload, early wake, runs, empty results. The payload shrinks as the link
    // slows, from 64 KiB to 16 KiB to 4 KiB, to keep the slow rows short.
    rows = {{Link::None, 64u << 10, true, 1, {}}, {Link::None, 64u << 10, false, 1, {}},
            {Link::Usb, 16u << 10, true, 1, {}},  {Link::Usb, 16u << 10, false, 1, {}},
            {Link::Din, 4u << 10, true, 1, {}},   {Link::Din, 4u << 10, false, 1, {}}};
  } else {
    // 1 MiB where it fits the time budget (USB-like: 75 s a run), smaller
    // payloads for the repeated runs and for DIN (14.4 ms a block).
    rows = {{Link::None, 1u << 20, true, 1, {}},   {Link::None, 256u << 10, true, 3, {}},
            {Link::None, 256u << 10, false, 1, {}}, {Link::Usb, 1u << 20, true, 1, {}},
            {Link::Usb, 256u << 10, true, 3, {}},   {Link::Usb, 256u << 10, false, 1, {}},
            {Link::Din, 32u << 10, true, 3, {}},    {Link::Din, 32u << 10, false, 1, {}}};
  }
  for (TransferRow& row : rows) {
    std::string error;
    if (!RunRow(row, options.data, error)) {
      md << "Transfer " << ModelOf(row.link).name << " " << SizeText(row.payload) << " failed: " << error
         << "\n\n";
      all_ok = false;
    }
  }
  WriteTransferSection(md, rows);
  WriteCpuSection(md, rows);

  {
    std::vector<SweepPoint> points = SweepPoints();
    // With nine points, the full suite makes 27 transfers of 32 KiB here, the quick one 9 of 4
    // KiB.
    const std::uint64_t payload = options.quick ? 4u << 10 : 32u << 10;
    std::string error;
    // The table is written for a complete sweep alone, as the verdict on the order needs every
    // point.
    if (RunSweep(points, payload, options.quick ? 1 : 3, options.data, error)) {
      WriteSweepSection(md, points, payload);
    } else {
      md << "Sweep failed: " << error << "\n\n";
      all_ok = false;
    }
  }

  {
    md << "### Discovery: from the start of a run to the first block\n\n"
          "10 inputs and 10 outputs, the device on the last pair, USB-like link, the device model's "
          "default answer delay (1 ms) and switch time (300 ms). The fixed pauses are those the "
          "protocol prescribes (10 ms per status line, after opening each output and after each "
          "probe, 1 s after a device starts its switch to the loader); the rest is link round trips "
          "and the tool's own time.\n\n"
          "| Device | Runs | First block after (median) | Fixed pauses | Rest |\n|---|---:|---:|---:|---:|\n";
    const auto image = BenchImagePath(options.data, 1024);
    // The figure ends at the first block, but the run must finish, so a payload of 1 KiB keeps it
    // short. If writing fails, error stays set, no run starts and both rows show the reason.
    std::string error = WriteBenchImage(image, 1024);
    const int runs = options.quick ? 1 : 3;
    for (bool loader : {true, false}) {
      std::vector<double> times, pauses;
      for (int i = 0; i < runs && error.empty(); ++i) {
        Progress(std::string("discovery ") + (loader ? "loader" : "application") + " run " +
                 std::to_string(i + 1));
        const DiscoveryRun run = RunDiscovery(loader, image);
        if (!run.ok) {
          error = run.error;
          break;
        }
        times.push_back(run.first_block);
        pauses.push_back(run.pauses);
      }
      if (!error.empty()) {
        md << "| " << (loader ? "loader mode" : "application mode") << " | failed: " << error << " | | | |\n";
        all_ok = false;
        continue;
      }
      // The last column is the difference of two medians: 900 ms to the first block with 700 ms of
      // pauses leaves 200 ms.
      const double t = Median(times), p = Median(pauses);
      md << "| " << (loader ? "loader mode" : "application mode (switches, found in the second pass)")
         << " | " << times.size() << " | " << Fixed(t * 1e3, 1) << " ms | " << Fixed(p * 1e3, 1) << " ms | "
         << Fixed((t - p) * 1e3, 1) << " ms |\n";
    }
    md << "\n";
  }

  if (options.report.empty()) {
    std::fputs(md.str().c_str(), stdout);
  } else {
    // Replaces an existing file; the temporary stream flushes and closes at the end of the
    // statement.
    std::ofstream(options.report) << md.str();
  }
  return all_ok ? 0 : 1;
}

// 2 marks a wrong command line, apart from the 1 of a failed measurement.
int Usage() {
  std::fprintf(stderr,
               "usage: torvane_bench_link suite [--quick] [--data=DIR] [--report=FILE]\n"
               "       torvane_bench_link transfer --link=none|usb|din [--payload=BYTES] [--runs=N] "
               "[--plain-poll] [--data=DIR]\n"
               "       torvane_bench_link sweep [--payload=BYTES] [--runs=N] [--data=DIR]\n"
               "       torvane_bench_link discovery --device=loader|application [--runs=N] [--data=DIR]\n"
               "       torvane_bench_link memory [--data=DIR]\n");
  return 2;
}

}  // namespace
}  // namespace torvane::bench

int main(int argc, char** argv) {
  using namespace torvane::bench;
  if (argc < 2) return Usage();
  const std::string command = argv[1];
  // Handled before the options: a bare image path would make the loop below answer with the usage
  // text.
  if (command == "idle" || command == "load-only") {
    return ChildMain(command, argc > 2 ? argv[2] : "");
  }
  Options options;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    // Gives the text after the prefix, or nullopt if arg starts differently. rfind at position 0
    // can match only at the start. "--data=" with nothing behind it still matches and yields an
    // empty string.
    auto value = [&](const char* prefix) -> std::optional<std::string> {
      const std::string p = prefix;
      if (arg.rfind(p, 0) == 0) return arg.substr(p.size());
      return std::nullopt;
    };
    if (arg == "--quick") {
      options.quick = true;
    } else if (arg == "--plain-poll") {
      options.plain_poll = true;
    } else if (auto v = value("--data=")) {
      options.data = *v;
    } else if (auto v = value("--report=")) {
      options.report = *v;
    } else if (auto v = value("--payload=")) {
      options.payload = std::stoull(*v);
    } else if (auto v = value("--runs=")) {
      // --runs=0 or a negative count becomes 1, so there is at least one result to take a median
      // of.
      options.runs = std::max(1, std::stoi(*v));
    } else if (auto v = value("--link=")) {
      const auto link = ParseLink(*v);
      if (!link) return Usage();
      options.link = *link;
    } else if (auto v = value("--period=")) {
      options.period = static_cast<std::uint32_t>(std::stoul(*v));
    } else if (auto v = value("--rate=")) {
      options.rate = static_cast<std::uint32_t>(std::stoul(*v));
    } else if (auto v = value("--device=")) {
      if (*v != "loader" && *v != "application") return Usage();
      options.loader = *v == "loader";
    } else {
      return Usage();
    }
  }

  if (command == "suite") return Suite(options);
  if (command == "sweep") {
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
  if (command == "jack") return JackMain(options);
  if (command == "transfer") {
    TransferRow row{options.link, options.payload, !options.plain_poll, options.runs, {}};
    std::string error;
    if (!RunRow(row, options.data, error)) {
      std::fprintf(stderr, "bench: %s\n", error.c_str());
      return 1;
    }
    std::ostringstream md;
    WriteTransferSection(md, {row});
    // Tested here because WriteCpuSection would print its headings above an empty table for any
    // other row.
    if (row.link == Link::Usb && row.early_wake) WriteCpuSection(md, {row});
    std::fputs(md.str().c_str(), stdout);
    return 0;
  }
  if (command == "discovery") {
    const auto image = BenchImagePath(options.data, 1024);
    const std::string error = WriteBenchImage(image, 1024);
    if (!error.empty()) return 1;
    // Prints each run as it ends, without a median, and stops at the first failure.
    for (int i = 0; i < options.runs; ++i) {
      const DiscoveryRun run = RunDiscovery(options.loader, image);
      if (!run.ok) {
        std::fprintf(stderr, "bench: %s\n", run.error.c_str());
        return 1;
      }
      std::printf("first block after %.1f ms, fixed pauses %.1f ms\n", run.first_block * 1e3, run.pauses * 1e3);
    }
    return 0;
  }
  if (command == "memory") {
    const auto image = BenchImagePath(options.data, LARGEST_PAYLOAD);
    const std::string error = WriteBenchImage(image, LARGEST_PAYLOAD);
    if (!error.empty()) return 1;
    // Just the loading child, without the idle one that Suite sets beside it and without a verdict
    // against the limit.
    const MemoryFigure figure = MeasureChild(SelfPath(), {"load-only", image.string()});
    if (!figure.ok) return 1;
    std::printf("VmHWM %ld KiB, ru_maxrss %ld KiB, packed %llu bytes\n", figure.hwm_kib, figure.maxrss_kib,
                static_cast<unsigned long long>(torvane::PackedLength(LARGEST_PAYLOAD)));
    return 0;
  }
  return Usage();
}
