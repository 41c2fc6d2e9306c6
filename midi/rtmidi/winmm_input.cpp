/*
 * Turns MIDI messages into WinMM-style input callbacks. Buffers go through Prepare and AddBuffer
 * into a first-in, first-out queue; Deliver fills them from the front, and HandBackQueued returns
 * those left over. One mutex guards the queue, the started state and the drop counts; it is not
 * recursive, so a callback that re-queues its buffer would deadlock if it were still held.
 */
#include "midi/rtmidi/winmm_input.h"

#include <algorithm>
#include <cstring>

namespace torvane {

std::uint32_t PackShortMessage(std::span<const std::uint8_t> message) {
  std::uint32_t value = 0;
  const std::size_t count = std::min<std::size_t>(message.size(), 3);
  // The cast comes before the shift so that it works on 32 unsigned bits: 90 3C 64 (hex) gives
  // 0x643C90, and C0 05 gives 0x05C0.
  for (std::size_t i = 0; i < count; ++i) value |= static_cast<std::uint32_t>(message[i]) << (8 * i);
  return value;
}

WinMmInput::WinMmInput(HMIDIIN handle, MidiInCallback callback, void* context, std::uintptr_t instance)
    : handle_(handle), callback_(callback), context_(context), instance_(instance) {}

MidiResult WinMmInput::Prepare(MidiHeader* header) {
  // A zero length is refused because such a buffer would take no bytes in Deliver, and its loop
  // would not advance.
  if (header == nullptr || header->lpData == nullptr || header->dwBufferLength == 0) {
    return MMSYSERR_INVALPARAM;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // A header still prepared from an earlier opening is accepted as it is.
  header->dwFlags |= MHDR_PREPARED;
  return MMSYSERR_NOERROR;
}

MidiResult WinMmInput::AddBuffer(MidiHeader* header) {
  if (header == nullptr) return MMSYSERR_INVALPARAM;
  std::lock_guard<std::mutex> lock(mutex_);
  if ((header->dwFlags & MHDR_PREPARED) == 0) return MIDIERR_UNPREPARED;
  // Keeps a header from being in the queue twice, where a second fill would overwrite data already
  // handed over.
  if ((header->dwFlags & MHDR_INQUEUE) != 0) return MIDIERR_STILLPLAYING;
  header->dwFlags = (header->dwFlags | MHDR_INQUEUE) & ~MHDR_DONE;
  queue_.push_back(header);
  return MMSYSERR_NOERROR;
}

void WinMmInput::Start() {
  std::lock_guard<std::mutex> lock(mutex_);
  // A repeated start keeps the first time origin, so stamps do not jump back to 0 in a running
  // input.
  if (started_) return;
  started_ = true;
  started_at_ = Clock::now();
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

std::uintptr_t WinMmInput::Stamp() const {
  // WinMM's time stamp: milliseconds since midiInStart.
  return static_cast<std::uintptr_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_at_).count());
}

void WinMmInput::CallBack(std::uint32_t wMsg, std::uintptr_t param1, std::uintptr_t param2) const {
  if (callback_ != nullptr) callback_(context_, handle_, wMsg, instance_, param1, param2);
}

void WinMmInput::Notify(std::uint32_t wMsg) { CallBack(wMsg, 0, 0); }

void WinMmInput::Deliver(std::span<const std::uint8_t> message) {
  if (message.empty()) return;
  std::unique_lock<std::mutex> lock(mutex_);
  if (!started_) {
    ++dropped_.not_started;
    return;
  }
  // Taken once, so that all pieces of a split SysEx carry the same time.
  const std::uintptr_t stamp = Stamp();
  // SysEx, or the rest of one that a MIDI system passes on in pieces (those
  // start with a data byte).
  const bool long_message = message[0] == 0xF0 || message[0] < 0x80;
  if (!long_message) {
    lock.unlock();
    CallBack(MIM_DATA, PackShortMessage(message), stamp);
    return;
  }
  std::size_t offset = 0;
  while (offset < message.size()) {
    if (queue_.empty()) {
      ++dropped_.sysex_no_buffer;
      return;
    }
    MidiHeader* header = queue_.front();
    queue_.pop_front();
    // With 256-byte buffers, a 600-byte message goes out as 256, 256 and 88 bytes.
    const std::size_t count = std::min<std::size_t>(header->dwBufferLength, message.size() - offset);
    std::memcpy(header->lpData, message.data() + offset, count);
    header->dwBytesRecorded = static_cast<std::uint32_t>(count);
    header->dwFlags = (header->dwFlags & ~MHDR_INQUEUE) | MHDR_DONE;
    offset += count;
    // The callback usually puts this very buffer back, so the rest of a long
    // message can follow into it.
    lock.unlock();
    CallBack(MIM_LONGDATA, reinterpret_cast<std::uintptr_t>(header), stamp);
    lock.lock();
  }
}

void WinMmInput::HandBackQueued() {
  std::unique_lock<std::mutex> lock(mutex_);
  started_ = false;
  std::deque<MidiHeader*> returned;
  // Emptying the queue first means that a buffer the callback adds again waits in queue_ and is
  // not returned a second time by this call.
  returned.swap(queue_);
  for (MidiHeader* header : returned) {
    header->dwBytesRecorded = 0;
    header->dwFlags = (header->dwFlags & ~MHDR_INQUEUE) | MHDR_DONE;
  }
  const std::uintptr_t stamp = Stamp();
  lock.unlock();
  for (MidiHeader* header : returned) CallBack(MIM_LONGDATA, reinterpret_cast<std::uintptr_t>(header), stamp);
}

}  // namespace torvane
