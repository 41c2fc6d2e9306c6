#include "core/upgrade/device_survey.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include "core/upgrade/discovery.h"
#include "core/upgrade/probe_loop.h"
#include "core/wire/message_formats.h"

namespace torvane {

using namespace std::chrono_literals;

namespace {

bool HasInput(const std::vector<FoundDevice>& devices, std::uint32_t in) {
  return std::any_of(devices.begin(), devices.end(),
                     [&](const FoundDevice& d) { return d.ports.in == in; });
}

bool HasInput(const std::vector<SwitchedDevice>& devices, std::uint32_t in) {
  return std::any_of(devices.begin(), devices.end(),
                     [&](const SwitchedDevice& d) { return d.ports.in == in; });
}

bool HasIdentity(const std::vector<SwitchedDevice>& devices, const std::string& input) {
  return std::any_of(devices.begin(), devices.end(),
                     [&](const SwitchedDevice& d) { return d.input == input; });
}

bool ByPorts(const FoundDevice& a, const FoundDevice& b) { return a.ports < b.ports; }

std::optional<std::string> InputOf(const FoundDevice& d) {
  return d.identity ? std::optional<std::string>(d.identity->in) : std::nullopt;
}

// The pairs of `devices`, whose outputs a confirmation leaves out.
std::vector<MidiPortPair> Pairs(const std::vector<FoundDevice>& devices) {
  std::vector<MidiPortPair> pairs;
  for (const FoundDevice& d : devices) pairs.push_back(d.ports);
  return pairs;
}

// One survey pass's reading of what came back after each probe, and its
// pairing: what has answered so far, paired against the outputs the loop
// probed (latest first).
class SurveyPairing final : public ProbeHandler {
 public:
  SurveyPairing(MidiLink& link, ProbeLoop& loop, SurveyPass& pass,
                const std::vector<SwitchedDevice>& switched)
      : link_(link), loop_(loop), pass_(pass), switched_(switched) {}

  ProbeStep Probe1Sent(const ProbedOutput& output) override {
    const ProbeAnswers applications = link_.ClearProbeAnswers(kProbe1ReplyBits) & kProbe1ReplyBits;
    if (applications) {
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
    ProbeAnswers loaders = link_.ProbeAnswersNow() & kProbe2ReplyBits;
    // Only a note taken after this output's own PROBE_1 counts.
    const std::uint32_t note_after_probe1 =
        note_after_probe1_.out == output.out ? note_after_probe1_.note : 0;
    if (note != 0 && note == note_after_probe1) {
      // A loader that answers both probes of this output with reply notes
      // on the same input, as the one-device pass takes it.
      loaders |= ProbeNoteBit(note - 1);
      link_.ClearNoteIn();
    }
    if (loaders) Loaders(loaders, output.own_window, true);
    return ProbeStep::kGoOn;
  }

  // Application answers (PROBE_1_REPLY bits), heard after probing `out`: a
  // device on an input not switched before starts its switch now. Only the
  // input matters for that; the output is where it was heard. The input is
  // the one opened as numbered when the pass began: another device's switch
  // may have renumbered the ports since.
  void Applications(const ProbeAnswers& bits, std::uint32_t out) {
    for (std::uint32_t in = 0; in < pass_.inputs.size(); ++in) {
      if ((bits.KindsOf(in) & kAnswerProbe1Reply) == 0) continue;
      const std::string& input = pass_.inputs[in];
      if (HasIdentity(switched_, input) || HasInput(pass_.switching, in)) continue;
      pass_.switching.push_back({{in, out}, input, pass_.inputs});
    }
  }

  // Loader answers (probe_answers bits of one kind per input: PROBE_2_REPLY,
  // or a reply note for the note rule) on inputs not paired yet. With
  // `own_window` they came in the window of the pass's first output, which
  // takes them as its own; any other is confirmed by its input. With
  // `latest_open` the latest output probed is still open.
  void Loaders(const ProbeAnswers& bits, bool own_window, bool latest_open) {
    for (std::uint32_t in = 0; in < link_.ports(); ++in) {
      const std::uint32_t kinds = bits.KindsOf(in) & (kAnswerProbe2Reply | kAnswerNote);
      if (kinds == 0 || HasInput(pass_.loaders, in)) continue;
      const ProbeAnswers bit = ProbeAnswers::Input(in, kinds);
      if (in < pass_.inputs.size()) pass_.heard.push_back(pass_.inputs[in]);
      link_.ClearProbeAnswers(bit);
      if (own_window) {
        const MidiPortPair ports{in, loop_.Latest()};
        const FoundBy by = (kinds & kAnswerNote) != 0 ? FoundBy::kReplyNotes : FoundBy::kProbeReply;
        pass_.loaders.push_back({ports, by, loop_.Identify(ports)});
        continue;
      }
      // Outputs already paired in this pass are not asked.
      if (auto found = loop_.Confirm(bit, latest_open, Pairs(pass_.loaders))) {
        pass_.loaders.push_back(*found);
      }
      latest_open = false;  // the confirmation closed it
    }
  }

  // Any answer (a loader's reply or note, an application's reply) on inputs
  // not paired yet: a paired input is a loader's, which has answered.
  ProbeAnswers Unpaired() const {
    std::vector<std::uint32_t> kinds(link_.state().numIn, 0);
    for (std::uint32_t in = 0; in < kinds.size(); ++in) {
      if (!HasInput(pass_.loaders, in)) kinds[in] = kAnswerKinds;
    }
    return ProbeAnswers::FromKinds(std::move(kinds));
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
  const std::vector<SwitchedDevice>& switched_;
  NoteAfterProbe1 note_after_probe1_;
};

}  // namespace

SurveyPass RunSurveyPass(MidiLink& link, UpgradeReporter& reporter,
                         const std::vector<SwitchedDevice>& switched) {
  SurveyPass pass;
  ProbeLoop loop(link, reporter, ProbePause::kUntilAnswer);
  if (!loop.Begin()) {
    pass.result = kFindCannotWork;
    return pass;
  }
  pass.inputs = loop.inputs();
  SurveyPairing pairing(link, loop, pass, switched);
  loop.Walk(pairing);

  if (pass.switching.empty() && !loop.NothingProbed()) {
    // Answers to the last probes may still be on their way, on inputs not
    // paired yet (none once every input is). Each is dealt with (its bit
    // cleared) before the next look; past the deadline only answers already
    // in are, and a few rounds at most.
    const Clock::Duration deadline = link.clock().Now() + kProbeAnswerWindow;
    for (std::uint32_t round = 0; round < 2 * link.ports() && pairing.Unpaired(); ++round) {
      const Clock::Duration now = link.clock().Now();
      const ProbeAnswers late = WaitForProbeAnswer(
          link, pairing.Unpaired(), now < deadline ? deadline - now : Clock::Duration{0});
      if (!late) break;
      link.ClearProbeAnswers(late & kProbe1ReplyBits);
      pairing.Applications(late & kProbe1ReplyBits, loop.Latest());
      pairing.Loaders(late & ~kProbe1ReplyBits, false, false);
    }
  }
  if (!pass.switching.empty()) {
    link.clock().Sleep(kSwitchPause);
    // A loader's answer may have come during the pause, and so may an
    // application's: that device is switching now, and is counted as such.
    const ProbeAnswers late = link.ProbeAnswersNow() & pairing.Unpaired();
    link.ClearProbeAnswers(late & kProbe1ReplyBits);
    pairing.Applications(late & kProbe1ReplyBits, loop.Latest());
    if (late & ~kProbe1ReplyBits) pairing.Loaders(late & ~kProbe1ReplyBits, false, false);
  }
  std::vector<std::string> inputs_now;
  for (std::uint32_t in = 0; in < link.services().midiInGetNumDevs(); ++in) {
    inputs_now.push_back(link.services().midiInIdentity(in));
  }
  pass.ports_changed = inputs_now != pass.inputs;
  link.CloseMidiPorts();
  // Confirmed answers can come out of order; the devices are listed by input.
  std::sort(pass.loaders.begin(), pass.loaders.end(), ByPorts);
  if (!pass.loaders.empty()) {
    pass.result = kFindDeviceTaken;
  } else if (!pass.switching.empty()) {
    pass.result = kFindSwitching;
  } else {
    pass.result = kFindNothing;
  }
  return pass;
}

namespace {

// Every device the survey has heard of, by identity: the loaders, and the
// devices switched from their application, each until its loader is back.
class DeviceCount {
 public:
  explicit DeviceCount(Clock& clock) : clock_(clock) {}

  const std::vector<SwitchedDevice>& switched() const { return switched_; }
  const std::vector<FoundDevice>& loaders() const { return loaders_; }

  // Takes what a pass found: its switches first (a device may come back
  // within the pass that switched it), then its loaders.
  void Take(const SurveyPass& pass) {
    for (const SwitchedDevice& d : pass.switching) {
      switched_.push_back(d);
      switched_at_.push_back(clock_.Now());
      back_.push_back(false);
    }
    std::vector<bool> seen(loaders_.size(), false);
    std::vector<FoundDevice> fresh;
    for (const FoundDevice& loader : pass.loaders) {
      // One already known, as often as it is known; its ports may have moved.
      // Known by its input: a device answers on one input only, so an input
      // paired again with another output replaces its earlier pairing, and
      // no input is ever handed to two runs.
      bool known = false;
      for (std::size_t i = 0; i < loaders_.size() && !known; ++i) {
        if (seen[i] || InputOf(loaders_[i]) != InputOf(loader)) continue;
        const bool switched = loaders_[i].switched;
        loaders_[i] = loader;
        loaders_[i].switched = switched;
        seen[i] = known = true;
      }
      if (!known) fresh.push_back(loader);
    }
    for (FoundDevice& loader : fresh) {
      loader.switched = ComesBack(loader, pass.inputs);
      loaders_.push_back(loader);
    }
    for (const std::string& input : pass.heard) {
      if (std::find(heard_.begin(), heard_.end(), input) == heard_.end()) heard_.push_back(input);
    }
  }

  // Inputs a loader answered on where no loader was ever paired.
  std::vector<std::string> Unpaired() const {
    std::vector<std::string> inputs;
    for (const std::string& input : heard_) {
      const bool paired = std::any_of(loaders_.begin(), loaders_.end(), [&](const FoundDevice& d) {
        return d.identity && d.identity->in == input;
      });
      if (!paired) inputs.push_back(input);
    }
    return inputs;
  }

  // Switched devices not back yet.
  std::uint32_t Missing() const {
    return static_cast<std::uint32_t>(std::count(back_.begin(), back_.end(), false));
  }
  std::vector<std::string> NotBack() const {
    std::vector<std::string> inputs;
    for (std::size_t i = 0; i < back_.size(); ++i) {
      if (!back_[i]) inputs.push_back(switched_[i].input);
    }
    return inputs;
  }
  // Whether a switched device not back yet is still within its allowance.
  bool AnyComingBack() const {
    for (std::size_t i = 0; i < back_.size(); ++i) {
      if (!back_[i] && clock_.Now() - switched_at_[i] < kComeBackAllowance) return true;
    }
    return false;
  }

 private:
  // A new loader is a switched device back when it answers on the input the
  // device answered on, else when its input was not listed when the device
  // switched (or listed fewer times: ports of one name) and the device's own
  // input has gone since: a device that comes back on new ports has left
  // its old ones, while a loader plugged in beside a device still switching
  // appears with that device's input still there. Otherwise it is one more
  // device (false). (A device that leaves its ports and never comes back, while
  // another loader appears on new ports, cannot be told from one that came
  // back: only names and numbers are known of a port.)
  bool ComesBack(const FoundDevice& loader, const std::vector<std::string>& inputs) {
    const std::string input = loader.identity ? loader.identity->in : std::string();
    for (std::size_t i = 0; i < switched_.size(); ++i) {
      if (!back_[i] && switched_[i].input == input) {
        back_[i] = true;
        return true;
      }
    }
    const auto listed = [](const std::vector<std::string>& list, const std::string& name) {
      return std::count(list.begin(), list.end(), name);
    };
    for (std::size_t i = 0; i < switched_.size(); ++i) {
      const SwitchedDevice& d = switched_[i];
      const bool new_input = listed(inputs, input) > listed(d.inputs_then, input);
      const bool left = listed(inputs, d.input) < listed(d.inputs_then, d.input);
      if (!back_[i] && new_input && left) {
        back_[i] = true;
        return true;
      }
    }
    return false;
  }

  Clock& clock_;
  std::vector<SwitchedDevice> switched_;
  std::vector<Clock::Duration> switched_at_;
  std::vector<bool> back_;
  std::vector<FoundDevice> loaders_;
  std::vector<std::string> heard_;
};

}  // namespace

std::uint32_t SurveyPorts(MidiServices& services) {
  return std::max({kSurveyPortsAtLeast, services.midiInGetNumDevs(), services.midiOutGetNumDevs()});
}

SurveyResult FindAllMidiDevices(MidiLink& link, UpgradeReporter& reporter) {
  SurveyResult result;
  DeviceCount count(link.clock());
  for (int attempt = 1;; ++attempt) {
    const SurveyPass pass = RunSurveyPass(link, reporter, count.switched());
    if (pass.result == kFindCannotWork) {
      result.can_work = false;
      return result;
    }
    count.Take(pass);
    // An answer the pass could not pair (the ports were renumbered under its
    // confirmation) is looked for again while its input is there.
    const std::vector<std::string> unpaired = count.Unpaired();
    const bool unpaired_here = std::any_of(unpaired.begin(), unpaired.end(), [&](const auto& in) {
      return std::find(pass.inputs.begin(), pass.inputs.end(), in) != pass.inputs.end();
    });
    if (pass.switching.empty() && !count.loaders().empty() && count.Missing() == 0 &&
        !unpaired_here && !pass.ports_changed) {
      break;
    }
    if (attempt >= MAX_FIND_ATTEMPTS && !count.AnyComingBack()) break;
  }
  result.devices = count.loaders();
  std::sort(result.devices.begin(), result.devices.end(), ByPorts);
  result.missing = count.Missing();
  result.not_back = count.NotBack();
  result.unpaired = count.Unpaired();
  return result;
}

}  // namespace torvane
