#include "core/upgrade/probe_pairing.h"

#include <algorithm>
#include <string>
#include <chrono>

#include "core/upgrade/probe_loop.h"
#include "core/wire/message_formats.h"

namespace torvane {

using namespace std::chrono_literals;

ProbeAnswers WaitForProbeAnswer(MidiLink& link, const ProbeAnswers& accept, Clock::Duration limit) {
  const MidiLinkState& s = link.state();
  Clock& clock = link.clock();
  const Clock::Duration deadline = clock.Now() + limit;
  for (;;) {
    // The count before the marks: an answer marked after this look moves it.
    const std::int32_t count = s.probe_answer_count.load(std::memory_order_seq_cst);
    const ProbeAnswers seen = link.ProbeAnswersNow() & accept;
    if (seen) return seen;
    const Clock::Duration now = clock.Now();
    if (now >= deadline) return {};
    // Woken by the callback as soon as any answer comes; looked at every
    // 2 ms even without a wake-up.
    clock.WaitWhileEquals(s.probe_answer_count, count, 2ms, deadline - now);
  }
}

std::uint32_t AnswersStillDue(MidiLink& link, std::uint32_t out, const std::string& out_identity,
                              const std::vector<std::uint32_t>& paired) {
  const MidiLinkState& s = link.state();
  const Clock::Duration now = link.clock().Now();
  std::uint32_t due = 0;
  for (const SentProbe& probe : s.sent_probes) {
    if (now - probe.at > kStrayHorizon) continue;
    if (probe.out == out && probe.out_identity == out_identity) continue;
    if (std::find(paired.begin(), paired.end(), probe.out) != paired.end()) continue;
    ++due;
  }
  return due;
}

namespace {

std::uint32_t LoaderAnswers(const MidiLink& link, std::uint32_t in) {
  return link.state().loader_answers[in].load(std::memory_order_seq_cst);
}

// Sends one PROBE_2 on the open output and waits up to kProbeAnswerWindow
// for an answer among `accept` that comes after it; returns those bits.
ProbeAnswers AskOnce(MidiLink& link, const ProbeAnswers& accept) {
  link.ClearProbeAnswers(accept);
  const Probe probe = PROBE_2;
  if (link.SendSysEx(probe.data(), kProbeLength) != 0) return {};
  link.NoteProbeSent();
  return WaitForProbeAnswer(link, accept, kProbeAnswerWindow);
}

// Waits until `bit` of probe_answers has not come for kProbeQuietPeriod,
// clearing it each time it comes; false when that has not happened within
// kProbeQuietLimit.
bool WaitForQuietInput(MidiLink& link, const ProbeAnswers& bit) {
  Clock& clock = link.clock();
  const Clock::Duration limit = clock.Now() + kProbeQuietLimit;
  for (;;) {
    link.ClearProbeAnswers(bit);
    if (clock.Now() + kProbeQuietPeriod > limit) return false;
    if (!WaitForProbeAnswer(link, bit, kProbeAnswerWindow)) return true;
  }
}

// With `due` answers to other outputs' probes still possible: waits for the
// input that answered the open output to go quiet (a device that answers
// one probe many times over would otherwise outrun the count), then asks
// the output alone until that input has answered more often than `due`;
// false when the input stays busy or a probe goes unanswered there.
bool AnswersEveryProbe(MidiLink& link, const ProbeAnswers& bit, std::uint32_t in,
                       std::uint32_t due) {
  if (due == 0) return true;
  if (!WaitForQuietInput(link, bit)) return false;
  const std::uint32_t counted = LoaderAnswers(link, in);
  while (LoaderAnswers(link, in) - counted <= due) {
    if (!AskOnce(link, bit)) return false;
  }
  link.ClearProbeAnswers(bit);  // dealt with
  return true;
}

}  // namespace

std::optional<ConfirmedPair> ConfirmProbePair(MidiLink& link,
                                              const std::vector<std::uint32_t>& outputs,
                                              const ProbeAnswers& accept, bool first_is_open,
                                              const std::vector<std::uint32_t>& paired) {
  if (!first_is_open) link.CloseMidiOutput();
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    const std::uint32_t out = outputs[i];
    std::string identity = link.services().midiOutIdentity(out);
    if (i > 0 || !first_is_open) {
      link.CloseMidiOutput();
      // Quietly skipped: it opened a moment ago in the pass, and a line
      // about it would only puzzle.
      if (link.OpenMidiOutput(out) != MMSYSERR_NOERROR) continue;
      identity = link.services().midiOutIdentity(out);
      link.clock().Sleep(kOutputOpenPause);
    }
    const std::uint32_t due = AnswersStillDue(link, out, identity, paired);
    const ProbeAnswers came = AskOnce(link, accept);
    if (!came) continue;
    // Further answers must come on the same input: the first mark's.
    const std::uint32_t in = came.FirstInput();
    link.ClearProbeAnswers(came);
    if (AnswersEveryProbe(link, came.First(), in, due)) {
      link.CloseMidiOutput();
      return ConfirmedPair{{in, out}, identity};
    }
  }
  link.CloseMidiOutput();
  return std::nullopt;
}

bool EarlierProbesSettled(MidiLink& link) {
  const MidiLinkState& s = link.state();
  return !s.probe_sent || link.clock().Now() - s.last_probe_sent >= kEarlierProbesSettle;
}

}  // namespace torvane
