// The MIDI systems of Linux and macOS by the names --midi takes: the ALSA
// sequencer and CoreMIDI through RtMidi, JACK through our own client
// (platform/jack/; RtMidi's JACK ports are never used, see jack_client.h).
// Either way the program gets the same small interface to ports
// (platform/ports/midi_ports.h), and the link gets MIDI services over it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/link/midi_services.h"
#include "platform/ports/midi_ports.h"

namespace torvane {

// The MIDI systems this build can reach ("alsa", "jack", "coremidi"), the
// platform's usual one first.
std::vector<std::string> RtMidiApiNames();

// The ports of MIDI system `api`, opened under `client_name`: one client
// per call, which holds every port opened through it. Null, with one line
// in `error`, when that system is not there (no ALSA sequencer, no JACK
// server running) or not built in. Never starts a JACK server, never blocks
// on a missing one, never prints. `use` matters to JACK only (see
// OpenJackPorts).
std::unique_ptr<MidiPorts> OpenMidiPorts(const std::string& api, const std::string& client_name,
                                         std::string& error, PortsFor use = PortsFor::kTool);

// MIDI services over OpenMidiPorts, under the link's client name.
std::unique_ptr<MidiServices> OpenRtMidiServices(const std::string& api, std::string& error);

}  // namespace torvane
