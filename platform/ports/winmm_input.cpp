/*
 * Turns whole MIDI messages into WinMM-style callbacks: short ones packed into a parameter, long
 * ones copied into buffers the client has queued. A buffer is prepared, then added, and leaves the
 * queue when it is filled or handed back. One mutex guards the queue, the header flags, the
 * started state and the drop counts. It is released around every callback made during delivery or
 * hand-back, so a callback may call back into the input.
 */
#include "platform/ports/winmm_input.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "core/wire/short_message.h"

namespace torvane {

WinMmInput::WinMmInput(HMIDIIN handle, MidiInCallback callback, void* context,
                       std::uintptr_t instance, TimeSource now)
    : handle_(handle),
      callback_(callback),
      context_(context),
      instance_(instance),
      now_(std::move(now)) {}

MidiResult WinMmInput::Prepare(MidiHeader* header) {
  if (!UsableHeader(header)) return MMSYSERR_INVALPARAM;
  std::lock_guard<std::mutex> lock(mutex_);
  // A header still prepared from an earlier opening is accepted as it is.
  header->dwFlags |= MHDR_PREPARED;
  return MMSYSERR_NOERROR;
}

MidiResult WinMmInput::AddBuffer(MidiHeader* header) {
  if (header == nullptr) return MMSYSERR_INVALPARAM;
  std::lock_guard<std::mutex> lock(mutex_);
  if ((header->dwFlags & MHDR_PREPARED) == 0) return MIDIERR_UNPREPARED;
  // Keeps one header from standing in the queue twice, where a second fill would overwrite the
  // first.
  if ((header->dwFlags & MHDR_INQUEUE) != 0) return MIDIERR_STILLPLAYING;
  header->dwFlags = (header->dwFlags | MHDR_INQUEUE) & ~MHDR_DONE;
  queue_.push_back(header);
  return MMSYSERR_NOERROR;
}

void WinMmInput::Start() {
  std::lock_guard<std::mutex> lock(mutex_);
  // A repeated start keeps the original time base; only a start after a stop sets the stamps back
  // to zero.
  if (started_) return;
  started_ = true;
  started_at_ = Now();
}

void WinMmInput::Stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  started_ = false;
}

bool WinMmInput::HasQueuedBuffers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return !queue_.empty();
}

InputDropCounts WinMmInput::Dropped() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dropped_;
}

std::chrono::microseconds WinMmInput::Now() const {
  if (now_) return now_();
  return std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
}

// The caller holds the mutex, because started_at_ is written under it.
std::uintptr_t WinMmInput::StampLocked() const {
  // WinMM's time stamp: milliseconds since midiInStart.
  return static_cast<std::uintptr_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Now() - started_at_).count());
}

void WinMmInput::CallBack(std::uint32_t wMsg, std::uintptr_t param1, std::uintptr_t param2) const {
  if (callback_ != nullptr) callback_(context_, handle_, wMsg, instance_, param1, param2);
}

void WinMmInput::Notify(std::uint32_t wMsg) { CallBack(wMsg, 0, 0); }

DeliverOutcome WinMmInput::Deliver(std::span<const std::uint8_t> message,
                                   const SysExPieces& pieces) {
  // Also guards the read of message[0] below; an empty message counts as delivered, without a
  // callback.
  if (message.empty()) return DeliverOutcome::kDelivered;
  // A first byte below 0x80 is data without a status byte, so it cannot be packed as a short
  // message and goes into buffers like a SysEx.
  if (message[0] == 0xF0 || message[0] < 0x80) return DeliverSysEx(message, pieces);
  return DeliverShort(PackShortMessage(message));
}

DeliverOutcome WinMmInput::DeliverShort(std::uint32_t packed) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!started_) {
    ++dropped_.not_started;
    return DeliverOutcome::kNotStarted;
  }
  const std::uintptr_t stamp = StampLocked();
  lock.unlock();
  CallBack(MIM_DATA, packed, stamp);
  return DeliverOutcome::kDelivered;
}

DeliverOutcome WinMmInput::DeliverSysEx(std::span<const std::uint8_t> message,
                                        const SysExPieces& pieces) {
  std::size_t next_break = 0;
  std::unique_lock<std::mutex> lock(mutex_);
  for (std::size_t offset = 0; offset < message.size();) {
    // Looked at again for every buffer: the callback may stop or reset the
    // input while a long message is still coming in.
    if (!started_) {
      ++dropped_.not_started;
      return DeliverOutcome::kNotStarted;
    }
    // Pieces already handed over stay delivered; the rest of the message is dropped and counted
    // once, whatever its length.
    if (queue_.empty()) {
      ++dropped_.sysex_no_buffer;
      return DeliverOutcome::kNoBuffer;
    }
    MidiHeader* header = queue_.front();
    queue_.pop_front();
    std::size_t count = std::min<std::size_t>(header->dwBufferLength, message.size() - offset);
    // The piece ends at the nearest limit: buffer size, message end, chunk or next break. Ten
    // bytes with 8-byte buffers, chunk 4 and a break at 6 arrive as 4, 2 and 4. Breaks must be in
    // ascending order, since next_break only moves forward.
    if (pieces.chunk != 0) count = std::min(count, pieces.chunk);
    while (next_break < pieces.breaks.size() && pieces.breaks[next_break] <= offset) ++next_break;
    if (next_break < pieces.breaks.size())
      count = std::min(count, pieces.breaks[next_break] - offset);
    std::memcpy(header->lpData, message.data() + offset, count);
    header->dwBytesRecorded = static_cast<std::uint32_t>(count);
    MarkHeaderDone(*header);
    offset += count;
    const std::uintptr_t stamp = StampLocked();
    // The callback usually puts this very buffer back, so the rest of a long
    // message can follow into it.
    lock.unlock();
    CallBack(MIM_LONGDATA, reinterpret_cast<std::uintptr_t>(header), stamp);
    // Taken again before the loop looks at started_ and queue_, which the callback may have
    // changed.
    lock.lock();
  }
  return DeliverOutcome::kDelivered;
}

void WinMmInput::HandBackQueued() {
  std::unique_lock<std::mutex> lock(mutex_);
  started_ = false;
  std::deque<MidiHeader*> returned;
  // Callbacks run over this private list, so a buffer added back during one joins the new queue
  // and is not returned twice.
  returned.swap(queue_);
  for (MidiHeader* header : returned) {
    header->dwBytesRecorded = 0;
    MarkHeaderDone(*header);
  }
  const std::uintptr_t stamp = StampLocked();
  lock.unlock();
  for (MidiHeader* header : returned)
    CallBack(MIM_LONGDATA, reinterpret_cast<std::uintptr_t>(header), stamp);
}

}  // namespace torvane
