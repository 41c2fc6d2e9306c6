// Our own JACK client: one per program, holding every MIDI port the program
// opens, for what RtMidi's JACK backend does not do safely or at all.
//
// RtMidi's JACK ports crash when closed while JACK runs cycles: its input
// unregisters its port while its client is still active, and its process
// callback tests the port pointer and then uses it, so a close that lands
// between the two crashes the process (seen when closing every input at the
// end of a pass); its output frees its ring buffer before closing its
// client, while the process callback may still be reading it. Here a port
// leaves the process callback's table first, the closing thread waits until
// no cycle can still be using it, and only then are the port and its ring
// buffer freed.
//
// And RtMidi opens a client per port: a user's patchbay would show a device
// simulator as several clients, and discovery would open and close one per
// probed output. One client keeps one wake-up per cycle for the program
// however many ports it has.
//
// Also what RtMidi cannot tell: whether a JACK server is running, without
// starting one, and when a new connection really carries messages (JACK
// applies it only once the process graph has been rebuilt, a cycle or two
// later; a message sent at once after connecting can be lost).
#pragma once

#include <memory>
#include <string>

#include "midi/common/midi_ports.h"

namespace torvane {

// The MIDI ports of a JACK client named `client_name` (JACK makes a taken
// name unique by appending "-NN"). Null, with one line in `error`, when no
// JACK server is running; never starts a server, never prints. The client
// joins the process graph with its first port. Every port must be closed
// before the returned object goes.
std::unique_ptr<MidiPorts> OpenJackPorts(const std::string& client_name, std::string& error);

}  // namespace torvane
