// Sequencer events to raw MIDI bytes and back, as the kernel's MIDI ports
// do it: JACK carries raw bytes, the sequencer's clients see events.
#pragma once

#include <alsa/asoundlib.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace jackseq {

// The kernel hands SysEx from a MIDI device to its readers in pieces of this
// size at most; Wine and RtMidi join them up again.
inline constexpr std::size_t kSysExPiece = 256;

enum class Encoding {
  kBytes,      // `out` got the message's bytes (a SysEx event: its bytes as they are)
  kNotMidi,    // an event that no MIDI byte stands for (a notice, a queue control, ...)
  kNeedsQueue  // a note with a duration, which only a running queue can end
};

// Appends the raw bytes of `ev` to `out`. A Note On with velocity 0 stays a
// Note On (0x9n kk 00); the pitch bend value is centred on 0 as ALSA has it.
Encoding EventToBytes(const snd_seq_event_t& ev, std::vector<std::uint8_t>& out);

// One decoded event; a SysEx event's bytes are in `sysex` (ev.data.ext is
// left for the caller to point at wherever the bytes end up living).
struct DecodedEvent {
  snd_seq_event_t ev;
  std::vector<std::uint8_t> sysex;
};

// Parses the raw bytes of one JACK event (normally one whole message; several
// messages, running status and real-time bytes inside a SysEx are accepted too)
// into events, handed to `sink` in order. Only type, flags and data are set.
// A SysEx comes out in pieces of kSysExPiece bytes, the last ending in 0xF7.
void BytesToEvents(const std::uint8_t* data, std::size_t size,
                   const std::function<void(DecodedEvent&&)>& sink);

}  // namespace jackseq
