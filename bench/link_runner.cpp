/*
 * Times firmware upgrades against simulated MIDI devices in real time, for single transfers, link
 * sweeps, discovery and several devices at once. Each measurement builds a fresh simulated
 * machine, drives the upgrade runner over it and sets `ok` last, so its figures count only when
 * that flag is true. Transfers are also checked against the expected payload bytes. The row and
 * sweep functions repeat a measurement and collect its results; apart from the discovery row,
 * which is handed a ready image, they write the image first. Wall times come from a clock, while
 * block times come from the simulator's call log.
 */
#include "bench/link_runner.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "base/blocking_queue.h"
#include "bench/bench_image.h"
#include "core/upgrade/device_survey.h"
#include "core/upgrade/discovery.h"
#include "core/upgrade/status_lines.h"
#include "core/upgrade/upgrade_runner.h"
#include "core/wire/message_formats.h"
#include "core/wire/seven_bit.h"
#include "sim/sim_command_line.h"
#include "sim/sim_device.h"
#include "testing/payload/payload.h"

namespace torvane::bench {

using namespace std::chrono_literals;

// Stores the requested length, not the time really slept, so overshoot by the system shows up in
// wall time and not in the pause figures.
void PauseCountingClock::Sleep(Duration pause) {
  {
    // The lock covers the record only. Held through the real sleep, it would make other threads
    // that pause or query wait for this one.
    std::lock_guard<std::mutex> lock(mutex_);
    pauses_.push_back({real_.Now(), pause});
  }
  real_.Sleep(pause);
}

Duration PauseCountingClock::PausedBetween(Duration from, Duration to) const {
  std::lock_guard<std::mutex> lock(mutex_);
  Duration sum{0};
  for (const auto& [at, length] : pauses_) {
    // A pause belongs to the interval it begins in, at its full length. For the interval 100 to
    // 200 ms, a 10 ms pause begun at 195 counts as 10 ms and one begun at 200 counts as nothing.
    if (at >= from && at < to) sum += length;
  }
  return sum;
}

double Seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

// Takes the values by copy because it sorts them; the caller's run order survives. {3, 1, 2} gives
// 2, {4, 1, 2, 3} gives (2 + 3) / 2 = 2.5, and an empty list gives 0.
double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

void Progress(const std::string& text) {
  std::fprintf(stderr, "bench: %s\n", text.c_str());
  std::fflush(stderr);
}

namespace {

// User and system time together, with the microsecond parts scaled to seconds: 1 s + 250000 µs of
// user and 0 s + 500000 µs of system time make 1.75.
double CpuSeconds(const rusage& u) {
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// `who` picks the scope: RUSAGE_SELF covers the threads of the whole process, RUSAGE_THREAD the
// calling thread alone. The value is a running total, so callers subtract two readings.
double CpuNow(int who) {
  rusage u{};
  getrusage(who, &u);
  return CpuSeconds(u);
}

std::string Fixed3(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.3f", value);
  return text;
}

std::string Fixed1(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

// The round trips a whole transfer of `payload` bytes cannot avoid.
Duration TransferRoundTrips(const SimLatency& latency, std::uint64_t payload) {
  // The split is made on the packed length, since that is what travels in blocks. A length that
  // divides evenly has no tail block, and an empty payload leaves just the start message's round
  // trip.
  const std::uint64_t packed = PackedLength(payload);
  const std::uint64_t full = packed / BLOCK_SIZE;
  const std::uint64_t tail = packed % BLOCK_SIZE;
  Duration sum = RoundTrip(latency, kStartMessageLength);
  sum += RoundTrip(latency, kMaxDataBlockLength) * static_cast<Duration::rep>(full);
  if (tail != 0) sum += RoundTrip(latency, kDataBlockOverhead + tail);
  return sum;
}

// From the first data block the tool sent to the last one, over the blocks
// in between: the steady pace of the transfer, free of the fixed pauses.
double PerBlock(const std::vector<SimCall>& calls) {
  std::vector<Duration> sent;
  for (const SimCall& call : calls) {
    // Length tells data blocks from the rest: probes and the start message are no longer than
    // kStartMessageLength, so a log that includes discovery can be passed whole.
    if (call.kind == SimCallKind::kOutLongMsg && call.bytes.size() > kStartMessageLength)
      sent.push_back(call.at);
  }
  // Up to the block before the last: the last one waits for the closing
  // quiet period before it goes out, which is a pause of the run, not of a block.
  if (sent.size() < 3) return 0;
  // Blocks sent at 0, 2, 4, 6 and 50 ms give (6 - 0) / 3 = 2 ms: five blocks, less the last, leave
  // three gaps. Fewer than three blocks leave no gap to divide by, hence the 0 above.
  return Seconds(sent[sent.size() - 2] - sent.front()) / static_cast<double>(sent.size() - 2);
}

}  // namespace

// ------------------------------------------------------------------ links

const LinkModel& ModelOf(Link link) {
  // Indexed by the enum's value, so the entries must stay in the order of Link. The table is
  // static, which keeps the returned reference valid for later use.
  static const LinkModel models[] = {
      {Link::kNone, "none", "zero latency", SimLatency::None()},
      {Link::kUsb, "usb", "USB-like, 1 ms each way", SimLatency::Fixed(1ms)},
      {Link::kDin, "din", "DIN, 320 µs a byte", SimLatency::Din()},
  };
  return models[static_cast<int>(link)];
}

// Matches the short names exactly, case included; anything else gives nullopt. A link added to the
// enum must be listed here as well as in ModelOf to be found.
std::optional<Link> ParseLink(const std::string& name) {
  for (Link link : {Link::kNone, Link::kUsb, Link::kDin}) {
    if (name == ModelOf(link).name) return link;
  }
  return std::nullopt;
}

Duration RoundTrip(const SimLatency& latency, std::size_t bytes) {
  // The 3 is the answering note's length. At 320 µs a byte, a 9-byte message costs (9 + 3) × 320
  // µs = 3.84 ms, plus the one-way delay twice.
  return latency.per_byte * static_cast<Duration::rep>(bytes + 3) + 2 * latency.one_way;
}

// ------------------------------------------------------------------ transfer

TransferRun MeasureTransfer(const SimLatency& latency, std::uint64_t payload, bool early_wake,
                            const std::filesystem::path& image) {
  TransferRun result;
  PauseCountingClock clock(early_wake);
  SimServicesOptions options;
  options.time = SimTimeMode::kReal;
  options.latency = latency;
  options.inputs = {"Bench In"};
  options.outputs = {"Bench Out"};
  SimMidiServices sim(options);
  SimDeviceOptions device_options;
  device_options.start_in_loader = true;
  device_options.reply_delay = 0us;
  SimDevice device(sim, device_options);
  StatusCounter events;
  UpgradeSetup setup;
  setup.services = &sim;
  setup.clock = &clock;
  setup.image_path = image;
  {
    // This scope ends the runner and the link before the device's report is read below.
    MidiLink link(sim, clock);
    link.ResetMidiState();
    UpgradeRunner runner(link, events, setup);
    // Discovery runs ahead of the first clock reading, so its probes and waits stay out of the
    // transfer's figures.
    if (runner.FindMidiDevice() != kFindDeviceTaken) {
      result.error = "discovery did not take the device";
      return result;
    }
    // Drops the status lines discovery produced; the count taken after the transfer must hold the
    // transfer's lines alone, because each one adds 10 ms to the bound.
    events.Take();

    const double cpu_process = CpuNow(RUSAGE_SELF);
    // UpgradeDevice is called on this thread, so the thread's own CPU time is the worker's. The
    // process figure also includes whatever other threads the simulation runs.
    const double cpu_worker = CpuNow(RUSAGE_THREAD);
    const Duration t0 = clock.Now();
    const TransferOutcome transfer = runner.UpgradeDevice();
    const Duration t1 = clock.Now();
    result.cpu_process = CpuNow(RUSAGE_SELF) - cpu_process;
    result.cpu_worker = CpuNow(RUSAGE_THREAD) - cpu_worker;
    result.wall = Seconds(t1 - t0);
    result.pauses = Seconds(clock.PausedBetween(t0, t1));
    const std::size_t lines = events.Take();
    // Every status line pauses 10 ms, and the run waits its closing quiet
    // period twice (before the last block and after its answer); nothing
    // else in a clean transfer pauses. On these links Q is its floor.
    result.bound = Seconds(TransferRoundTrips(latency, payload)) +
                   0.010 * static_cast<double>(lines) +
                   2 * Seconds(setup.limits.closing_quiet_floor);
    result.per_block = PerBlock(sim.CallLog());
    // The figures are filled in before the outcome is checked, so a failed run may carry numbers;
    // callers go by `ok`.
    result.blocks = BlockCount(PackedLength(payload));
    if (transfer != TransferOutcome::kComplete) {
      result.error = "the transfer did not complete";
      return result;
    }
  }
  const SimDeviceReport report = device.Report();
  // A completed transfer is not enough: the bytes the device rebuilt must equal the payload
  // generated again from its length.
  if (!report.completed || report.payload != payload::Payload(payload)) {
    result.error = "the device did not rebuild the payload";
    return result;
  }
  result.ok = true;
  return result;
}

double TransferRow::Wall() const {
  std::vector<double> v;
  for (const auto& r : results) v.push_back(r.wall);
  return Median(v);
}

double TransferRow::MinWall() const {
  // The seed is larger than a real run time, so the first result replaces it. The row needs at
  // least one result for the figure to mean anything.
  double m = 1e300;
  for (const auto& r : results) m = std::min(m, r.wall);
  return m;
}

double TransferRow::MaxWall() const {
  double m = 0;
  for (const auto& r : results) m = std::max(m, r.wall);
  return m;
}

// Writes the image once and uses it for each run. Results are appended as runs succeed, so after a
// failure the row still holds the earlier good ones.
bool RunRow(TransferRow& row, const std::filesystem::path& data, std::string& error) {
  const auto image = BenchImagePath(data, row.payload);
  error = WriteBenchImage(image, row.payload);
  if (!error.empty()) return false;
  for (int i = 0; i < row.runs; ++i) {
    Progress(std::string("transfer ") + ModelOf(row.link).name + " " + SizeText(row.payload) +
             (row.early_wake ? " early wake" : " plain poll") + " run " + std::to_string(i + 1) +
             "/" + std::to_string(row.runs));
    TransferRun run =
        MeasureTransfer(ModelOf(row.link).latency, row.payload, row.early_wake, image);
    if (!run.ok) {
      error = run.error;
      return false;
    }
    // A ratio of 1 means the run took just its bound. The CPU shares are relative to wall time on
    // one core, so the process figure can pass 100 % when several threads are busy.
    Progress("  " + Fixed3(run.wall) + " s, bound " + Fixed3(run.bound) + " s, ratio " +
             Fixed3(run.wall / run.bound) + ", cpu worker " +
             Fixed1(100 * run.cpu_worker / run.wall) + " %, process " +
             Fixed1(100 * run.cpu_process / run.wall) + " %");
    row.results.push_back(run);
  }
  return true;
}

// The fields are link, payload bytes, early wake, runs and the still empty results; 64u << 10 is
// 65536 bytes. Rows that differ in early wake on the same link and payload are there to be
// compared.
std::vector<TransferRow> SuiteRows(bool quick) {
  if (quick) {
    return {{Link::kNone, 64u << 10, true, 1, {}}, {Link::kNone, 64u << 10, false, 1, {}},
            {Link::kUsb, 16u << 10, true, 1, {}},  {Link::kUsb, 16u << 10, false, 1, {}},
            {Link::kDin, 4u << 10, true, 1, {}},   {Link::kDin, 4u << 10, false, 1, {}}};
  }
  // 1 MiB where it fits the time budget (USB-like: 75 s a run), smaller
  // payloads for the repeated runs and for DIN (14.4 ms a block).
  return {{Link::kNone, 1u << 20, true, 1, {}},    {Link::kNone, 256u << 10, true, 3, {}},
          {Link::kNone, 256u << 10, false, 1, {}}, {Link::kUsb, 1u << 20, true, 1, {}},
          {Link::kUsb, 256u << 10, true, 3, {}},   {Link::kUsb, 256u << 10, false, 1, {}},
          {Link::kDin, 32u << 10, true, 3, {}},    {Link::kDin, 32u << 10, false, 1, {}}};
}

// ------------------------------------------------------------------ sweep

std::vector<SweepPoint> SweepPoints() {
  std::vector<SweepPoint> points;
  // The first entry spells out its type and the others are converted to it. The labels are kept as
  // bare pointers, which works because string literals last as long as the program.
  for (const auto& [label, one_way] : {std::pair{"0", 0us},
                                       {"62.5 µs", 62us},
                                       {"125 µs", 125us},
                                       {"250 µs", 250us},
                                       {"500 µs", 500us},
                                       {"750 µs", 750us},
                                       {"1 ms", 1000us},
                                       {"2 ms", 2000us}}) {
    // The label names the delay each way, so the point marked 1 ms costs a block 2 ms of delay
    // across and back.
    points.push_back({label, SimLatency::Fixed(std::chrono::duration_cast<Duration>(one_way)), {}});
  }
  points.push_back({"DIN (320 µs a byte)", SimLatency::Din(), {}});
  return points;
}

// Sweeps with early wake on and one image for all points. The first failure ends the whole sweep,
// naming its point, while the points already filled keep their figures.
bool RunSweep(std::vector<SweepPoint>& points, std::uint64_t payload, int runs,
              const std::filesystem::path& data, std::string& error) {
  const auto image = BenchImagePath(data, payload);
  error = WriteBenchImage(image, payload);
  if (!error.empty()) return false;
  for (SweepPoint& point : points) {
    for (int i = 0; i < runs; ++i) {
      const TransferRun run = MeasureTransfer(point.latency, payload, true, image);
      if (!run.ok) {
        error = std::string(point.label) + ": " + run.error;
        return false;
      }
      Progress(std::string("sweep ") + point.label + " run " + std::to_string(i + 1) + ": " +
               Fixed1(run.per_block * 1e6) + " µs a block");
      point.per_block.push_back(run.per_block);
    }
  }
  return true;
}

// ------------------------------------------------------------------ discovery

DiscoveryRun RunDiscovery(bool loader, const std::filesystem::path& image) {
  DiscoveryRun result;
  SimSetup world_setup;  // real time, USB-like link, device on the last pair
  world_setup.ports = 10;
  world_setup.device.start_in_loader = loader;
  SimWorld world = BuildSimWorld(world_setup);
  // The link and the runner wait on this clock, so their pauses are recorded; the simulated
  // services keep time of their own.
  PauseCountingClock clock(true);
  StatusCounter events;
  UpgradeSetup setup;
  setup.services = world.services.get();
  setup.clock = &clock;
  setup.image_path = image;
  Duration start_sim{0};
  Duration start_clock{0};
  {
    MidiLink link(*world.services, clock);
    link.ResetMidiState();
    UpgradeRunner runner(link, events, setup);
    start_clock = clock.Now();
    // Both clocks are read back to back because the call log is stamped in the services' time and
    // the pauses in this clock's. The pair of readings lets a span on one be carried over to the
    // other.
    start_sim = world.services->Now();
    if (runner.Run().outcome != RunOutcome::kComplete) {
      result.error = "the run did not complete";
      return result;
    }
  }
  std::optional<Duration> first;
  int probes1 = 0;
  for (const SimCall& call : world.services->CallLog()) {
    if (call.kind != SimCallKind::kOutLongMsg) continue;
    // The length test comes first so that reading the fifth byte stays within the message.
    // Counting stops at the first data block, where the loop breaks.
    if (call.bytes.size() == kProbeLength && call.bytes[4] == 0x01) ++probes1;
    if (call.bytes.size() > kStartMessageLength) {  // probes have 8 bytes, the start 9
      first = call.at;
      break;
    }
  }
  if (!first) {
    result.error = "no block was sent";
    return result;
  }
  const Duration elapsed = *first - start_sim;
  result.first_block = Seconds(elapsed);
  // With start_sim at 5.0 s and the first block at 6.5 s, elapsed is 1.5 s; if start_clock was 2.0
  // s, the pauses that began from 2.0 up to 3.5 s are summed.
  result.pauses = Seconds(clock.PausedBetween(start_clock, start_clock + elapsed));
  result.passes = probes1;
  result.ok = true;
  return result;
}

// Uses an image that must already exist. Both vectors grow together, so equal indexes belong to
// the same run, and the first failure stops the row with its earlier runs kept.
DiscoveryRow RunDiscoveryRow(bool loader, int runs, const std::filesystem::path& image) {
  DiscoveryRow row;
  row.loader = loader;
  for (int i = 0; i < runs; ++i) {
    Progress(std::string("discovery ") + (loader ? "loader" : "application") + " run " +
             std::to_string(i + 1));
    const DiscoveryRun run = RunDiscovery(loader, image);
    if (!run.ok) {
      row.error = run.error;
      break;
    }
    row.first_block.push_back(run.first_block);
    row.pauses.push_back(run.pauses);
  }
  return row;
}

// ------------------------------------------------------------------ devices

DevicesRun RunDevices(std::uint32_t devices, std::uint64_t payload,
                      const std::filesystem::path& image) {
  DevicesRun result;
  SimSetup sim;
  sim.services.time = SimTimeMode::kReal;
  sim.services.latency = ModelOf(Link::kUsb).latency;
  sim.ports = devices;
  sim.devices = devices;
  sim.device.start_in_loader = true;
  sim.device.reply_delay = 0us;
  SimWorld world = BuildSimWorld(sim);
  Clock& clock = world.services->clock();

  // Each run's events, as "something happened" (false) and "it ended"
  // (true), for the silence watch below.
  class Signals final : public RunEvents {
   public:
    explicit Signals(Clock& clock) : clock_(clock) {}
    void OnStatus(const std::wstring& line) override {
      // The end of a run's own search.
      if (line == status::kUpgrading && upgrading == Duration{0}) upgrading = clock_.Now();
      queue.Push(false);
    }
    void OnProgress(const RunProgress&) override { queue.Push(false); }
    void OnEnd(const RunResult& result) override {
      // The outcome is stored before the push, so whoever takes the `true` from the queue finds it
      // set.
      transfer = result.transfer;
      queue.Push(true);
    }
    BlockingQueue<bool> queue;
    TransferOutcome transfer = TransferOutcome::kNotStarted;
    Duration upgrading{0};

   private:
    Clock& clock_;
  };
  // Members are built in declaration order, and the runner is given the link and the signals, so
  // those two must come before it. The destructor joins the thread while all of them still exist.
  struct Worker {
    explicit Worker(const UpgradeSetup& setup)
        : link(*setup.services, *setup.clock, setup.link_ports),
          signals(*setup.clock),
          runner(link, signals, setup) {
      link.ResetMidiState();
    }
    ~Worker() {
      if (thread.joinable()) thread.join();
    }
    MidiLink link;
    Signals signals;
    UpgradeRunner runner;
    std::thread thread;
  };
  // The search is timed with the runs: one device searches in its own run,
  // as `torvane` does; several are found by the survey first, as
  // `torvane --all` finds them, and each run then takes its device.
  const Duration t0 = clock.Now();
  SurveyResult found;
  // As `torvane --all` makes them: the survey's link, and each run's, for
  // every port listed.
  const std::uint32_t link_ports = SurveyPorts(*world.services);
  if (devices > 1) {
    // Nobody reads this queue; the object is there because the survey's reporter needs an event
    // sink.
    Signals quiet(clock);
    MidiLink link(*world.services, clock, link_ports);
    link.ResetMidiState();
    UpgradeReporter reporter(quiet, clock);
    found = FindAllMidiDevices(link, reporter);
    // An exact match is required, as the loop below indexes the found devices by worker number.
    if (found.devices.size() != devices) {
      result.error = "the search found " + std::to_string(found.devices.size()) + " devices";
      return result;
    }
  }
  std::vector<std::unique_ptr<Worker>> workers;
  for (std::uint32_t d = 0; d < devices; ++d) {
    UpgradeSetup setup;
    setup.services = world.services.get();
    setup.clock = &clock;
    setup.image_path = image;
    if (devices > 1) {
      setup.device = found.devices[d];
      setup.link_ports = link_ports;
    }
    // Held by pointer so that a worker keeps its address as the vector grows; its thread works
    // through that address.
    workers.push_back(std::make_unique<Worker>(setup));
  }
  // Every thread is up before the runs start, waiting for the word to go,
  // so that no run waits for another's thread to come up.
  std::promise<void> go;
  const std::shared_future<void> started = go.get_future().share();
  for (auto& worker : workers) {
    Worker* w = worker.get();
    // The shared future is captured by value, giving each thread its own copy to wait on.
    w->thread = std::thread([w, started] {
      started.wait();
      w->runner.Run();
    });
  }
  const Duration t_search = clock.Now();
  go.set_value();
  for (auto& worker : workers) {
    for (;;) {
      // The 120 s limit restarts with each event, so it bounds silence and not the length of a
      // run. Workers are drained in turn; one that ends early just leaves its events queued until
      // the loop reaches it.
      const std::optional<bool> ended = worker->signals.queue.PopFor(120s);
      if (!ended) {
        Progress("a worker stopped reporting for 120 s");
        // _Exit skips the destructors, one of which would wait for the stuck thread, but it need
        // not flush stdio either, so that is done by hand.
        std::fflush(nullptr);
        std::_Exit(1);  // it cannot be joined
      }
      if (*ended) break;
    }
  }
  const Duration t1 = clock.Now();
  result.wall = Seconds(t1 - t0);
  // With several devices the search figure runs until the start signal, so it also holds the
  // making of the workers and their threads.
  result.search = Seconds((devices > 1 ? t_search : workers.front()->signals.upgrading) - t0);
  for (auto& worker : workers) {
    if (worker->signals.transfer != TransferOutcome::kComplete) {
      result.error = "a transfer did not complete";
      return result;
    }
  }
  // Joins the threads and destroys the links before the devices' reports are read.
  workers.clear();
  const std::vector<std::uint8_t> expected = payload::Payload(payload);
  for (std::uint32_t d = 0; d < devices; ++d) {
    const SimDeviceReport report = world.device(d)->Report();
    if (!report.completed || report.payload != expected || !report.errors.empty()) {
      result.error = "device " + std::to_string(d) + " did not rebuild the payload";
      return result;
    }
  }
  result.ok = true;
  return result;
}

double DevicesRow::Wall() const {
  std::vector<double> v;
  for (const auto& r : results) v.push_back(r.wall);
  return Median(v);
}

std::vector<DevicesRow> RunDevicesRows(const std::vector<std::uint32_t>& counts,
                                       std::uint64_t payload, int runs,
                                       const std::filesystem::path& data) {
  std::vector<DevicesRow> rows;
  for (std::uint32_t count : counts) rows.push_back({count, payload, {}, {}});
  const auto image = BenchImagePath(data, payload);
  if (std::string error = WriteBenchImage(image, payload); !error.empty()) {
    for (DevicesRow& row : rows) row.error = error;
    return rows;
  }
  for (int run = 0; run < runs; ++run) {
    // Counts {1, 4} with two runs go 1, 4, 1, 4. A row that failed is skipped in later rounds
    // while the others go on; a failed image write marks them all and runs nothing.
    for (DevicesRow& row : rows) {
      if (!row.error.empty()) continue;
      Progress("devices: " + std::to_string(row.devices) + " at once, run " +
               std::to_string(run + 1));
      DevicesRun result = RunDevices(row.devices, payload, image);
      if (!result.ok) {
        row.error = result.error;
        continue;
      }
      Progress("  " + Fixed3(result.wall) + " s");
      row.results.push_back(result);
    }
  }
  return rows;
}

}  // namespace torvane::bench
