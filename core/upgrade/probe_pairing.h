// Pairing a probe's answer with the output that asked for it. An answer shows
// the input it came on, never the output whose probe it answers: a device
// that answers late, after the next output has been probed, looks exactly
// like that output's device, and so does one that repeats an answer. Both
// discovery passes (discovery.h, device_survey.h) pair such an answer here,
// by asking the outputs again one at a time, so that the transfer only ever
// sends to an output whose device has answered probes sent to it alone more
// often than any other device could have answered by mistake.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/link/midi_link.h"

namespace torvane {

// The longest a loader may take to answer a probe and still be paired: how
// long each output is given to answer when asked again, and how long a pass
// waits for a late answer before it closes its inputs. (A JACK server at
// 1024 frames puts about 43 ms between a probe and its answer.)
inline constexpr Clock::Duration kProbeAnswerWindow = std::chrono::milliseconds(200);

// How long after the latest probe an answer to it is no longer looked for. A
// pass that starts sooner (one right after another that found nothing) may
// hear an earlier pass's answer in the window of its first output, so it
// takes no answer there by timing alone either.
inline constexpr Clock::Duration kEarlierProbesSettle = std::chrono::seconds(1);

// How long after a probe its answer may still come and be counted against a
// pairing: probes older than this are taken as answered, or never to be.
inline constexpr Clock::Duration kStrayHorizon = std::chrono::seconds(2);

// How long an input must stay without an answer before an output that seemed
// to answer on it is asked again, when answers to other outputs' probes may
// still come: a whole answer window. The longest it is waited for to go
// quiet; an output whose input does not is not taken.
inline constexpr Clock::Duration kProbeQuietPeriod = kProbeAnswerWindow;
inline constexpr Clock::Duration kProbeQuietLimit = std::chrono::seconds(1);

// Whether no probe went out within kEarlierProbesSettle before now.
bool EarlierProbesSettled(MidiLink& link);

// Waits up to `limit` until probe_answers holds a mark of `accept`; returns
// those marks, none when none came in time. Returns at once for a mark
// already set.
ProbeAnswers WaitForProbeAnswer(MidiLink& link, const ProbeAnswers& accept, Clock::Duration limit);

// How many answers may still come, on any input, to probes that did not go
// to `out` (its number and identity): every probe of the last
// kStrayHorizon to another output, but those to the outputs of `paired`,
// whose devices answer on inputs of their own.
std::uint32_t AnswersStillDue(MidiLink& link, std::uint32_t out, const std::string& out_identity,
                              const std::vector<std::uint32_t>& paired);

// Asks each of `outputs` in turn, alone (every input listening, no other
// output open), with one PROBE_2, and waits up to kProbeAnswerWindow for an
// answer among `accept` (probe_answers bits: PROBE_2_REPLY or reply-note
// bits). An answer there may still be a stray: an answer to a probe sent
// to another output, late or repeated. Every such stray needs a probe of
// its own, and no more of them can come than AnswersStillDue says. With
// none due the answer is the output's. Otherwise, once the input has been
// quiet for kProbeQuietPeriod (a device that repeats its answers keeps it
// busy), the output goes on being asked, one PROBE_2 at a time, until the
// input that answered has answered more often than that; an output asked
// alone whose answers outnumber every other probe still due is that input's
// device.
// When one of these probes goes unanswered within kProbeAnswerWindow, the
// next output is asked: a device slower than the window is never paired
// with another's output, nor with its own. A device that answers at once,
// with no probe of another output due, is paired by its first answer.
//
// Returns the first output taken, with the input its answers came on;
// nullopt when none was. With `first_is_open` the first of `outputs` is the
// output open now and is asked without being reopened; otherwise any open
// output is closed first. Leaves no output open. The bits of `accept` are
// cleared before each probe, so only an answer that comes after it counts;
// other bits are left for the caller.
struct ConfirmedPair {
  MidiPortPair ports;
  // What the system said of the output when it was opened to be asked: the
  // numbers may carry other ports by the time the pair is handed on.
  std::string out_identity;
};
std::optional<ConfirmedPair> ConfirmProbePair(MidiLink& link,
                                              const std::vector<std::uint32_t>& outputs,
                                              const ProbeAnswers& accept, bool first_is_open,
                                              const std::vector<std::uint32_t>& paired = {});

}  // namespace torvane
