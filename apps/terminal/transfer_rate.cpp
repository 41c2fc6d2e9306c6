#include "apps/terminal/transfer_rate.h"

#include <cmath>

namespace torvane {

namespace {
// Below this span a speed would be a guess from one or two blocks.
constexpr TransferRate::Time kShortestSpan = std::chrono::milliseconds(500);

double Seconds(TransferRate::Time t) { return std::chrono::duration<double>(t).count(); }
}  // namespace

void TransferRate::Add(Time at, std::uint64_t bytes_done) {
  samples_.push_back({at, bytes_done});
  // Keep one sample at or before the window's start, so that the window is
  // always covered from its beginning.
  while (samples_.size() > 2 && samples_[1].at <= at - window_) samples_.pop_front();
}

std::optional<double> TransferRate::BytesPerSecond(Time now) const {
  if (samples_.empty()) return std::nullopt;
  const Sample& first = samples_.front();
  const Time span = now - first.at;
  if (span < kShortestSpan) return std::nullopt;
  return static_cast<double>(samples_.back().bytes - first.bytes) / Seconds(span);
}

std::optional<TransferRate::Time> TransferRate::TimeLeft(Time now,
                                                         std::uint64_t bytes_total) const {
  const std::uint64_t done = samples_.empty() ? 0 : samples_.back().bytes;
  if (done >= bytes_total) return Time::zero();
  const auto speed = BytesPerSecond(now);
  if (!speed || *speed <= 0) return std::nullopt;
  const double seconds = static_cast<double>(bytes_total - done) / *speed;
  return std::chrono::duration_cast<Time>(std::chrono::duration<double>(std::ceil(seconds)));
}

}  // namespace torvane
