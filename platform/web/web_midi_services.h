// MIDI services in WinMM's shape over the browser's Web MIDI (MIDIAccess),
// for the upgrade core running in the page. The page obtains the access
// (with SysEx) and hands it over before a run (web_midi_library.js).
//
// Ports are those the access lists, in its order, counting only ports whose
// state is "connected": a device that re-enumerates leaves its old ports
// behind, disconnected. A count takes a snapshot, as WinMM's device numbers
// do; opening a number opens that port of the snapshot, or fails as a
// vanished driver when it has gone since.
//
// Outputs send each SysEx whole through MIDIOutput.send, which copies it:
// the header is done at once, as on our other port backends. Inputs hand
// what each message event brings to the link's callback as every backend
// does (winmm_input.h): SysEx into the queued buffers, anything else as one
// short message packed into 32 bits. The events come while the run waits
// (the page has one thread), so callbacks never overlap the run.
#pragma once

#include <memory>

#include "core/link/midi_services.h"

namespace torvane {

std::unique_ptr<MidiServices> MakeWebMidiServices();

}  // namespace torvane
