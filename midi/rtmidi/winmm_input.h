// One input as WinMM shows it, fed with whole messages as RtMidi delivers
// them: a short message becomes one MIM_DATA with its bytes packed into a
// 32-bit value (status lowest); SysEx is copied into the queued buffers,
// which come back through MIM_LONGDATA, several in order when the message is
// longer than one; a message that finds no buffer queued is lost, as on
// WinMM; a reset hands every queued buffer back with 0 bytes recorded.
//
// No threads here: the owner calls Deliver and HandBackQueued on its one
// delivery thread, so callbacks for one input never overlap. The buffer
// calls may come from any thread, the callback's own included (it re-queues
// the buffer it was just given), so no lock is held while calling back.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>

#include "protocol/midi_services.h"

namespace torvane {

struct InputDropCounts {
  std::uint32_t not_started = 0;     // arrived while the input was stopped
  std::uint32_t sysex_no_buffer = 0;  // SysEx, or its rest, with no buffer queued
};

class WinMmInput {
 public:
  WinMmInput(HMIDIIN handle, MidiInCallback callback, void* context, std::uintptr_t instance);

  MidiResult Prepare(MidiHeader* header);
  MidiResult AddBuffer(MidiHeader* header);
  void Start();
  void Stop();
  bool HasQueuedBuffers() const;

  // On the delivery thread only.
  void Deliver(std::span<const std::uint8_t> message);
  void HandBackQueued();
  void Notify(std::uint32_t wMsg);  // MIM_OPEN, MIM_CLOSE

  InputDropCounts Dropped() const;

 private:
  using Clock = std::chrono::steady_clock;
  std::uintptr_t Stamp() const;
  void CallBack(std::uint32_t wMsg, std::uintptr_t param1, std::uintptr_t param2) const;

  const HMIDIIN handle_;
  const MidiInCallback callback_;
  void* const context_;
  const std::uintptr_t instance_;

  mutable std::mutex mutex_;
  bool started_ = false;
  Clock::time_point started_at_{};
  std::deque<MidiHeader*> queue_;
  InputDropCounts dropped_;
};

// The 32-bit value WinMM hands over for a short message: status byte lowest,
// then the data bytes; absent bytes are 0.
std::uint32_t PackShortMessage(std::span<const std::uint8_t> message);

}  // namespace torvane
