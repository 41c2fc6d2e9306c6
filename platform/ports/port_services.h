// MIDI services in WinMM's shape over the MIDI system's ports (midi_ports.h):
// each whole message a port delivers is adapted to what WinMM does with it
// (see winmm_input.h), and callbacks come from one thread of these services,
// never from the MIDI system's own threads.
#pragma once

#include <memory>
#include <string>

#include "core/link/midi_services.h"
#include "platform/ports/midi_ports.h"

namespace torvane {

// `own_client` is the client name the ports open under: its ports (and
// those of a client the MIDI system renamed from it, "name-NN") are never
// counted, so that the link does not probe itself.
std::unique_ptr<MidiServices> MakePortServices(std::unique_ptr<MidiPorts> ports,
                                               std::string own_client);

}  // namespace torvane
