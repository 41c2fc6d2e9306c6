// The one seam between the upgrade core and an operating system's MIDI layer.
//
// MidiServices offers exactly the operations of the Windows multimedia MIDI API
// that the link needs, with the same results and the same behaviour: numbered
// ports, input buffers that are prepared, queued and handed back through the
// callback, a reset that returns every queued buffer with 0 bytes, and an
// output whose unprepare says "still playing" while a message is in flight.
// Backends: WinMM (a pass-through), RtMidi (ALSA, JACK, CoreMIDI) and the
// in-process simulation. The core never includes an OS MIDI header.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace torvane {

// Results as the MIDI services give them; 0 is success.
using MidiResult = std::uint32_t;
inline constexpr MidiResult MMSYSERR_NOERROR = 0;
inline constexpr MidiResult MMSYSERR_ERROR = 1;
inline constexpr MidiResult MMSYSERR_BADDEVICEID = 2;
inline constexpr MidiResult MMSYSERR_ALLOCATED = 4;
inline constexpr MidiResult MMSYSERR_INVALHANDLE = 5;
inline constexpr MidiResult MMSYSERR_NODRIVER = 6;
inline constexpr MidiResult MMSYSERR_NOMEM = 7;
inline constexpr MidiResult MMSYSERR_INVALPARAM = 11;
inline constexpr MidiResult MIDIERR_UNPREPARED = 64;
inline constexpr MidiResult MIDIERR_STILLPLAYING = 65;
inline constexpr MidiResult MIDIERR_NOTREADY = 67;

// Header flags, with WinMM's values.
inline constexpr std::uint32_t MHDR_DONE = 0x1;
inline constexpr std::uint32_t MHDR_PREPARED = 0x2;
inline constexpr std::uint32_t MHDR_INQUEUE = 0x4;
inline constexpr std::uint32_t MHDR_ISSTRM = 0x8;

// Input callback messages, with WinMM's values.
inline constexpr std::uint32_t MIM_OPEN = 0x3C1;
inline constexpr std::uint32_t MIM_CLOSE = 0x3C2;
inline constexpr std::uint32_t MIM_DATA = 0x3C3;
inline constexpr std::uint32_t MIM_LONGDATA = 0x3C4;
inline constexpr std::uint32_t MIM_ERROR = 0x3C5;
inline constexpr std::uint32_t MIM_LONGERROR = 0x3C6;
inline constexpr std::uint32_t MIM_MOREDATA = 0x3CC;

// Opaque port handles; a null handle means "none".
struct MidiInPort;
struct MidiOutPort;
using HMIDIIN = MidiInPort*;
using HMIDIOUT = MidiOutPort*;

// A buffer header, laid out like WinMM's MIDIHDR in the fields the link uses.
// `backend` belongs to the backend (the WinMM one keeps its real MIDIHDR there
// for as long as this header is prepared).
struct MidiHeader {
  std::uint8_t* lpData = nullptr;
  std::uint32_t dwBufferLength = 0;
  std::uint32_t dwBytesRecorded = 0;
  std::uintptr_t dwUser = 0;
  std::uint32_t dwFlags = 0;
  void* backend = nullptr;
};

// The input callback, WinMM's five parameters plus the context given at open.
// WinMM's own callback only has the instance value; our backends keep the
// context next to the handle so that one process can hold several link states
// (tests do).
using MidiInCallback = void (*)(void* context, HMIDIIN hMidiIn, std::uint32_t wMsg,
                                std::uintptr_t dwInstance, std::uintptr_t dwParam1,
                                std::uintptr_t dwParam2);

class MidiServices {
 public:
  virtual ~MidiServices() = default;

  virtual std::uint32_t midiInGetNumDevs() = 0;
  virtual std::uint32_t midiOutGetNumDevs() = 0;
  // Port names, for listings; empty when the port does not exist.
  virtual std::string midiInName(std::uint32_t device) = 0;
  virtual std::string midiOutName(std::uint32_t device) = 0;
  // What the system says of a port, to know it again once the numbering has
  // moved: its name, and whatever else the system tells ports apart by.
  // Empty when the port does not exist.
  virtual std::string midiInIdentity(std::uint32_t device) { return midiInName(device); }
  virtual std::string midiOutIdentity(std::uint32_t device) { return midiOutName(device); }

  // Notice of ports that appear or go, where the system gives it: a count
  // that moves on with every such change from the first call on. None where
  // the system tells nothing (WinMM's counts are to be looked at from time to
  // time, and so is any list without notices).
  virtual std::optional<std::uint32_t> PortChanges() { return std::nullopt; }
  // Returns once PortChanges has moved past `seen`, or after `limit`; at
  // once where there are no notices.
  virtual void WaitForPortChange(std::uint32_t /*seen*/, std::chrono::milliseconds /*limit*/) {}

  virtual MidiResult midiInOpen(HMIDIIN* phmi, std::uint32_t device, MidiInCallback callback,
                                void* context, std::uintptr_t dwInstance) = 0;
  virtual MidiResult midiInPrepareHeader(HMIDIIN hmi, MidiHeader* header) = 0;
  virtual MidiResult midiInAddBuffer(HMIDIIN hmi, MidiHeader* header) = 0;
  virtual MidiResult midiInStart(HMIDIIN hmi) = 0;
  virtual MidiResult midiInStop(HMIDIIN hmi) = 0;
  // Hands every queued buffer back through the callback (MIM_LONGDATA with 0
  // bytes recorded) before it returns.
  virtual MidiResult midiInReset(HMIDIIN hmi) = 0;
  virtual MidiResult midiInClose(HMIDIIN hmi) = 0;

  virtual MidiResult midiOutOpen(HMIDIOUT* phmo, std::uint32_t device) = 0;
  virtual MidiResult midiOutPrepareHeader(HMIDIOUT hmo, MidiHeader* header) = 0;
  virtual MidiResult midiOutLongMsg(HMIDIOUT hmo, MidiHeader* header) = 0;
  // MIDIERR_STILLPLAYING while the message is still going out.
  virtual MidiResult midiOutUnprepareHeader(HMIDIOUT hmo, MidiHeader* header) = 0;
  // Stops what is still going out and hands every header back as done.
  virtual MidiResult midiOutReset(HMIDIOUT hmo) = 0;
  virtual MidiResult midiOutClose(HMIDIOUT hmo) = 0;
};

}  // namespace torvane
