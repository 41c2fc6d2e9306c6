#include "protocol/device_survey.h"

#include <algorithm>
#include <chrono>

#include "protocol/discovery.h"
#include "protocol/message_formats.h"
#include "protocol/status_lines.h"

namespace torvane {

using namespace std::chrono_literals;

namespace {

bool Contains(const std::vector<MidiPortPair>& pairs, const MidiPortPair& pair) {
  return std::find(pairs.begin(), pairs.end(), pair) != pairs.end();
}

// A late answer can be credited to the next output too; a device answers on
// one input, so the first output it was credited to is kept.
void AddLoader(SurveyPass& pass, const MidiPortPair& pair) {
  const bool input_known = std::any_of(pass.loaders.begin(), pass.loaders.end(),
                                       [&](const MidiPortPair& p) { return p.in == pair.in; });
  if (!input_known) pass.loaders.push_back(pair);
}

}  // namespace

SurveyPass RunSurveyPass(MidiLink& link, UpgradeReporter& reporter,
                         const std::vector<MidiPortPair>& switched) {
  MidiLinkState& s = link.state();
  SurveyPass pass;
  if (!BeginDiscoveryPass(link, reporter)) {
    pass.result = FIND_CANNOT_WORK;
    return pass;
  }

  Probe probe = PROBE_1;
  for (std::uint32_t out = 0; out < s.numOut; ++out) {
    if (link.OpenMidiOutput(out) != MMSYSERR_NOERROR) {
      reporter.PostStatus(status::OpenOutError(out));
      continue;
    }
    link.clock().Sleep(10ms);
    // Each output's answers on their own: whatever came before is not theirs.
    s.probe1In.store(0, std::memory_order_seq_cst);
    s.loaderIn.store(0, std::memory_order_seq_cst);
    s.noteIn.store(0, std::memory_order_seq_cst);

    probe[4] = 0x01;
    std::uint32_t note_after_probe1 = 0;
    if (link.SendProbe(probe.data()) == 0) {
      if (const std::uint32_t in = s.probe1In.load(std::memory_order_seq_cst); in != 0) {
        // An application: it restarts into its loader now; its loader is
        // looked for in the next pass.
        const MidiPortPair pair{in - 1, out};
        if (!Contains(switched, pair) && !Contains(pass.switching, pair)) {
          if (pass.switching.empty()) pass.loaders_before_switch = pass.loaders.size();
          pass.switching.push_back(pair);
        }
        link.CloseMidiOutput();
        continue;
      }
      note_after_probe1 = s.noteIn.exchange(0, std::memory_order_seq_cst);
    }

    probe[4] = 0x02;
    if (link.SendProbe(probe.data()) == 0) {
      const std::uint32_t loader = s.loaderIn.load(std::memory_order_seq_cst);
      const std::uint32_t note = s.noteIn.load(std::memory_order_seq_cst);
      if (loader != 0) {
        AddLoader(pass, {loader - 1, out});
      } else if (note != 0 && note == note_after_probe1) {
        // A loader that answers both probes of this output with reply notes
        // on the same input, as the one-device pass takes it.
        AddLoader(pass, {note - 1, out});
      }
    }
    link.CloseMidiOutput();
  }

  if (pass.switching.empty()) {
    pass.loaders_before_switch = pass.loaders.size();
  } else {
    link.clock().Sleep(1000ms);
  }
  link.CloseMidiPorts();
  if (!pass.loaders.empty()) {
    pass.result = FIND_DEVICE_TAKEN;
  } else if (!pass.switching.empty()) {
    pass.result = FIND_SWITCHING;
  } else {
    pass.result = FIND_NOTHING;
  }
  return pass;
}

SurveyResult FindAllMidiDevices(MidiLink& link, UpgradeReporter& reporter) {
  SurveyResult result;
  std::vector<MidiPortPair> switched;
  std::size_t at_first = 0;  // loaders found before any switch
  for (int attempt = 0; attempt < MAX_FIND_ATTEMPTS; ++attempt) {
    const SurveyPass pass = RunSurveyPass(link, reporter, switched);
    if (pass.result == FIND_CANNOT_WORK) {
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
