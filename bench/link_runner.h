// The runs behind torvane_bench_link's figures: whole transfers and discovery
// passes of the upgrade runner against the device model, in real time. Nothing here
// prints a table; link_report.h does.
//
// A transfer is the upgrade runner's UpgradeDevice, after a discovery pass found the
// device in its loader, with the simulated services in real time. The device
// answers at once (reply_delay 0), so the link is all that stands between a
// block and its answer. The link bound is what the link and the protocol
// cannot avoid: every block's round trip (its bytes and the answer's on the
// wire, plus the one-way delay each way), the start message's, and the fixed
// 10 ms pause after every status line.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/upgrade/run_events.h"
#include "platform/clock/real_clock.h"
#include "sim/sim_midi_services.h"

namespace torvane::bench {

using Duration = Clock::Duration;

// The real clock, counting the fixed pauses the core asks for, so that a
// figure can be set against the pauses the protocol prescribes.
class PauseCountingClock final : public Clock {
 public:
  explicit PauseCountingClock(bool early_wake) : real_(early_wake) {}

  void Sleep(Duration pause) override;
  bool WaitWhileEquals(const std::atomic<std::int32_t>& word, std::int32_t value, Duration period,
                       Duration limit) override {
    return real_.WaitWhileEquals(word, value, period, limit);
  }
  void Wake(std::atomic<std::int32_t>& word) noexcept override { real_.Wake(word); }
  Duration Now() override { return real_.Now(); }

  // Sum of the pauses asked for that began in [from, to).
  Duration PausedBetween(Duration from, Duration to) const;

 private:
  RealClock real_;
  mutable std::mutex mutex_;
  std::vector<std::pair<Duration, Duration>> pauses_;
};

double Seconds(Duration d);
double Median(std::vector<double> values);
// One line on stderr: what the benchmark is doing now.
void Progress(const std::string& text);
// A run's events as the bench needs them: its status lines counted, the
// rest dropped.
class StatusCounter final : public RunEvents {
 public:
  void OnStatus(const std::wstring&) override { ++lines_; }
  void OnProgress(const RunProgress&) override {}
  void OnEnd(const RunResult&) override {}
  // Status lines since the last call.
  std::size_t Take() { return std::exchange(lines_, 0); }

 private:
  std::size_t lines_ = 0;
};

// ------------------------------------------------------------------ links

enum class Link { kNone, kUsb, kDin };

struct LinkModel {
  Link link;
  const char* name;
  const char* description;
  SimLatency latency;
};

const LinkModel& ModelOf(Link link);
std::optional<Link> ParseLink(const std::string& name);

// A message of `bytes` out, a 3-byte note back.
Duration RoundTrip(const SimLatency& latency, std::size_t bytes);

// ------------------------------------------------------------------ transfer

struct TransferRun {
  bool ok = false;
  std::string error;
  double wall = 0;    // s
  double bound = 0;   // s
  double pauses = 0;  // s of fixed pauses asked for
  double cpu_process = 0;
  double cpu_worker = 0;
  std::uint32_t blocks = 0;
  double per_block = 0;  // s from the first block out to the one before the last, per block
};

TransferRun MeasureTransfer(const SimLatency& latency, std::uint64_t payload, bool early_wake,
                            const std::filesystem::path& image);

struct TransferRow {
  Link link;
  std::uint64_t payload;
  bool early_wake;
  int runs;
  std::vector<TransferRun> results;
  double Wall() const;
  double Bound() const { return results.empty() ? 0 : results.front().bound; }
  double MinWall() const;
  double MaxWall() const;
};

// Runs the row's transfers; false, with `error`, at the first that fails.
bool RunRow(TransferRow& row, const std::filesystem::path& data, std::string& error);

// The rows of the suite: small payloads for --quick, else 1 MiB where it fits
// the time budget and smaller payloads for the repeated runs and for DIN.
std::vector<TransferRow> SuiteRows(bool quick);

// ------------------------------------------------------------------ sweep

// The same transfer over links from none to 2 ms each way, and DIN: the
// tool's time per block must follow the link's round trip closely at every
// point (no band of quick links pays a pause the slower ones don't).
struct SweepPoint {
  const char* label;
  SimLatency latency;
  std::vector<double> per_block;  // s, one per run
};

std::vector<SweepPoint> SweepPoints();
bool RunSweep(std::vector<SweepPoint>& points, std::uint64_t payload, int runs,
              const std::filesystem::path& data, std::string& error);

// ------------------------------------------------------------------ discovery

struct DiscoveryRun {
  bool ok = false;
  std::string error;
  double first_block = 0;  // s from the start of the run
  double pauses = 0;       // s of fixed pauses asked for before it
  int passes = 0;
};

// 10 inputs and 10 outputs, the device on the last pair, USB-like link.
DiscoveryRun RunDiscovery(bool loader, const std::filesystem::path& image);

struct DiscoveryRow {
  bool loader = true;
  std::vector<double> first_block;  // s, one per run
  std::vector<double> pauses;       // s, one per run
  std::string error;                // empty when every run succeeded
};

DiscoveryRow RunDiscoveryRow(bool loader, int runs, const std::filesystem::path& image);

// ------------------------------------------------------------------ devices

// Several devices upgraded at once, as `torvane --all` does once it has
// found them: one simulated machine (one driver thread) with a device in
// its loader on each of `devices` port pairs, USB-like links, one worker per
// device on its own ports, all started together. The time is from the start
// to the last device's end; every device must rebuild the payload.
struct DevicesRun {
  bool ok = false;
  std::string error;
  double wall = 0;    // s, from the start of the search until the last device ended
  double search = 0;  // s, until the device (or every device) was found
};

DevicesRun RunDevices(std::uint32_t devices, std::uint64_t payload,
                      const std::filesystem::path& image);

struct DevicesRow {
  std::uint32_t devices = 1;
  std::uint64_t payload = 0;  // each device's
  std::vector<DevicesRun> results;
  std::string error;  // empty when every run succeeded
  double Wall() const;
};

// Each count of devices `runs` times, the counts taking turns so that a
// change in the machine's load falls on every count alike.
std::vector<DevicesRow> RunDevicesRows(const std::vector<std::uint32_t>& counts,
                                       std::uint64_t payload, int runs,
                                       const std::filesystem::path& data);

}  // namespace torvane::bench
