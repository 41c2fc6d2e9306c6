// MIDI services over RtMidi: the ALSA sequencer and JACK on Linux, CoreMIDI
// on macOS. Each whole message RtMidi hands over is adapted to what WinMM
// does with it (see winmm_input.h); callbacks come from one thread of these
// services, never from RtMidi's or JACK's own threads.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "protocol/midi_services.h"

namespace torvane {

// The MIDI systems this build of RtMidi can reach, by the names --midi takes
// ("alsa", "jack", "coremidi"), the platform's usual one first.
std::vector<std::string> RtMidiApiNames();

// Null, with one line in `error`, when that MIDI system is not there (no
// ALSA sequencer device, no JACK server running) or not built in. Never
// starts a JACK server, never blocks on a missing one, never prints.
std::unique_ptr<MidiServices> OpenRtMidiServices(const std::string& api, std::string& error);

// The same check without opening anything, for programs that make ports of
// their own: empty when `api` can be used.
std::string RtMidiSystemProblem(const std::string& api);

}  // namespace torvane
