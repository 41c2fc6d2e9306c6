// Our own JACK clients, two per program however many ports it opens: one
// holding every MIDI output of the program, one holding every input. For
// what RtMidi's JACK backend does not do safely or at all.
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
// RtMidi also opens a client per port: discovery would open and close a
// client for every output it probes, each one more wake-up per cycle while
// it lives. Here the clients live as long as the program's MIDI system.
//
// Why two clients and not one: JACK runs clients in the order their
// connections give, and a program whose one client both sends to a device
// and hears it back makes a loop with the device's client (a device
// simulator, a2jmidid and jackd's own system client each hold both of a
// device's ports). JACK breaks a loop by handing one of its connections
// over a cycle late, so every question and answer would take three periods
// instead of two (measured at 128 frames, 48 kHz: 7.95 ms a block against
// 5.57 ms), which eats into the 10 ms discovery gives a device to answer.
// With the inputs on a client of their own there is no loop: the outputs'
// client runs before the device's, the device's before the inputs' client.
//
// Also what RtMidi cannot tell: whether a JACK server is running, without
// starting one, and when a new connection really carries messages (JACK
// applies it only once the process graph has been rebuilt, a cycle or two
// later; a message sent at once after connecting can be lost).
#pragma once

#include <memory>
#include <string>

#include "platform/ports/midi_ports.h"

namespace torvane {

// The MIDI ports of the program's two JACK clients, both asked for as
// `client_name`: the outputs' client gets that name, the inputs' one JACK
// makes unique by appending "-NN". Null, with one line in `error`, when no
// JACK server is running; never starts a server, never prints (but a close
// that JACK's client library leaves hanging is said on stderr and left
// behind: see client_close.h). A client joins the process graph with its
// first port. Every port must be closed before the returned object goes.
//
// A device (PortsFor::kDevice) has one client for both its ports instead: it
// sits between a tool's two clients, so there is no loop, and an answer its
// input's responder gives (MidiPorts::AnswerInCycle) leaves by its output in
// the cycle that brought the question. JACK runs a client's callback only
// once those that feed it have run, and the tool's inputs' client after it.
std::unique_ptr<MidiPorts> OpenJackPorts(const std::string& client_name, std::string& error,
                                         PortsFor use = PortsFor::kTool);

}  // namespace torvane
