// Whole messages through a libjack ring buffer, between one writing and one
// reading thread (one of them usually JACK's process thread).
//
// A frame is a header, whose `size` field counts the bytes that follow it,
// then those bytes. The writer puts a frame in two writes; a reader that
// looked in between would find a header and too few bytes, so the reader
// takes a frame only once all of it is there (PeekFrame), and the writer
// writes nothing when the whole frame does not fit (WriteFrame). Every JACK
// client of the tests frames its rings through these, and the sequencer over
// JACK (testing/jack_seq) its own.
#pragma once

#include <jack/ringbuffer.h>

#include <cstddef>
#include <type_traits>

namespace torvane::ring_frames {

// Writes `header` and its `header.size` bytes, or nothing when they do not
// fit whole. Never waits or allocates: safe on JACK's process thread.
template <typename Header>
bool WriteFrame(jack_ringbuffer_t* ring, const Header& header, const void* bytes) {
  static_assert(std::is_trivially_copyable_v<Header>);
  const std::size_t size = header.size;
  if (jack_ringbuffer_write_space(ring) < sizeof header + size) return false;
  jack_ringbuffer_write(ring, reinterpret_cast<const char*>(&header), sizeof header);
  jack_ringbuffer_write(ring, static_cast<const char*>(bytes), size);
  return true;
}

// True when a whole frame is waiting; its header then goes to `header`, and
// the frame stays in the ring until ReadFrameBytes or SkipFrame.
template <typename Header>
bool PeekFrame(jack_ringbuffer_t* ring, Header& header) {
  static_assert(std::is_trivially_copyable_v<Header>);
  const std::size_t available = jack_ringbuffer_read_space(ring);
  if (available < sizeof header) return false;
  jack_ringbuffer_peek(ring, reinterpret_cast<char*>(&header), sizeof header);
  return available >= sizeof header + header.size;  // else the writer is still at it
}

// Takes the frame PeekFrame found: its bytes into `bytes` (header.size of
// them).
template <typename Header>
void ReadFrameBytes(jack_ringbuffer_t* ring, const Header& header, void* bytes) {
  jack_ringbuffer_read_advance(ring, sizeof header);
  jack_ringbuffer_read(ring, static_cast<char*>(bytes), header.size);
}

// Drops the frame PeekFrame found.
template <typename Header>
void SkipFrame(jack_ringbuffer_t* ring, const Header& header) {
  jack_ringbuffer_read_advance(ring, sizeof header + header.size);
}

}  // namespace torvane::ring_frames
