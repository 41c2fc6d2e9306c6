// A device's ports are known by what the MIDI system says of them, not by
// their numbers: systems renumber their ports when a device goes or comes
// (WinMM does, and a device that switches to its loader usually comes back
// on other ports), and another device, one that never answered, may take the
// numbers of the one that did. Discovery, the survey and the transfer share
// the rule kept here: a pairing records each port's identity beside its
// number; before the transfer sends anything, the numbers are checked
// against those identities, the ports found again when the numbering moved,
// and the pair given up when the identity is ambiguous or gone; and the
// opened pair must answer one probe before the start message goes out.
// Names alone cannot tell two units of one product apart; only an answer on
// the opened pair can.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/link/midi_link.h"
#include "core/link/midi_services.h"

namespace torvane {

// What the MIDI system says of a device's input and output.
struct PortIdentity {
  std::string in;
  std::string out;
  bool operator==(const PortIdentity&) const = default;
};

// How the device that a run upgrades was found.
enum class FoundBy {
  kProbeReply,  // it answered PROBE_2 with PROBE_2_REPLY: a loader
  kReplyNotes,  // it answered both probes of one output with reply notes
  kSurvey,      // handed over without saying how: either answer proves it
};

// What discovery hands to the transfer: the device's ports as numbered when
// it answered, what the system said of them then, and how it answered.
struct FoundDevice {
  MidiPortPair ports;
  FoundBy found_by = FoundBy::kProbeReply;
  // Unset: not known (ports given by number), and the numbers are taken as
  // they are; the answer on the opened pair is still required.
  std::optional<PortIdentity> identity;
  // It answered from its application first and came back as this loader.
  bool switched = false;
};

// The identities of `ports` as the system numbers its ports now.
PortIdentity IdentifyPorts(MidiServices& services, const MidiPortPair& ports);

// The numbers that carry `device`'s ports now: its own numbers while they
// still carry the same identities, else the one input and the one output
// that do. Nullopt when a port is gone, or when its identity is now carried
// by more than one port (the numbers moved and a name alone cannot tell
// which is the device's), or numbered `ports` or higher (past the link's
// slots).
std::optional<MidiPortPair> RefindPorts(MidiServices& services, const FoundDevice& device,
                                        std::uint32_t ports = MAX_MIDI_PORTS);

// The probe_answers bits by which the device on input `in` proves itself:
// PROBE_2_REPLY, or a reply note for a device taken by the note rule.
ProbeAnswers ProofBits(std::uint32_t in, FoundBy found_by);

// With `ports` open (the input listening, no answer armed), sends one
// PROBE_2 on the output and waits up to kProbeAnswerWindow for the device's
// answer on the input; true when it came. The output stays open.
bool PairAnswers(MidiLink& link, const MidiPortPair& ports, FoundBy found_by);

}  // namespace torvane
