/*
 * Hands a run's events from the thread that produces them to the one that shows them. Each handler
 * copies its argument into a queue, and ShowRun takes the copies until the run's result arrives or
 * the silence lasts too long. The queue is what the two threads share here: the fields behind the
 * accessors are written by ShowRun, so read them from another thread after it has returned.
 */
#include "apps/terminal/console_view.h"

#include <chrono>

namespace torvane {

DevicePorts PortNames(MidiServices& midi, const MidiPortPair& ports) {
  return {midi.midiInName(ports.in), midi.midiOutName(ports.out)};
}

ConsoleView::ConsoleView(RunOutput& output, std::size_t device, MidiServices* name_ports_from)
    : output_(output), device_(device), name_ports_from_(name_ports_from) {}

void ConsoleView::OnStatus(const std::wstring& line) { events_.Push(Event(line)); }
void ConsoleView::OnProgress(const RunProgress& progress) { events_.Push(Event(progress)); }
void ConsoleView::OnEnd(const RunResult& result) { events_.Push(Event(result)); }

bool ConsoleView::ShowRun(std::chrono::milliseconds silence_limit) {
  using SteadyClock = std::chrono::steady_clock;
  // After this long without a word from the run, say beside the bar that
  // the device is being waited for (a loader may erase its flash for long).
  constexpr auto kWaitingNoteAfter = std::chrono::seconds(2);
  const auto started_at = SteadyClock::now();
  // Both ways out pass through here, so seconds_ is set for a stuck run as well as for an ended
  // one.
  const auto finish = [&](bool ended) {
    seconds_ = std::chrono::duration<double>(SteadyClock::now() - started_at).count();
    return ended;
  };
  bool transferring = false;  // blocks are on their way
  unsigned waiting = 0;
  auto last_event = SteadyClock::now();
  for (;;) {
    // The timeout lets the loop measure the silence while no event comes; a stuck run is noticed
    // up to about 500 ms after its limit.
    auto event = events_.PopFor(std::chrono::milliseconds(500));
    if (!event) {
      const auto quiet = SteadyClock::now() - last_event;
      if (quiet >= silence_limit) return finish(false);
      if (transferring && quiet >= kWaitingNoteAfter) {
        // Whole seconds, rounded down: 2.5 s of quiet gives 2. The note starts at 2 s, so the
        // count is never 0 here and 0 can mean that no note is shown.
        waiting =
            static_cast<unsigned>(std::chrono::duration_cast<std::chrono::seconds>(quiet).count());
        output_.Waiting(device_, waiting);
      }
      continue;
    }
    last_event = SteadyClock::now();
    if (waiting != 0) {
      waiting = 0;
      output_.Waiting(device_, 0);
    }
    if (const auto* line = std::get_if<std::wstring>(&*event)) {
      last_status_ = *line;
      output_.Status(device_, *line);
    } else if (const auto* progress = std::get_if<RunProgress>(&*event)) {
      if (progress->begins()) {
        // The transfer has opened the ports discovery took.
        transferring = true;
        transfer_began_ = true;
        if (name_ports_from_ != nullptr) {
          output_.SetPorts(device_, PortNames(*name_ports_from_, progress->ports));
        }
      }
      progress_.blocks_done = progress->blocks_done;
      progress_.blocks_total = progress->blocks_total;
      progress_.bytes_done = progress->bytes_done;
      progress_.bytes_total = progress->bytes_total;
      output_.Progress(device_, progress_);
    } else if (const auto* result = std::get_if<RunResult>(&*event)) {
      result_ = *result;
      return finish(true);
    }
  }
}

}  // namespace torvane
