// How fast a transfer goes and how long it has left, from the bytes it has
// done at the moments they were counted. The caller passes the time, so the
// arithmetic is tested without a clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

namespace torvane {

class TransferRate {
 public:
  using Time = std::chrono::steady_clock::duration;  // since any fixed point

  // The speed is that of the last `window`: recent enough to follow a
  // device that slows down, long enough to smooth a block's jitter.
  explicit TransferRate(Time window = std::chrono::seconds(5)) : window_(window) {}

  // `bytes_done` at `at`; times and counts never go back.
  void Add(Time at, std::uint64_t bytes_done);

  // Bytes a second over the window up to `now`; a device that stopped
  // answering slows it down. Nothing until the samples span a measurable
  // time.
  std::optional<double> BytesPerSecond(Time now) const;
  // What `bytes_total` leaves at the current speed; zero once all is done,
  // nothing while the speed is unknown or zero.
  std::optional<Time> TimeLeft(Time now, std::uint64_t bytes_total) const;

 private:
  struct Sample {
    Time at;
    std::uint64_t bytes;
  };
  Time window_;
  // The newest samples, and the one just before the window for its start.
  std::deque<Sample> samples_;
};

}  // namespace torvane
