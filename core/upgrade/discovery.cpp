#include "core/upgrade/discovery.h"

#include <chrono>
#include <optional>
#include <vector>

#include "core/upgrade/probe_pairing.h"
#include "core/upgrade/status_lines.h"
#include "core/wire/message_formats.h"

namespace torvane {

using namespace std::chrono_literals;

namespace {

// The port fields are read whole; the callback may store them at any moment.
std::uint32_t Load(const std::atomic<std::uint32_t>& field) {
  return field.load(std::memory_order_seq_cst);
}

// Pairs an answer (bits `accept` of probe_answers) by asking the outputs
// probed so far again (ConfirmProbePair) and takes the device when one
// answers: loaderIn and loaderOut are its pair, `taken` goes into probeFlags.
// Otherwise drops the answer (loaderIn 0). Leaves no output open.
bool TakeConfirmed(MidiLink& link, const std::vector<std::uint32_t>& probed, std::int32_t accept,
                   std::uint32_t taken, bool latest_is_open = true) {
  const std::optional<MidiPortPair> pair = ConfirmProbePair(link, probed, accept, latest_is_open);
  if (!pair) {
    link.RecordLoaderIn(0);
    return false;
  }
  link.RecordLoaderIn(pair->in + 1);
  link.RecordLoaderOut(pair->out + 1);
  link.AddProbeFlags(taken);
  return true;
}

int PassResult(const MidiLinkState& s, std::optional<FoundDevice>* taken) {
  if (Load(s.loaderIn) != 0) {
    if (taken != nullptr) {
      const FoundBy found_by =
          (s.probeFlags & PROBE_FLAG_NOTE_RULE) != 0 ? FoundBy::kReplyNotes : FoundBy::kProbeReply;
      *taken = FoundDevice{{Load(s.loaderIn) - 1, s.loaderOut - 1}, found_by};
    }
    return FIND_DEVICE_TAKEN;
  }
  if (Load(s.probe1In) != 0) return FIND_SWITCHING;
  return FIND_NOTHING;
}

}  // namespace

bool BeginDiscoveryPass(MidiLink& link, UpgradeReporter& reporter) {
  const MidiLinkState& s = link.state();

  link.CloseMidiPorts();
  link.CountPorts();
  if (s.numIn == 0) {
    reporter.PostStatus(status::kNoDevices);
    return false;
  }
  if (s.numIn > MAX_MIDI_PORTS || s.numOut > MAX_MIDI_PORTS) {
    reporter.PostStatus(status::FoundDevices(s.numIn, s.numOut));
    reporter.PostStatus(status::kTooMany);
    return false;
  }

  // Answers heard from here on belong to this pass.
  link.ClearProbeAnswers(~0);
  for (std::uint32_t in = 0; in < s.numIn; ++in) {
    if (link.OpenMidiInput(in) != MMSYSERR_NOERROR) reporter.PostStatus(status::OpenInError(in));
  }
  return true;
}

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
// makes before it closes its inputs. The outputs probed so far are asked
// again, alone, nearest first. An answer there is not enough: a device that
// answers later than the window, or repeats an answer, can put an answer to
// an earlier probe into another output's window. So an output that answers
// is asked once more, alone, after its answer's input has been quiet for a
// whole window, and taken with that input only when it answers there again;
// otherwise the next output is asked. An answer that no output confirms is
// dropped.
//
// What a pairing guarantees: a pass that returns FIND_DEVICE_TAKEN has set
// loaderOut to an output whose device answered a probe on it, either as the
// only output probed so far or asked again alone, twice, and loaderIn to the
// input those answers came on. The start message never goes to an output
// that did not answer. A device that answers within kProbeAnswerWindow is
// found and paired wherever it sits; one slower than that may go unfound. A
// stray answer can take an output only by coming in its window twice, the
// second time right after a quiet period as long as the window.
int RunDiscoveryPass(MidiLink& link, UpgradeReporter& reporter, std::optional<FoundDevice>* taken) {
  const MidiLinkState& s = link.state();
  if (!BeginDiscoveryPass(link, reporter)) return FIND_CANNOT_WORK;

  // An answer in the first output's window is that output's only when no
  // earlier pass's answer can still come.
  const bool settled = EarlierProbesSettled(link);
  std::vector<std::uint32_t> probed;  // outputs probed in this pass, latest first
  std::uint32_t probe1NoteIn = 0;
  bool switch_started = false;
  Probe probe = PROBE_1;
  for (std::uint32_t out = 0; out < s.numOut; ++out) {
    if (link.OpenMidiOutput(out) != MMSYSERR_NOERROR) {
      reporter.PostStatus(status::OpenOutError(out));
      continue;
    }
    link.clock().Sleep(10ms);
    const bool first = probed.empty() && settled;
    probed.insert(probed.begin(), out);

    probe[4] = 0x01;
    if (link.SendProbe(probe.data()) == 0) {
      const std::uint32_t flags = s.probeFlags;
      if (Load(s.probe1In) != 0 && (flags & PROBE_FLAG_SWITCH_STARTED) == 0) {
        // The device runs its application and now restarts into its loader;
        // give it a second, then look again in the next pass.
        link.SetProbeFlags(flags | PROBE_FLAG_SWITCH_STARTED);
        link.CloseMidiOutput();
        link.clock().Sleep(1000ms);
        switch_started = true;
        break;
      }
      const std::uint32_t note = Load(s.noteIn);
      if (note != 0 && flags == 0) {
        probe1NoteIn = note;
        link.ClearNoteIn();
      }
    }

    probe[4] = 0x02;
    if (link.SendProbe(probe.data()) == 0) {
      const std::uint32_t flags = s.probeFlags;
      if (Load(s.loaderIn) != 0 && (flags & PROBE_FLAG_DEVICE_TAKEN) == 0) {
        if (first) {
          link.RecordLoaderOut(out + 1);
          link.SetProbeFlags(flags | PROBE_FLAG_DEVICE_TAKEN);
          link.CloseMidiOutput();
          break;
        }
        if (TakeConfirmed(link, probed, PROBE2_REPLY_BITS, PROBE_FLAG_DEVICE_TAKEN)) break;
        continue;  // no output answered again: the answer is dropped, the output closed
      }
      // A loader that answers both probes of this output with reply notes
      // on the same input is taken as well.
      const std::uint32_t note = Load(s.noteIn);
      if (note != 0 && flags == 0 && note == probe1NoteIn) {
        if (first) {
          link.RecordLoaderIn(note);
          link.RecordLoaderOut(out + 1);
          link.SetProbeFlags(PROBE_FLAG_DEVICE_TAKEN | PROBE_FLAG_NOTE_RULE);
          link.CloseMidiOutput();
          break;
        }
        // Confirmed by a note on the same input, in answer to PROBE_2.
        if (TakeConfirmed(link, probed, ProbeNoteBit(note - 1),
                          PROBE_FLAG_DEVICE_TAKEN | PROBE_FLAG_NOTE_RULE)) {
          break;
        }
        probe1NoteIn = 0;
        link.ClearNoteIn();
        continue;
      }
    }
    link.CloseMidiOutput();
  }

  if ((s.probeFlags & PROBE_FLAG_DEVICE_TAKEN) == 0 && !probed.empty()) {
    // Bits of answers dealt with above are cleared; one that comes while
    // they are has stored loaderIn first.
    link.ClearProbeAnswers(PROBE2_REPLY_BITS);
    if (!switch_started && Load(s.loaderIn) == 0) {
      // The last probes' answers may still be on their way.
      std::int32_t late = PROBE2_REPLY_BITS;
      if ((s.probeFlags & PROBE_FLAG_SWITCH_STARTED) == 0) late |= PROBE1_REPLY_BITS;
      WaitForProbeAnswer(link, late, kProbeAnswerWindow);
      if (Load(s.loaderIn) == 0 && Load(s.probe1In) != 0 &&
          (s.probeFlags & PROBE_FLAG_SWITCH_STARTED) == 0) {
        link.AddProbeFlags(PROBE_FLAG_SWITCH_STARTED);
        link.clock().Sleep(1000ms);
      }
    }
    if (Load(s.loaderIn) != 0) {
      TakeConfirmed(link, probed, PROBE2_REPLY_BITS, PROBE_FLAG_DEVICE_TAKEN, false);
    }
  }
  if ((s.probeFlags & PROBE_FLAG_DEVICE_TAKEN) == 0) {
    // Whatever answered without being paired is not handed to the transfer.
    link.RecordLoaderIn(0);
  }

  link.CloseMidiPorts();
  return PassResult(s, taken);
}

}  // namespace torvane
