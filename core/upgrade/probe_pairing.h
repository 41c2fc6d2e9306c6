// Pairing a probe's answer with the output that asked for it. An answer shows
// the input it came on, never the output whose probe it answers: a device
// that answers late, after the next output has been probed, looks exactly
// like that output's device, and so does one that repeats an answer. Both
// discovery passes (discovery.h, device_survey.h) pair such an answer here,
// by asking the outputs again one at a time, so that the transfer only ever
// sends to an output whose device has answered two probes sent to it alone,
// the second after its input had gone quiet.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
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

// How long an input must stay without an answer before an output that seemed
// to answer on it is asked once more: a whole answer window, so that every
// answer in time to a probe sent before is in by then. The longest it is
// waited for to go quiet; an output whose input does not is not taken.
inline constexpr Clock::Duration kProbeQuietPeriod = kProbeAnswerWindow;
inline constexpr Clock::Duration kProbeQuietLimit = std::chrono::seconds(1);

// Whether no probe went out within kEarlierProbesSettle before now.
bool EarlierProbesSettled(MidiLink& link);

// Waits up to `limit` until probe_answers holds a bit of `accept`; returns
// those bits, 0 when none came in time. Returns at once for a bit already set.
std::int32_t WaitForProbeAnswer(MidiLink& link, std::int32_t accept, Clock::Duration limit);

// Asks each of `outputs` in turn, alone (every input listening, no other
// output open), with one PROBE_2, and waits up to kProbeAnswerWindow for an
// answer among `accept` (probe_answers bits: PROBE_2_REPLY or reply-note bits),
// ending as soon as it comes. An answer there may still be a stray: an answer
// to an earlier probe that came later than the window, or one the device
// repeated. So the output is taken only when, after its answer's input has
// been quiet for kProbeQuietPeriod, a second PROBE_2 to it alone is answered
// on that input within kProbeAnswerWindow. A stray can take an output only
// by coming in both its windows, the second right after a quiet period as
// long as the window. When the second probe goes unanswered, or the input
// stays busy for kProbeQuietLimit, the next output is asked.
//
// Returns the first output taken, with the input its answers came on;
// nullopt when none was. With `first_is_open` the first of `outputs` is the
// output open now and is asked without being reopened; otherwise any open
// output is closed first. Leaves no output open. The bits of `accept` are
// cleared before each probe, so only an answer that comes after it counts;
// other bits are left for the caller.
std::optional<MidiPortPair> ConfirmProbePair(MidiLink& link,
                                             const std::vector<std::uint32_t>& outputs,
                                             std::int32_t accept, bool first_is_open);

// The input a probe_answers bit stands for (the lowest bit set in `bits`).
std::uint32_t AnswerInput(std::int32_t bits);

}  // namespace torvane
