// The one small interface between a program and the MIDI system's ports
// (RtMidi's ALSA sequencer or CoreMIDI, or our own JACK client): listing
// ports, and opening ports of our own, either connected to a port that is
// there or virtual, for others to connect to. The WinMM-shaped services
// (port_services.h) and the device simulator's bridge both sit on it.
//
// Whole messages only, in both directions. Nothing here calls back: an
// input keeps what arrives until its reader takes it, and rings the bell it
// was opened with, so that one reading thread can wait for all inputs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/ports/doorbell.h"

namespace torvane {

class MidiPortIn {
 public:
  virtual ~MidiPortIn() = default;
  // Takes the oldest whole message into `message`; false when none is
  // waiting. Never waits. One reading thread at a time.
  virtual bool Read(std::vector<std::uint8_t>& message) = 0;
};

class MidiPortOut {
 public:
  // Closing waits (briefly) for what was sent to leave.
  virtual ~MidiPortOut() = default;
  // One whole message; false, with `error`, when it could not go. One
  // sending thread at a time.
  virtual bool Send(const std::uint8_t* data, std::size_t size, std::string& error) = 0;
};

// Answers a message in the moment it arrives, on the MIDI system's own
// thread (a JACK process callback): it must not lock, allocate, print or
// wait. The message is read from its input as usual either way.
class MidiResponder {
 public:
  virtual ~MidiResponder() = default;
  // Writes one whole message of at most `reply.size()` bytes to send at
  // once and returns its length; 0: no answer now.
  virtual std::size_t Respond(std::span<const std::uint8_t> message,
                              std::span<std::uint8_t> reply) = 0;
};

// Who the ports are for. A tool hears back what it sends; a device answers
// what it hears (see OpenJackPorts for what that changes).
enum class PortsFor { kTool, kDevice };

// A port to connect to: its full name as listed, and where it is in the
// list taken just before (RtMidi opens by position).
struct PortTarget {
  std::string name;
  unsigned index = 0;
};

class MidiPorts {
 public:
  virtual ~MidiPorts() = default;

  // Every port of the MIDI system that sends (`sources`) or receives, ours
  // included, as "client:port" names.
  virtual std::vector<std::string> List(bool sources) = 0;

  // What tells the listed port `name` apart from an earlier or later port
  // of the same name: a port that goes and comes back between two looks at
  // the list, or another program's port that takes its name, is another
  // port. Empty when the port is not there. The name alone where the
  // system gives nothing more.
  virtual std::string Identity(const std::string& name) { return name; }

  // A bell that rings whenever a port of the MIDI system appears or goes,
  // from this call on, on the system's own thread; null when the system
  // gives no such notice (its list is then to be looked at from time to
  // time). The bell lives as long as this object.
  virtual Doorbell* PortChanges() { return nullptr; }

  // A port of ours named `port_name`, connected to `peer` (null: a virtual
  // port left for others to connect to). Returns only once the connection
  // carries messages; null, with one line in `error`, otherwise. `bell`
  // rings whenever a message arrives and must outlive the input.
  virtual std::unique_ptr<MidiPortIn> OpenInput(const std::string& port_name,
                                                const PortTarget* peer, Doorbell& bell,
                                                std::string& error) = 0;
  virtual std::unique_ptr<MidiPortOut> OpenOutput(const std::string& port_name,
                                                  const PortTarget* peer, std::string& error) = 0;

  // Gives the calling thread real-time scheduling just below the MIDI
  // system's own threads, when those run real-time (a JACK server started
  // with -R). A thread that carries messages between the system and the
  // program then keeps the system's pace on a busy machine, where an
  // ordinary thread can wait several milliseconds for a core: longer than a
  // device is given to answer a probe. False when the system does not run
  // real-time or refused; the thread then stays as it was.
  virtual bool RaiseThreadPriority() { return false; }

  // Takes this program's ports out of the MIDI system's running graph
  // before a program that is ending closes them: nothing arrives or leaves
  // any more, and closing them no longer races with the system's own
  // threads (JACK's client library walks a client's port list on its
  // notification thread, unguarded, while a port of an active client is
  // unregistered on another). A port opened later brings the graph back.
  virtual void Deactivate() {}

  // Makes `responder` hear every message that arrives on `input`, and sends
  // what it answers out of `output` in the same cycle as the message came:
  // a device on a fast link answers before the next cycle. Both ports are
  // this object's and stay open as long as it is set; the responder must
  // outlive the input. False when the MIDI system cannot answer on its own
  // thread or the ports cannot do it together; messages are then only read.
  virtual bool AnswerInCycle(MidiPortIn& /*input*/, MidiPortOut& /*output*/,
                             MidiResponder& /*responder*/) {
    return false;
  }
};

}  // namespace torvane
