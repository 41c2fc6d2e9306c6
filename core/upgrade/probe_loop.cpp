/*
 * Starts a discovery pass, probes the outputs one at a time and ties an answer to the output it
 * belongs to. Begin comes first, because Walk relies on its port counts and on the inputs it
 * opened to hear answers. Walk gives its handler control while the output is still open, and the
 * handler may call back into Confirm, which searches the outputs Walk has recorded so far. The
 * recorded outputs and the open flag are shared between them, so Walk updates both before any
 * handler runs.
 */
#include "core/upgrade/probe_loop.h"

#include <algorithm>
#include <chrono>

#include "core/upgrade/probe_pairing.h"
#include "core/upgrade/status_lines.h"
#include "core/wire/message_formats.h"

namespace torvane {

bool BeginDiscoveryPass(MidiLink& link, UpgradeReporter& reporter) {
  // A reference, not a copy: the counts read below are those CountPorts has just refreshed.
  const MidiLinkState& s = link.state();

  link.CloseMidiPorts();
  link.CountPorts();
  reporter.seen().inputs = s.numIn;
  reporter.seen().outputs = s.numOut;
  if (s.numIn == 0) {
    reporter.PostStatus(status::kNoDevices);
    return false;
  }
  // A count equal to the limit passes. Zero outputs pass too, and Walk then probes nothing.
  if (s.numIn > link.ports() || s.numOut > link.ports()) {
    reporter.PostStatus(status::FoundDevices(s.numIn, s.numOut));
    reporter.seen().too_many_ports = true;
    reporter.seen().port_limit = link.ports();
    reporter.PostStatus(status::kTooMany);
    return false;
  }

  // Answers heard from here on belong to this pass.
  link.ClearProbeAnswers(kAllProbeAnswers);
  // A failed input is reported but does not end the pass, so true does not mean that every input
  // listens.
  for (std::uint32_t in = 0; in < s.numIn; ++in) {
    const MidiResult opened = link.OpenMidiInput(in);
    if (opened != MMSYSERR_NOERROR) {
      reporter.PostOpenFailure({PortSide::kInput, in, link.services().midiInName(in), opened});
    }
  }
  return true;
}

bool ProbeLoop::Begin() {
  if (!BeginDiscoveryPass(link_, reporter_)) return false;
  // Appended in port order, so the index is the port number. That holds for one Begin per object,
  // as nothing empties the list.
  for (std::uint32_t in = 0; in < link_.state().numIn; ++in) {
    inputs_.push_back(link_.services().midiInIdentity(in));
  }
  // An answer in the first output's window is that output's only when no
  // earlier pass's answer can still come.
  settled_ = EarlierProbesSettled(link_);
  return true;
}

void ProbeLoop::Walk(ProbeHandler& handler) {
  const MidiLinkState& s = link_.state();
  for (std::uint32_t out = 0; out < s.numOut; ++out) {
    const MidiResult opened = link_.OpenMidiOutput(out);
    if (opened != MMSYSERR_NOERROR) {
      reporter_.PostOpenFailure(
          {PortSide::kOutput, out, link_.services().midiOutName(out), opened});
      continue;
    }
    latest_output_ = link_.services().midiOutIdentity(out);
    latest_open_ = true;
    link_.clock().Sleep(kOutputOpenPause);
    // Read before the insertion below, which would make it false for every output. Outputs that
    // failed to open don't count: if 0 fails, 1 can still own its window.
    const ProbedOutput output{out, probed_.empty() && settled_};
    probed_.insert(probed_.begin(), out);

    ProbeStep step = ProbeStep::kGoOn;
    if (SendProbe(BuildProbe(1)) == 0) step = handler.Probe1Sent(output);
    // Also reached when PROBE_1 could not be sent, as step is still kGoOn then.
    if (step == ProbeStep::kGoOn && SendProbe(BuildProbe(2)) == 0) {
      step = handler.Probe2Sent(output);
    }
    link_.CloseMidiOutput();
    latest_open_ = false;
    if (step == ProbeStep::kStop) return;
  }
}

int ProbeLoop::SendProbe(const Probe& probe) {
  if (pause_ == ProbePause::kFixed) return link_.SendProbe(probe.data());
  // Any answer from here on counts, stale marks of earlier answers do not.
  const std::atomic<std::int32_t>& answers = link_.state().probe_answer_count;
  // Read before sending, so an answer that arrives before the wait starts has already changed the
  // count and ends the wait at once.
  const std::int32_t before = answers.load(std::memory_order_seq_cst);
  if (link_.SendSysEx(probe.data(), kProbeLength) != 0) return -1;
  link_.NoteProbeSent();
  link_.clock().WaitWhileEquals(answers, before, std::chrono::milliseconds(1), kProbePause);
  return 0;
}

std::optional<FoundDevice> ProbeLoop::Confirm(const ProbeAnswers& accept, bool latest_open,
                                              const std::vector<MidiPortPair>& paired) {
  // An output already paired has its device on another input.
  std::vector<std::uint32_t> candidates;
  std::vector<std::uint32_t> paired_outs;
  for (const MidiPortPair& p : paired) paired_outs.push_back(p.out);
  for (std::uint32_t out : probed_) {
    const bool taken = std::find(paired_outs.begin(), paired_outs.end(), out) != paired_outs.end();
    if (!taken) candidates.push_back(out);
  }
  // With probed_ {2, 1, 0} and output 2 paired, the candidates are {1, 0}: 1 is not the latest, so
  // it must be opened afresh.
  const bool open = latest_open && !candidates.empty() && candidates.front() == Latest();
  latest_open_ = false;  // the confirmation leaves no output open
  const std::optional<ConfirmedPair> pair =
      ConfirmProbePair(link_, candidates, accept, open, paired_outs);
  if (!pair) return std::nullopt;
  const FoundBy found_by = (accept & kProbeNoteBits) ? FoundBy::kReplyNotes : FoundBy::kProbeReply;
  PortIdentity identity = Identify(pair->ports);
  // The output open before the confirmation is known as the walk opened it.
  const bool walk_opened = open && pair->ports.out == candidates.front();
  identity.out = walk_opened ? latest_output_ : pair->out_identity;
  return FoundDevice{pair->ports, found_by, identity};
}

PortIdentity ProbeLoop::Identify(const MidiPortPair& ports) const {
  PortIdentity identity = IdentifyPorts(link_.services(), ports);
  if (ports.in < inputs_.size()) identity.in = inputs_[ports.in];
  // The flag is tested first because Latest() needs a non-empty probed_.
  if (latest_open_ && ports.out == Latest()) identity.out = latest_output_;
  return identity;
}

}  // namespace torvane
