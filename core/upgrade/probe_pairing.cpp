#include "core/upgrade/probe_pairing.h"

#include <bit>
#include <chrono>

#include "core/wire/message_formats.h"

namespace torvane {

using namespace std::chrono_literals;

std::int32_t WaitForProbeAnswer(MidiLink& link, std::int32_t accept, Clock::Duration limit) {
  const MidiLinkState& s = link.state();
  Clock& clock = link.clock();
  const Clock::Duration deadline = clock.Now() + limit;
  for (;;) {
    const std::int32_t seen = s.probe_answers.load(std::memory_order_seq_cst);
    if ((seen & accept) != 0) return seen & accept;
    const Clock::Duration now = clock.Now();
    if (now >= deadline) return 0;
    // Woken by the callback as soon as any bit comes; looked at every 2 ms
    // even without a wake-up.
    clock.WaitWhileEquals(s.probe_answers, seen, 2ms, deadline - now);
  }
}

namespace {

// Waits until `bit` of probe_answers has not come for kProbeQuietPeriod,
// clearing it each time it comes; false when that has not happened within
// kProbeQuietLimit.
bool WaitForQuietInput(MidiLink& link, std::int32_t bit) {
  Clock& clock = link.clock();
  const Clock::Duration limit = clock.Now() + kProbeQuietLimit;
  for (;;) {
    link.ClearProbeAnswers(bit);
    if (clock.Now() + kProbeQuietPeriod > limit) return false;
    if (WaitForProbeAnswer(link, bit, kProbeQuietPeriod) == 0) return true;
  }
}

// Asks the open output once more, after its input has gone quiet, and
// whether it answered on that input (`bit`) in time.
bool AnswersAgain(MidiLink& link, std::int32_t bit) {
  if (!WaitForQuietInput(link, bit)) return false;
  const Probe probe = PROBE_2;
  if (link.SendSysEx(probe.data(), kProbeLength) != 0) return false;
  link.NoteProbeSent();
  if (WaitForProbeAnswer(link, bit, kProbeAnswerWindow) == 0) return false;
  link.ClearProbeAnswers(bit);  // dealt with
  return true;
}

}  // namespace

std::optional<MidiPortPair> ConfirmProbePair(MidiLink& link,
                                             const std::vector<std::uint32_t>& outputs,
                                             std::int32_t accept, bool first_is_open) {
  if (!first_is_open) link.CloseMidiOutput();
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    const std::uint32_t out = outputs[i];
    if (i > 0 || !first_is_open) {
      link.CloseMidiOutput();
      // Quietly skipped: it opened a moment ago in the pass, and a line
      // about it would only puzzle.
      if (link.OpenMidiOutput(out) != MMSYSERR_NOERROR) continue;
      link.clock().Sleep(10ms);  // as the pass pauses after opening an output
    }
    link.ClearProbeAnswers(accept);
    const Probe probe = PROBE_2;
    if (link.SendSysEx(probe.data(), kProbeLength) != 0) continue;
    link.NoteProbeSent();
    const std::int32_t came = WaitForProbeAnswer(link, accept, kProbeAnswerWindow);
    if (came == 0) continue;
    const std::uint32_t in = AnswerInput(came);
    link.ClearProbeAnswers(came);  // dealt with
    // The second answer must come on the same input: the lowest bit, as
    // AnswerInput reads it.
    if (AnswersAgain(link, came & -came)) {
      link.CloseMidiOutput();
      return MidiPortPair{in, out};
    }
  }
  link.CloseMidiOutput();
  return std::nullopt;
}

bool EarlierProbesSettled(MidiLink& link) {
  const MidiLinkState& s = link.state();
  return !s.probe_sent || link.clock().Now() - s.last_probe_sent >= kEarlierProbesSettle;
}

std::uint32_t AnswerInput(std::int32_t bits) {
  return static_cast<std::uint32_t>(std::countr_zero(static_cast<std::uint32_t>(bits))) % 10;
}

}  // namespace torvane
