#include "core/upgrade/device_survey.h"

#include <algorithm>
#include <chrono>

#include "core/upgrade/discovery.h"
#include "core/upgrade/probe_loop.h"
#include "core/wire/message_formats.h"

namespace torvane {

using namespace std::chrono_literals;

namespace {

bool HasInput(const std::vector<MidiPortPair>& pairs, std::uint32_t in) {
  return std::any_of(pairs.begin(), pairs.end(), [&](const MidiPortPair& p) { return p.in == in; });
}

// One survey pass's reading of what came back after each probe, and its
// pairing: what has answered so far, paired against the outputs the loop
// probed (latest first).
class SurveyPairing final : public ProbeHandler {
 public:
  SurveyPairing(MidiLink& link, ProbeLoop& loop, SurveyPass& pass,
                const std::vector<MidiPortPair>& switched)
      : link_(link), loop_(loop), pass_(pass), switched_(switched) {}

  ProbeStep Probe1Sent(const ProbedOutput& output) override {
    const std::int32_t applications =
        link_.ClearProbeAnswers(kProbe1ReplyBits) & kProbe1ReplyBits;
    if (applications != 0) {
      // An application: it restarts into its loader now; its loader is
      // looked for in the next pass.
      Applications(applications, output.out);
      return ProbeStep::kNextOutput;
    }
    note_after_probe1_ = {output.out, link_.TakeNoteIn()};
    return ProbeStep::kGoOn;
  }

  ProbeStep Probe2Sent(const ProbedOutput& output) override {
    const MidiLinkState& s = link_.state();
    const std::uint32_t note = s.noteIn.load(std::memory_order_seq_cst);
    std::int32_t loaders = s.probe_answers.load(std::memory_order_seq_cst) & kProbe2ReplyBits;
    // Only a note taken after this output's own PROBE_1 counts.
    const std::uint32_t note_after_probe1 =
        note_after_probe1_.out == output.out ? note_after_probe1_.note : 0;
    if (note != 0 && note == note_after_probe1) {
      // A loader that answers both probes of this output with reply notes
      // on the same input, as the one-device pass takes it.
      loaders |= ProbeNoteBit(note - 1);
      link_.ClearNoteIn();
    }
    if (loaders != 0) Loaders(loaders, output.own_window, true);
    return ProbeStep::kGoOn;
  }

  // Application answers (PROBE_1_REPLY bits), heard after probing `out`: a
  // device on an input not switched before starts its switch now. Only the
  // input matters for that; the output is where it was heard.
  void Applications(std::int32_t bits, std::uint32_t out) {
    for (std::uint32_t in = 0; in < MAX_MIDI_PORTS; ++in) {
      if ((bits & Probe1ReplyBit(in)) == 0) continue;
      if (HasInput(switched_, in) || HasInput(pass_.switching, in)) continue;
      if (pass_.switching.empty()) pass_.loaders_before_switch = pass_.loaders.size();
      pass_.switching.push_back({in, out});
    }
  }

  // Loader answers (probe_answers bits of one kind per input: PROBE_2_REPLY,
  // or a reply note for the note rule) on inputs not paired yet. With
  // `own_window` they came in the window of the pass's first output, which
  // takes them as its own; any other is confirmed by its input. With
  // `latest_open` the latest output probed is still open.
  void Loaders(std::int32_t bits, bool own_window, bool latest_open) {
    for (std::uint32_t in = 0; in < MAX_MIDI_PORTS; ++in) {
      const std::int32_t bit = bits & (Probe2ReplyBit(in) | ProbeNoteBit(in));
      if (bit == 0 || HasInput(pass_.loaders, in)) continue;
      link_.ClearProbeAnswers(bit);
      if (own_window) {
        pass_.loaders.push_back({in, loop_.Latest()});
        continue;
      }
      // Outputs already paired in this pass are not asked.
      if (auto found = loop_.Confirm(bit, latest_open, pass_.loaders)) {
        pass_.loaders.push_back(found->ports);
      }
      latest_open = false;  // the confirmation closed it
    }
  }

  // Loader answers on inputs not paired yet.
  std::int32_t Unpaired() const {
    std::int32_t bits = 0;
    for (std::uint32_t in = 0; in < MAX_MIDI_PORTS; ++in) {
      if (!HasInput(pass_.loaders, in)) bits |= Probe2ReplyBit(in);
    }
    return bits;
  }

 private:
  // The reply note taken after PROBE_1, and the output it was taken at.
  struct NoteAfterProbe1 {
    std::uint32_t out = 0;
    std::uint32_t note = 0;
  };

  MidiLink& link_;
  ProbeLoop& loop_;
  SurveyPass& pass_;
  const std::vector<MidiPortPair>& switched_;
  NoteAfterProbe1 note_after_probe1_;
};

}  // namespace

SurveyPass RunSurveyPass(MidiLink& link, UpgradeReporter& reporter,
                         const std::vector<MidiPortPair>& switched) {
  const MidiLinkState& s = link.state();
  SurveyPass pass;
  ProbeLoop loop(link, reporter);
  if (!loop.Begin()) {
    pass.result = kFindCannotWork;
    return pass;
  }
  SurveyPairing pairing(link, loop, pass, switched);
  loop.Walk(pairing);

  if (pass.switching.empty() && !loop.NothingProbed()) {
    // Answers to the last probes may still be on their way. Each is dealt
    // with (its bit cleared) before the next look; past the deadline only
    // answers already in are, and a few rounds at most.
    const Clock::Duration deadline = link.clock().Now() + kProbeAnswerWindow;
    for (std::uint32_t round = 0; round < 2 * MAX_MIDI_PORTS; ++round) {
      const Clock::Duration now = link.clock().Now();
      const std::int32_t late =
          WaitForProbeAnswer(link, pairing.Unpaired() | kProbe1ReplyBits,
                             now < deadline ? deadline - now : Clock::Duration{0});
      if (late == 0) break;
      link.ClearProbeAnswers(late & kProbe1ReplyBits);
      pairing.Applications(late & kProbe1ReplyBits, loop.Latest());
      pairing.Loaders(late & kProbe2ReplyBits, false, false);
    }
  }
  if (pass.switching.empty()) {
    pass.loaders_before_switch = pass.loaders.size();
  } else {
    link.clock().Sleep(1000ms);
    // A loader's answer may have come during the pause.
    const std::int32_t late = s.probe_answers.load(std::memory_order_seq_cst) & pairing.Unpaired();
    if (late != 0) pairing.Loaders(late, false, false);
  }
  link.CloseMidiPorts();
  // Confirmed answers can come out of order; the devices are listed by input.
  std::sort(pass.loaders.begin(), pass.loaders.end());
  if (!pass.loaders.empty()) {
    pass.result = kFindDeviceTaken;
  } else if (!pass.switching.empty()) {
    pass.result = kFindSwitching;
  } else {
    pass.result = kFindNothing;
  }
  return pass;
}

SurveyResult FindAllMidiDevices(MidiLink& link, UpgradeReporter& reporter) {
  SurveyResult result;
  std::vector<MidiPortPair> switched;
  std::size_t at_first = 0;  // loaders found before any switch
  for (int attempt = 0; attempt < MAX_FIND_ATTEMPTS; ++attempt) {
    const SurveyPass pass = RunSurveyPass(link, reporter, switched);
    if (pass.result == kFindCannotWork) {
      result.can_work = false;
      result.devices.clear();
      return result;
    }
    if (attempt == 0) at_first = pass.loaders_before_switch;
    switched.insert(switched.end(), pass.switching.begin(), pass.switching.end());
    result.devices = pass.loaders;
    const std::size_t expected = at_first + switched.size();
    result.missing = static_cast<std::uint32_t>(
        expected > pass.loaders.size() ? expected - pass.loaders.size() : 0);
    if (pass.switching.empty() && !pass.loaders.empty() && result.missing == 0) break;
  }
  return result;
}

}  // namespace torvane
