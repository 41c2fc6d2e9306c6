// One MIDI input as WinMM shows it, for every backend that is not WinMM
// itself (RtMidi, our JACK ports, the simulation): a short message becomes
// one MIM_DATA with its bytes packed into a 32-bit value (status lowest);
// SysEx is copied into the queued buffers, which come back through
// MIM_LONGDATA, several in order when the message is longer than one; a
// message that finds no buffer queued is lost, as on WinMM; a reset hands
// every queued buffer back with 0 bytes recorded; a close is refused while
// buffers are queued (the owner asks HasQueuedBuffers).
//
// No threads here: the owner calls the delivering functions on its one
// delivery thread, so callbacks for one input never overlap. The buffer
// calls may come from any thread, the callback's own included (it re-queues
// the buffer it was just given), so no lock is held while calling back.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <span>

#include "core/link/midi_services.h"

namespace torvane {

struct InputDropCounts {
  std::uint32_t not_started = 0;      // arrived while the input was stopped
  std::uint32_t sysex_no_buffer = 0;  // SysEx, or its rest, with no buffer queued
};

enum class DeliverOutcome {
  kDelivered,
  kNotStarted,  // stopped before (the rest of) the message: dropped
  kNoBuffer,    // SysEx, or its rest, found no buffer queued: dropped
};

// How a SysEx is cut into returned buffers beyond the buffers' own length,
// as USB stacks that pass SysEx on in small pieces do: at most `chunk`
// bytes a buffer (0: no limit), and a new buffer at each offset in `breaks`
// (ascending).
struct SysExPieces {
  std::size_t chunk = 0;
  std::span<const std::size_t> breaks;
};

// What WinMM does to a header it is done with: an input buffer handed back
// (filled or not), or an output message gone. It is no longer queued, and
// it is done.
inline void MarkHeaderDone(MidiHeader& header) {
  header.dwFlags = (header.dwFlags & ~MHDR_INQUEUE) | MHDR_DONE;
}

class WinMmInput {
 public:
  // The time line the callbacks' time stamps are measured on; by default
  // the steady clock. The simulation passes its own (virtual) time.
  using TimeSource = std::function<std::chrono::microseconds()>;

  WinMmInput(HMIDIIN handle, MidiInCallback callback, void* context, std::uintptr_t instance,
             TimeSource now = {});

  // What WinMM asks of a header before it prepares it.
  static bool UsableHeader(const MidiHeader* header) {
    return header != nullptr && header->lpData != nullptr && header->dwBufferLength != 0;
  }

  MidiResult Prepare(MidiHeader* header);
  MidiResult AddBuffer(MidiHeader* header);
  void Start();
  void Stop();
  bool HasQueuedBuffers() const;

  // On the delivery thread only. A message starting with SysEx's status, or
  // with a data byte (the rest of one a MIDI system passes on in pieces),
  // goes into buffers; anything else is a short message.
  DeliverOutcome Deliver(std::span<const std::uint8_t> message, const SysExPieces& pieces = {});
  DeliverOutcome DeliverShort(std::uint32_t packed);
  void HandBackQueued();
  void Notify(std::uint32_t wMsg);  // MIM_OPEN, MIM_CLOSE
  bool HasCallback() const { return callback_ != nullptr; }

  InputDropCounts Dropped() const;

 private:
  std::chrono::microseconds Now() const;
  std::uintptr_t StampLocked() const;
  void CallBack(std::uint32_t wMsg, std::uintptr_t param1, std::uintptr_t param2) const;
  DeliverOutcome DeliverSysEx(std::span<const std::uint8_t> message, const SysExPieces& pieces);

  const HMIDIIN handle_;
  const MidiInCallback callback_;
  void* const context_;
  const std::uintptr_t instance_;
  const TimeSource now_;

  mutable std::mutex mutex_;
  bool started_ = false;
  std::chrono::microseconds started_at_{0};
  std::deque<MidiHeader*> queue_;
  InputDropCounts dropped_;
};

}  // namespace torvane
