// Closes a MIDI input over the real WinMM while its callbacks are still on
// their way, and opens it again, round after round, as discovery does with
// every input of a machine where some device never stops talking.
//
//   winmm_reopen_check INPUT_NAME [ROUNDS]
//
// A peer floods the input named INPUT_NAME with SysEx and clock bytes. In
// each round the callback that brings a SysEx is held, as a delivery thread
// that falls behind on a loaded machine is, while the close goes on:
//  - "late re-queue" rounds: the held callback puts its buffer back (as the
//    link does while its slot still holds the handle) after the reset and
//    before the close;
//  - "late delivery" rounds: the held callback returns only once the close
//    has returned, with more input queued behind it in the services.
// Checks: every open and every close succeeds, and no callback begins for a
// round once its close has returned. Exit status 0 only when all held.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/winmm/winmm_services.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

enum class Release { kHold, kRequeue, kReturn };

// One round's view of its input, as the link keeps it.
struct Round {
  torvane::WinMmServices* services = nullptr;
  std::atomic<torvane::HMIDIIN> handle{nullptr};
  torvane::MidiHeader header{};
  unsigned char buffer[256] = {};
  std::atomic<int> sysex{0};
  std::atomic<bool> arm_hold{false};
  std::atomic<bool> holding{false};
  std::atomic<Release> release{Release::kHold};
  std::atomic<bool> requeued{false};
  std::atomic<bool> closed{false};
  std::atomic<int> after_close{0};
};

template <class Condition>
bool WaitFor(Condition condition, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(200us);
  }
  return true;
}

void Callback(void* context, torvane::HMIDIIN, std::uint32_t wMsg, std::uintptr_t,
              std::uintptr_t dwParam1, std::uintptr_t) {
  auto* round = static_cast<Round*>(context);
  // MIM_CLOSE comes from inside the close itself, before it returns.
  if (round->closed.load() && wMsg != torvane::MIM_CLOSE) round->after_close.fetch_add(1);
  if (wMsg != torvane::MIM_LONGDATA) return;
  auto* header = reinterpret_cast<torvane::MidiHeader*>(dwParam1);
  if (header == nullptr || header->dwBytesRecorded == 0) return;
  round->sysex.fetch_add(1);
  if (round->arm_hold.exchange(false)) {
    round->holding.store(true);
    WaitFor([&] { return round->release.load() != Release::kHold; }, 5000ms);
  }
  torvane::HMIDIIN handle = round->handle.load();
  if (handle != nullptr) round->services->midiInAddBuffer(handle, &round->header);
  if (round->release.load() == Release::kRequeue) round->requeued.store(true);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::printf("usage: winmm_reopen_check INPUT_NAME [ROUNDS]\n");
    return 2;
  }
  const std::string wanted = argv[1];
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 40;
  std::setvbuf(stdout, nullptr, _IONBF, 0);

  torvane::WinMmServices services;
  std::uint32_t device = UINT32_MAX;
  for (std::uint32_t i = 0; i < services.midiInGetNumDevs(); ++i) {
    if (services.midiInName(i).find(wanted) != std::string::npos) device = i;
  }
  if (device == UINT32_MAX) {
    std::printf("FAIL: no MIDI input named like \"%s\"\n", wanted.c_str());
    return 1;
  }

  int open_failures = 0, close_failures = 0, stalled = 0, late_callbacks = 0;
  // Rounds stay allocated to the end: a callback that comes after its
  // round's close must still find memory to count in.
  auto* all = new Round[rounds];
  for (int r = 0; r < rounds; ++r) {
    Round& round = all[r];
    const bool requeue_round = r % 2 == 0;
    round.services = &services;
    round.header.lpData = round.buffer;
    round.header.dwBufferLength = sizeof round.buffer;
    round.header.dwFlags = torvane::MHDR_ISSTRM;
    torvane::HMIDIIN handle = nullptr;
    const torvane::MidiResult opened =
        services.midiInOpen(&handle, device, &Callback, &round, device);
    if (opened != torvane::MMSYSERR_NOERROR) {
      std::printf("round %d: midiInOpen returned %u\n", r, static_cast<unsigned>(opened));
      ++open_failures;
      continue;
    }
    round.handle.store(handle);
    services.midiInPrepareHeader(handle, &round.header);
    services.midiInAddBuffer(handle, &round.header);
    services.midiInStart(handle);

    round.arm_hold.store(true);
    if (!WaitFor([&] { return round.holding.load(); }, 2000ms)) {
      std::printf("round %d: no SysEx arrived\n", r);
      ++stalled;
    }
    services.midiInStop(handle);
    services.midiInReset(handle);
    torvane::MidiResult closed;
    if (requeue_round) {
      round.release.store(Release::kRequeue);
      if (!WaitFor([&] { return round.requeued.load(); }, 2000ms)) ++stalled;
      closed = services.midiInClose(handle);
      round.closed.store(true);
      round.handle.store(nullptr);
    } else {
      closed = services.midiInClose(handle);
      round.closed.store(true);
      round.handle.store(nullptr);
      round.release.store(Release::kReturn);
    }
    if (closed != torvane::MMSYSERR_NOERROR) {
      std::printf("round %d (%s): midiInClose returned %u\n", r,
                  requeue_round ? "late re-queue" : "late delivery", static_cast<unsigned>(closed));
      ++close_failures;
    }
  }
  // Whatever the services still had on their way for the last rounds.
  std::this_thread::sleep_for(300ms);
  for (int r = 0; r < rounds; ++r) {
    if (all[r].after_close.load() != 0) {
      std::printf("round %d (%s): %d callback(s) after its close had returned\n", r,
                  r % 2 == 0 ? "late re-queue" : "late delivery", all[r].after_close.load());
    }
    late_callbacks += all[r].after_close.load();
  }

  std::printf(
      "%d rounds: %d open failures, %d close failures, %d callbacks after a close, %d stalled\n",
      rounds, open_failures, close_failures, late_callbacks, stalled);
  const bool ok = open_failures == 0 && close_failures == 0 && late_callbacks == 0 && stalled == 0;
  std::printf("%s\n", ok ? "PASS" : "FAIL");
  // Exit status through ExitProcess, like any Windows program.
  return ok ? 0 : 1;
}
