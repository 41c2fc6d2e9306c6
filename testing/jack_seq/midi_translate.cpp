/*
 * Translates between ALSA sequencer events and raw MIDI bytes, in both directions. EventToBytes
 * appends the bytes of one event to a buffer and says whether the event could be expressed at all.
 * BytesToEvents walks a block of bytes, gathers each message, has Message or SysExPiece build the
 * event and hands it to a sink in order. Both keep no state between calls, so running status and
 * unfinished messages do not carry over from one block to the next.
 */
#include "midi_translate.h"

#include <algorithm>
#include <cstring>

namespace jackseq {

namespace {

// Keeps a data byte from ever looking like a status byte. Values wrap rather than clamp: 200
// becomes 72.
std::uint8_t Low7(int value) { return static_cast<std::uint8_t>(value & 0x7F); }

// The cast keeps the low eight bits, so callers mask their data bytes first.
void Put(std::vector<std::uint8_t>& out, std::initializer_list<int> bytes) {
  for (int b : bytes) out.push_back(static_cast<std::uint8_t>(b));
}

// Writes the status byte each time, never running status, so every controller change stands on its
// own.
void PutControl(std::vector<std::uint8_t>& out, int channel, int param, int value) {
  Put(out, {0xB0 | (channel & 0x0F), Low7(param), Low7(value)});
}

// How many data bytes follow a status byte; -1 for the undefined ones.
int DataLength(std::uint8_t status) {
  // Channel messages carry the channel in the low four bits, so only the high four decide. System
  // bytes (0xF0 and up) fall through to the exact match below.
  switch (status & 0xF0) {
    case 0x80:
    case 0x90:
    case 0xA0:
    case 0xB0:
    case 0xE0:
      return 2;
    case 0xC0:
    case 0xD0:
      return 1;
    default:
      break;
  }
  switch (status) {
    case 0xF1:
    case 0xF3:
      return 1;
    case 0xF2:
      return 2;
    case 0xF6:
      return 0;
    default:
      return -1;
  }
}

// Zeroes the whole event, so source, destination, time and unused data fields hold no stray
// values. The direct queue means the event is not scheduled.
snd_seq_event_t Blank(snd_seq_event_type_t type) {
  snd_seq_event_t ev;
  std::memset(&ev, 0, sizeof ev);
  ev.type = type;
  ev.flags = SND_SEQ_TIME_STAMP_TICK | SND_SEQ_TIME_MODE_ABS | SND_SEQ_EVENT_LENGTH_FIXED;
  ev.queue = SND_SEQ_QUEUE_DIRECT;
  return ev;
}

// `d` must hold as many bytes as DataLength gives for `status`: d[1] is read only for two-byte
// messages. A status it does not know yields SND_SEQ_EVENT_NONE.
DecodedEvent Message(std::uint8_t status, const std::uint8_t* d) {
  const int channel = status & 0x0F;
  DecodedEvent out{};
  // Key pressure shares the note layout, with the pressure in the velocity field.
  auto note = [&](snd_seq_event_type_t type) {
    out.ev = Blank(type);
    out.ev.data.note.channel = static_cast<unsigned char>(channel);
    out.ev.data.note.note = d[0];
    out.ev.data.note.velocity = d[1];
  };
  auto control = [&](snd_seq_event_type_t type, unsigned param, int value) {
    out.ev = Blank(type);
    out.ev.data.control.channel = static_cast<unsigned char>(channel);
    out.ev.data.control.param = param;
    out.ev.data.control.value = value;
  };
  switch (status & 0xF0) {
    case 0x80:
      note(SND_SEQ_EVENT_NOTEOFF);
      return out;
    case 0x90:
      note(SND_SEQ_EVENT_NOTEON);
      return out;  // velocity 0 stays a Note On
    case 0xA0:
      note(SND_SEQ_EVENT_KEYPRESS);
      return out;
    case 0xB0:
      control(SND_SEQ_EVENT_CONTROLLER, d[0], d[1]);
      return out;
    case 0xC0:
      control(SND_SEQ_EVENT_PGMCHANGE, 0, d[0]);
      return out;
    case 0xD0:
      control(SND_SEQ_EVENT_CHANPRESS, 0, d[0]);
      return out;
    case 0xE0:
      // The low seven bits come first, and the centre moves to 0: bytes 0x00 0x40 give 8192 - 8192
      // = 0, and 0x7F 0x7F gives 8191.
      control(SND_SEQ_EVENT_PITCHBEND, 0, (d[0] | (d[1] << 7)) - 8192);
      return out;
    default:
      break;
  }
  out.ev = Blank(SND_SEQ_EVENT_NONE);
  switch (status) {
    case 0xF1:
      out.ev.type = SND_SEQ_EVENT_QFRAME;
      out.ev.data.control.value = d[0];
      break;
    case 0xF2:
      out.ev.type = SND_SEQ_EVENT_SONGPOS;
      // Also 14 bits, low part first, but without an offset: 0x10 0x02 gives 16 + 256 = 272.
      out.ev.data.control.value = d[0] | (d[1] << 7);
      break;
    case 0xF3:
      out.ev.type = SND_SEQ_EVENT_SONGSEL;
      out.ev.data.control.value = d[0];
      break;
    case 0xF6:
      out.ev.type = SND_SEQ_EVENT_TUNE_REQUEST;
      break;
    default:
      break;
  }
  return out;
}

snd_seq_event_type_t RealTimeType(std::uint8_t byte) {
  switch (byte) {
    case 0xF8:
      return SND_SEQ_EVENT_CLOCK;
    case 0xF9:
      return SND_SEQ_EVENT_TICK;
    case 0xFA:
      return SND_SEQ_EVENT_START;
    case 0xFB:
      return SND_SEQ_EVENT_CONTINUE;
    case 0xFC:
      return SND_SEQ_EVENT_STOP;
    case 0xFE:
      return SND_SEQ_EVENT_SENSING;
    case 0xFF:
      return SND_SEQ_EVENT_RESET;
    default:
      return SND_SEQ_EVENT_NONE;  // 0xFD is undefined
  }
}

// Takes over the bytes. The data pointer in the event stays null: here only the `sysex` vector
// leads to them.
DecodedEvent SysExPiece(std::vector<std::uint8_t>&& bytes) {
  DecodedEvent out{};
  out.ev = Blank(SND_SEQ_EVENT_SYSEX);
  out.ev.flags = (out.ev.flags & ~SND_SEQ_EVENT_LENGTH_MASK) | SND_SEQ_EVENT_LENGTH_VARIABLE;
  // The length must be read before the move below empties `bytes`.
  out.ev.data.ext.len = static_cast<unsigned>(bytes.size());
  out.sysex = std::move(bytes);
  return out;
}

}  // namespace

// Appends to `out` without clearing it, so several events can share one buffer. For kNeedsQueue
// and kNotMidi nothing is appended.
Encoding EventToBytes(const snd_seq_event_t& ev, std::vector<std::uint8_t>& out) {
  // Read from the control member of the event's data union before the type is known; note and
  // SysEx cases use their own members instead.
  const int ch = ev.data.control.channel & 0x0F;
  const int value = ev.data.control.value;
  switch (ev.type) {
    case SND_SEQ_EVENT_NOTEON:
      Put(out, {0x90 | (ev.data.note.channel & 0x0F), Low7(ev.data.note.note),
                Low7(ev.data.note.velocity)});
      return Encoding::kBytes;
    case SND_SEQ_EVENT_NOTEOFF:
      Put(out, {0x80 | (ev.data.note.channel & 0x0F), Low7(ev.data.note.note),
                Low7(ev.data.note.velocity)});
      return Encoding::kBytes;
    case SND_SEQ_EVENT_KEYPRESS:
      Put(out, {0xA0 | (ev.data.note.channel & 0x0F), Low7(ev.data.note.note),
                Low7(ev.data.note.velocity)});
      return Encoding::kBytes;
    case SND_SEQ_EVENT_CONTROLLER:
      PutControl(out, ch, static_cast<int>(ev.data.control.param), value);
      return Encoding::kBytes;
    case SND_SEQ_EVENT_PGMCHANGE:
      Put(out, {0xC0 | ch, Low7(value)});
      return Encoding::kBytes;
    case SND_SEQ_EVENT_CHANPRESS:
      Put(out, {0xD0 | ch, Low7(value)});
      return Encoding::kBytes;
    case SND_SEQ_EVENT_PITCHBEND: {
      // Clamped, not wrapped, so an excessive bend stays at its end: 9000 gives 16383, sent as
      // 0x7F 0x7F, while 0 gives 8192, sent as 0x00 0x40.
      const int bend = std::clamp(value + 8192, 0, 16383);
      Put(out, {0xE0 | ch, Low7(bend), Low7(bend >> 7)});
      return Encoding::kBytes;
    }
    case SND_SEQ_EVENT_CONTROL14: {
      const int param = static_cast<int>(ev.data.control.param);
      // Controllers 0 to 31 have a partner 32 higher for the low seven bits: controller 1 with
      // value 300 becomes controller 1 = 2 and controller 33 = 44. Others have no partner and send
      // the low seven bits alone.
      if (param < 32) {
        PutControl(out, ch, param, value >> 7);
        PutControl(out, ch, param + 32, value);
      } else {
        PutControl(out, ch, param, value);
      }
      return Encoding::kBytes;
    }
    case SND_SEQ_EVENT_NONREGPARAM:
    case SND_SEQ_EVENT_REGPARAM: {
      const bool registered = ev.type == SND_SEQ_EVENT_REGPARAM;
      const int param = static_cast<int>(ev.data.control.param);
      // The parameter number must go out before the data entry controllers 6 and 38, which act on
      // the parameter last selected. Parameter 300 is sent as 2, then 44.
      PutControl(out, ch, registered ? 101 : 99, param >> 7);
      PutControl(out, ch, registered ? 100 : 98, param);
      PutControl(out, ch, 6, value >> 7);
      PutControl(out, ch, 38, value);
      return Encoding::kBytes;
    }
    case SND_SEQ_EVENT_QFRAME:
      Put(out, {0xF1, Low7(value)});
      return Encoding::kBytes;
    case SND_SEQ_EVENT_SONGPOS:
      Put(out, {0xF2, Low7(value), Low7(value >> 7)});
      return Encoding::kBytes;
    case SND_SEQ_EVENT_SONGSEL:
      Put(out, {0xF3, Low7(value)});
      return Encoding::kBytes;
    case SND_SEQ_EVENT_TUNE_REQUEST:
      Put(out, {0xF6});
      return Encoding::kBytes;
    case SND_SEQ_EVENT_CLOCK:
      Put(out, {0xF8});
      return Encoding::kBytes;
    case SND_SEQ_EVENT_TICK:
      Put(out, {0xF9});
      return Encoding::kBytes;
    case SND_SEQ_EVENT_START:
      Put(out, {0xFA});
      return Encoding::kBytes;
    case SND_SEQ_EVENT_CONTINUE:
      Put(out, {0xFB});
      return Encoding::kBytes;
    case SND_SEQ_EVENT_STOP:
      Put(out, {0xFC});
      return Encoding::kBytes;
    case SND_SEQ_EVENT_SENSING:
      Put(out, {0xFE});
      return Encoding::kBytes;
    case SND_SEQ_EVENT_RESET:
      Put(out, {0xFF});
      return Encoding::kBytes;
    case SND_SEQ_EVENT_SYSEX: {
      const auto* bytes = static_cast<const std::uint8_t*>(ev.data.ext.ptr);
      // Copied as they are: no 0xF0 or 0xF7 is added, so a long message can go out in several
      // events. A null pointer adds nothing and still returns kBytes.
      if (bytes != nullptr) out.insert(out.end(), bytes, bytes + ev.data.ext.len);
      return Encoding::kBytes;
    }
    case SND_SEQ_EVENT_NOTE:
      // This event carries a duration, so its Note Off would fall due later, which bytes written
      // now cannot express.
      return Encoding::kNeedsQueue;
    default:
      return Encoding::kNotMidi;
  }
}

// Calls `sink` from within this call, once per event, in the order the messages complete.
void BytesToEvents(const std::uint8_t* data, std::size_t size,
                   const std::function<void(DecodedEvent&&)>& sink) {
  std::uint8_t running = 0;      // running status of channel messages
  // Three bytes are enough: DataLength never asks for more than two after the status.
  std::uint8_t pending[3] = {};  // a message being gathered: status, data...
  // Both count data bytes only. `needed` 0 means that no message is being gathered.
  int needed = 0, have = 0;
  bool in_sysex = false;
  std::vector<std::uint8_t> sysex;

  auto flush_sysex = [&] {
    // An empty buffer sends nothing, so a SysEx that ends right after a full piece makes no event
    // of length 0.
    if (!sysex.empty()) sink(SysExPiece(std::move(sysex)));
    sysex.clear();
  };
  for (std::size_t i = 0; i < size; ++i) {
    const std::uint8_t b = data[i];
    // Leaves the message being gathered untouched: 0x90 0x3C 0xF8 0x40 gives a Clock, then the
    // whole Note On.
    if (b >= 0xF8) {  // real-time bytes may come anywhere, even inside a SysEx
      const snd_seq_event_type_t type = RealTimeType(b);
      if (type != SND_SEQ_EVENT_NONE) sink(DecodedEvent{Blank(type), {}});
      continue;
    }
    if (in_sysex) {
      if (b < 0x80 || b == 0xF7) {
        sysex.push_back(b);
        // The end byte is tested before the size, so a piece that it fills exactly goes out once.
        // After a full piece without it, in_sysex stays true and the next bytes start another
        // piece.
        if (b == 0xF7) {
          flush_sysex();
          in_sysex = false;
        } else if (sysex.size() == kSysExPiece) {
          flush_sysex();
        }
        continue;
      }
      // No `continue` here: the interrupting byte still has to be handled as a status below.
      flush_sysex();  // cut short by another status byte: hand on what came
      in_sysex = false;
    }
    if (b == 0xF0) {
      in_sysex = true;
      running = 0;
      sysex.push_back(b);
      continue;
    }
    if (b & 0x80) {
      const int length = DataLength(b);
      // Only channel statuses can be repeated implicitly; a system one cancels the running status,
      // so later bare data bytes are skipped.
      running = b < 0xF0 ? b : 0;
      if (length < 0) {  // 0xF4, 0xF5, a stray 0xF7: nothing to send on
        needed = 0;
        continue;
      }
      pending[0] = b;
      have = 0;
      // A status without data (0xF6) has `have` equal to `needed` at once and is sent below in the
      // same pass.
      needed = length;
    } else if (needed == 0 && running != 0) {
      // 0x90 0x3C 0x40 0x3E 0x40 thus gives two Note Ons: 0x3E finds nothing pending and borrows
      // the 0x90.
      pending[0] = running;  // running status: a new message's first data byte
      have = 0;
      needed = DataLength(running);
      pending[++have] = b;
    } else if (needed > have) {
      pending[++have] = b;
    } else {
      continue;  // a data byte without any status before it
    }
    if (have == needed) {
      DecodedEvent message = Message(pending[0], pending + 1);
      if (message.ev.type != SND_SEQ_EVENT_NONE) sink(std::move(message));
      // Back to idle, while `running` is kept so that a bare data byte can start the next message.
      needed = 0;
      have = 0;
    }
  }
  // A SysEx still open at the end of the block is handed on without its 0xF7; a short message
  // still lacking data bytes is dropped.
  flush_sysex();
}

}  // namespace jackseq
