// One transfer over real JACK ports to torvane-devsim (started beforehand, in
// its loader, answering at once: --sim-latency=none --sim-reply-delay-ms=0):
// the upgrade runner over the RtMidi services' JACK backend, timed like the
// simulated transfers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace torvane::bench {

struct JackTransfer {
  bool ok = false;
  std::string error;
  std::uint32_t period = 0;  // frames
  std::uint32_t rate = 0;    // Hz
  std::uint64_t payload = 0;
  std::uint32_t blocks = 0;
  double wall = 0;    // s, the whole transfer
  double pauses = 0;  // s, the 10 ms after each status line and the closing quiet periods
  double PeriodSeconds() const { return static_cast<double>(period) / rate; }
  // The start message and every block: one round trip each.
  double PerRoundTrip() const { return (wall - pauses) / (blocks + 1); }
};

// Not ok, with the reason in `error`, when the transfer failed or this
// program was built without RtMidi.
JackTransfer RunJackTransfer(std::uint32_t period, std::uint32_t rate, std::uint64_t payload,
                             const std::filesystem::path& data);

}  // namespace torvane::bench
