// One worker's run as events of a RunOutput: it is the worker's window,
// drains the messages the worker posts until the run has ended and turns
// each into an event of its device (status lines, exact progress counts,
// how long the device has kept the transfer waiting). One per device and
// worker; the output may be shared by several.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>

#include "cli/run_output.h"
#include "worker/message_queue_window.h"

namespace torvane {

class ConsoleView {
 public:
  // `ports_at_transfer`, when given, names the device's ports once its
  // transfer begins (for a device added before discovery); it is called on
  // this thread while the worker sends.
  ConsoleView(RunOutput& output, std::size_t device,
              std::function<DevicePorts()> ports_at_transfer = {});

  UpgradeWindow& window() { return window_; }

  // Shows messages until the worker enables Start again after having
  // disabled it, that is until the run is over: true then. False when the
  // worker has posted nothing for `silence_limit`, which its own time
  // limits never allow: the run is stuck.
  bool ShowRun(std::chrono::milliseconds silence_limit);

  // What the device accepted, of how much; all zero when no transfer began.
  const DeviceProgress& progress() const { return progress_; }
  bool transfer_began() const { return total_packed_.has_value(); }
  // From the start of ShowRun to its end.
  double seconds() const { return seconds_; }

 private:
  void TakePosition(std::uint64_t packed_remaining);

  RunOutput& output_;
  std::size_t device_;
  std::function<DevicePorts()> ports_at_transfer_;
  MessageQueueWindow window_;
  std::optional<std::uint64_t> total_packed_;  // set by the transfer's first position
  DeviceProgress progress_;
  double seconds_ = 0;
};

}  // namespace torvane
