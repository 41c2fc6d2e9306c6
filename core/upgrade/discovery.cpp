#include "core/upgrade/discovery.h"

#include <chrono>
#include <optional>
#include <vector>

#include "core/upgrade/probe_loop.h"
#include "core/upgrade/probe_pairing.h"
#include "core/wire/message_formats.h"

namespace torvane {

using namespace std::chrono_literals;

namespace {

// The port fields are read whole; the callback may store them at any moment.
std::uint32_t Load(const std::atomic<std::uint32_t>& field) {
  return field.load(std::memory_order_seq_cst);
}

// Pairs an answer (bits `accept` of probe_answers) by asking the outputs
// probed so far again (ProbeLoop::Confirm) and takes the device when one
// answers: loaderIn and loaderOut are its pair, and probeFlags say it was
// taken, and by the note rule when it was. Otherwise drops the answer
// (loaderIn 0). Leaves no output open.
bool TakeConfirmed(MidiLink& link, ProbeLoop& loop, const ProbeAnswers& accept,
                   std::optional<PortIdentity>& identity, bool latest_is_open = true) {
  const std::optional<FoundDevice> found = loop.Confirm(accept, latest_is_open);
  if (!found) {
    link.RecordLoaderIn(0);
    return false;
  }
  identity = found->identity;
  link.RecordLoaderIn(found->ports.in + 1);
  link.RecordLoaderOut(found->ports.out + 1);
  link.AddProbeFlags(found->found_by == FoundBy::kReplyNotes
                         ? kProbeFlagDeviceTaken | kProbeFlagNoteRule
                         : kProbeFlagDeviceTaken);
  return true;
}

// The one-device pass's reading of what came back after each probe: the
// first application that answers starts its switch and ends the pass; the
// first loader paired is taken.
class OneDeviceProbes final : public ProbeHandler {
 public:
  OneDeviceProbes(MidiLink& link, ProbeLoop& loop) : link_(link), loop_(loop) {}

  bool switch_started() const { return switch_started_; }
  // What the system said of the taken device's ports when it was taken.
  std::optional<PortIdentity>& identity() { return identity_; }

  ProbeStep Probe1Sent(const ProbedOutput& /*output*/) override {
    const MidiLinkState& s = link_.state();
    const std::uint32_t flags = s.probeFlags;
    if (Load(s.probe1In) != 0 && (flags & kProbeFlagSwitchStarted) == 0) {
      // The device runs its application and now restarts into its loader;
      // give it a second, then look again in the next pass.
      link_.SetProbeFlags(flags | kProbeFlagSwitchStarted);
      link_.CloseMidiOutput();
      link_.clock().Sleep(kSwitchPause);
      switch_started_ = true;
      return ProbeStep::kStop;
    }
    // Kept until a note pairing fails: a note left after an output's PROBE_2
    // is compared with the next output's. In every pass, a switch started or
    // not: a device switched from its application may answer as its loader
    // with notes too.
    const std::uint32_t note = Load(s.noteIn);
    if (note != 0 && (flags & kProbeFlagDeviceTaken) == 0) {
      probe1_note_in_ = note;
      link_.ClearNoteIn();
    }
    return ProbeStep::kGoOn;
  }

  ProbeStep Probe2Sent(const ProbedOutput& output) override {
    const MidiLinkState& s = link_.state();
    const std::uint32_t flags = s.probeFlags;
    if (Load(s.loaderIn) != 0 && (flags & kProbeFlagDeviceTaken) == 0) {
      if (output.own_window) {
        link_.RecordLoaderOut(output.out + 1);
        link_.SetProbeFlags(flags | kProbeFlagDeviceTaken);
        identity_ = loop_.Identify({Load(s.loaderIn) - 1, output.out});
        return ProbeStep::kStop;
      }
      if (TakeConfirmed(link_, loop_, kProbe2ReplyBits, identity_)) return ProbeStep::kStop;
      return ProbeStep::kNextOutput;  // no output answered again: the answer is dropped
    }
    // A loader that answers both probes of this output with reply notes on
    // the same input is taken as well.
    const std::uint32_t note = Load(s.noteIn);
    if (note != 0 && (flags & kProbeFlagDeviceTaken) == 0 && note == probe1_note_in_) {
      if (output.own_window) {
        link_.RecordLoaderIn(note);
        link_.RecordLoaderOut(output.out + 1);
        link_.SetProbeFlags(flags | kProbeFlagDeviceTaken | kProbeFlagNoteRule);
        identity_ = loop_.Identify({note - 1, output.out});
        return ProbeStep::kStop;
      }
      // Confirmed by a note on the same input, in answer to PROBE_2.
      if (TakeConfirmed(link_, loop_, ProbeNoteBit(note - 1), identity_)) {
        return ProbeStep::kStop;
      }
      probe1_note_in_ = 0;
      link_.ClearNoteIn();
      return ProbeStep::kNextOutput;
    }
    return ProbeStep::kGoOn;
  }

 private:
  MidiLink& link_;
  ProbeLoop& loop_;
  std::uint32_t probe1_note_in_ = 0;
  bool switch_started_ = false;
  std::optional<PortIdentity> identity_;
};

int PassResult(const MidiLinkState& s, const std::optional<PortIdentity>& identity,
               std::optional<FoundDevice>* taken) {
  if (Load(s.loaderIn) != 0) {
    if (taken != nullptr) {
      const FoundBy found_by =
          (s.probeFlags & kProbeFlagNoteRule) != 0 ? FoundBy::kReplyNotes : FoundBy::kProbeReply;
      *taken = FoundDevice{{Load(s.loaderIn) - 1, s.loaderOut - 1}, found_by, identity};
    }
    return kFindDeviceTaken;
  }
  if (Load(s.probe1In) != 0) return kFindSwitching;
  return kFindNothing;
}

}  // namespace

// How a pass pairs an answer with an output. An answer shows the input it
// came on, never the output whose probe it answers. Only on the first output
// the pass probes is an answer seen in the 10 ms after that output's probes
// taken as that output's (the pass has probed nothing else, so nothing else
// can have caused it), with no message or pause beyond the plain pass; and
// only when no probe went out in the second before the pass (a pass right
// after one that found nothing could hear that one's late answer there). Every
// other answer is confirmed before a device is taken (ConfirmProbePair): one
// seen at a later output, one that came during the switch pause, and one that
// came in the wait of up to kProbeAnswerWindow that a pass which took nothing
// makes before it closes its inputs, reply notes included. The outputs
// probed so far are asked again, alone, nearest first. An answer there is
// enough only when no other output's probe can still be answered; otherwise
// a device that answers later than the window, or repeats an answer, can put
// an answer to another output's probe into this output's window. So the
// output is then asked again, alone, after its answer's input has been quiet
// for a whole window, until that input has answered it more often than the
// other outputs' probes still due could make it; otherwise the next output
// is asked. An answer that no output confirms is dropped.
//
// What a pairing guarantees: a pass that returns kFindDeviceTaken has set
// loaderOut to an output whose device answered a probe on it, either as the
// only output probed so far or asked again alone, and loaderIn to the input
// those answers came on, and recorded what the system says of both ports.
// A device that answers within kProbeAnswerWindow is found and paired
// wherever it sits, in every pass, by its reply or by reply notes; one
// slower than that may go unfound, but is never paired with another
// device's output (as long as every device answers a probe once, within
// kStrayHorizon). The transfer then has the pair answer once more before
// anything else goes out (port_identity.h).
int RunDiscoveryPass(MidiLink& link, UpgradeReporter& reporter, std::optional<FoundDevice>* taken) {
  const MidiLinkState& s = link.state();
  ProbeLoop loop(link, reporter);
  if (!loop.Begin()) return kFindCannotWork;
  OneDeviceProbes probes(link, loop);
  loop.Walk(probes);

  if ((s.probeFlags & kProbeFlagDeviceTaken) == 0 && !loop.NothingProbed()) {
    // Bits of answers dealt with above are cleared; one that comes while
    // they are has stored loaderIn first.
    link.ClearProbeAnswers(kProbe2ReplyBits);
    if (!probes.switch_started() && Load(s.loaderIn) == 0) {
      // The last probes' answers may still be on their way, notes included.
      ProbeAnswers late = kProbe2ReplyBits | kProbeNoteBits;
      if ((s.probeFlags & kProbeFlagSwitchStarted) == 0) late |= kProbe1ReplyBits;
      WaitForProbeAnswer(link, late, kProbeAnswerWindow);
      if (Load(s.loaderIn) == 0 && Load(s.probe1In) != 0 &&
          (s.probeFlags & kProbeFlagSwitchStarted) == 0) {
        link.AddProbeFlags(kProbeFlagSwitchStarted);
        link.clock().Sleep(kSwitchPause);
      }
    }
    const ProbeAnswers notes = link.ProbeAnswersNow() & kProbeNoteBits;
    if (Load(s.loaderIn) != 0) {
      TakeConfirmed(link, loop, kProbe2ReplyBits, probes.identity(), false);
    } else if (notes) {
      // A loader that answers with notes, later than the walk looked.
      TakeConfirmed(link, loop, ProbeNoteBit(notes.FirstInput()), probes.identity(), false);
    }
  }
  if ((s.probeFlags & kProbeFlagDeviceTaken) == 0) {
    // Whatever answered without being paired is not handed to the transfer.
    link.RecordLoaderIn(0);
  }

  link.CloseMidiPorts();
  return PassResult(s, probes.identity(), taken);
}

}  // namespace torvane
