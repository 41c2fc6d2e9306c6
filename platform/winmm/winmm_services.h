// MidiServices over the real Windows multimedia MIDI functions (WINMM.dll,
// delay-loaded from the system folder: see cmake/TorvaneWinmm.cmake).
//
// A pass-through: every call goes straight to its midiIn.../midiOut...
// namesake and its result comes back unchanged. Two things cannot be passed
// through as they are, and are bridged here:
//  - WinMM's callback has one instance value, ours also a context pointer:
//    each open input gets a small record that WinMM carries as its instance,
//    and a trampoline of ours turns WinMM's call into our callback's.
//    WinMM may still call back for an input after midiInClose has returned
//    (Wine's driver hands input to a thread of its own, which can be behind
//    by several messages): records are never freed, only reused, and the
//    instance names a record and the opening it was made for, so that a
//    late call for a closed opening is dropped instead of reaching a new
//    one or memory that is gone.
//  - Our MidiHeader is portable; WinMM wants its own MIDIHDR. Each of our
//    headers gets a real MIDIHDR that stays put for as long as ours is in use,
//    with MIDIHDR.dwUser pointing back at ours.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "core/link/midi_services.h"

namespace torvane {

class WinMmServices final : public MidiServices {
 public:
  WinMmServices();
  ~WinMmServices() override;
  WinMmServices(const WinMmServices&) = delete;
  WinMmServices& operator=(const WinMmServices&) = delete;

  std::uint32_t midiInGetNumDevs() override;
  std::uint32_t midiOutGetNumDevs() override;
  std::string midiInName(std::uint32_t device) override;
  std::string midiOutName(std::uint32_t device) override;
  // The whole caps: two units of one product share a name, and a port of
  // another product may take the number of one that left.
  std::string midiInIdentity(std::uint32_t device) override;
  std::string midiOutIdentity(std::uint32_t device) override;

  MidiResult midiInOpen(HMIDIIN* phmi, std::uint32_t device, MidiInCallback callback, void* context,
                        std::uintptr_t dwInstance) override;
  MidiResult midiInPrepareHeader(HMIDIIN hmi, MidiHeader* header) override;
  MidiResult midiInAddBuffer(HMIDIIN hmi, MidiHeader* header) override;
  MidiResult midiInStart(HMIDIIN hmi) override;
  MidiResult midiInStop(HMIDIIN hmi) override;
  MidiResult midiInReset(HMIDIIN hmi) override;
  MidiResult midiInClose(HMIDIIN hmi) override;

  MidiResult midiOutOpen(HMIDIOUT* phmo, std::uint32_t device) override;
  MidiResult midiOutPrepareHeader(HMIDIOUT hmo, MidiHeader* header) override;
  MidiResult midiOutLongMsg(HMIDIOUT hmo, MidiHeader* header) override;
  MidiResult midiOutUnprepareHeader(HMIDIOUT hmo, MidiHeader* header) override;
  MidiResult midiOutReset(HMIDIOUT hmo) override;
  MidiResult midiOutClose(HMIDIOUT hmo) override;

  // The per-open record and the real header live in the .cpp, away from
  // <windows.h>, whose macros clash with the names of midi_services.h.
  struct InputPort;
  struct RealHeader;

 private:
  RealHeader* Bind(MidiHeader* header);

  // Touched on the worker thread only (prepare); the callback thread reads
  // headers but never adds or removes one. Input records live in a table
  // shared by every services object, for the life of the process.
  std::list<std::unique_ptr<RealHeader>> headers_;
};

}  // namespace torvane
