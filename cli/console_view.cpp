#include "cli/console_view.h"

#include <chrono>

#include "image/seven_bit.h"
#include "protocol/message_formats.h"

namespace torvane {

ConsoleView::ConsoleView(RunOutput& output, std::size_t device,
                         std::function<DevicePorts()> ports_at_transfer)
    : output_(output), device_(device), ports_at_transfer_(std::move(ports_at_transfer)) {}

void ConsoleView::TakePosition(std::uint64_t packed_remaining) {
  // The first position of a transfer comes before any block: all of the
  // packed payload is still to send.
  if (!total_packed_) total_packed_ = packed_remaining;
  const std::uint64_t total = *total_packed_;
  const std::uint64_t done = total - std::min(total, packed_remaining);
  progress_.blocks_total = BlockCount(total);
  progress_.blocks_done = progress_.blocks_total - BlockCount(total - done);
  progress_.bytes_total = UnpackedLength(total);
  progress_.bytes_done = UnpackedLength(done);
  output_.Progress(device_, progress_);
}

bool ConsoleView::ShowRun(std::chrono::milliseconds silence_limit) {
  using SteadyClock = std::chrono::steady_clock;
  // After this long without a word from the worker, say beside the bar that
  // the device is being waited for (a loader may erase its flash for long).
  constexpr auto kWaitingNoteAfter = std::chrono::seconds(2);
  const auto started_at = SteadyClock::now();
  const auto finish = [&](bool ended) {
    seconds_ = std::chrono::duration<double>(SteadyClock::now() - started_at).count();
    return ended;
  };
  bool started = false;
  bool transferring = false;  // blocks are on their way
  unsigned waiting = 0;
  auto last_message = SteadyClock::now();
  for (;;) {
    auto message = window_.Next(std::chrono::milliseconds(500));
    if (!message) {
      const auto quiet = SteadyClock::now() - last_message;
      if (quiet >= silence_limit) return finish(false);
      if (transferring && quiet >= kWaitingNoteAfter) {
        waiting =
            static_cast<unsigned>(std::chrono::duration_cast<std::chrono::seconds>(quiet).count());
        output_.Waiting(device_, waiting);
      }
      continue;
    }
    last_message = SteadyClock::now();
    if (waiting != 0) {
      waiting = 0;
      output_.Waiting(device_, 0);
    }
    switch (message->message) {
      case WM_UPGRADE_STATUS:
        if (message->text) output_.Status(device_, *message->text);
        break;
      case WM_UPGRADE_RANGE:
        // The transfer has opened the ports discovery took.
        transferring = true;
        total_packed_.reset();
        if (ports_at_transfer_) output_.SetPorts(device_, ports_at_transfer_());
        break;
      case WM_UPGRADE_POS:
        TakePosition(static_cast<std::uint64_t>(message->lParam));
        break;
      case WM_UPGRADE_ENABLE:
        if (message->wParam == 0) {
          started = true;
        } else if (started) {
          return finish(true);
        }
        break;
      default:
        break;
    }
  }
}

}  // namespace torvane
