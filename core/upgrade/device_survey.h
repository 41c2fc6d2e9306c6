// Discovery of every device at once, for upgrading several together: a pass
// probes every output and records each port pair that answers instead of
// taking the first, and starts the switch of every device still in its
// application. The one-device pass (discovery.h) is left as it is.
#pragma once

#include <cstdint>
#include <vector>

#include "core/link/midi_link.h"
#include "core/upgrade/probe_pairing.h"
#include "core/upgrade/upgrade_reporter.h"

namespace torvane {

struct SurveyPass {
  int result = 1;  // as a discovery pass: 0 loaders found, 1 nothing, 2 switching, -1 cannot work
  std::vector<MidiPortPair> loaders;    // answered as a loader does
  std::vector<MidiPortPair> switching;  // answered from the application: a switch started here
  // Loaders found before the first switch of this pass: after it, a device
  // that re-enumerated fast may already answer on its new ports.
  std::size_t loaders_before_switch = 0;
};

// One pass over every output, with the one-device pass's failures and
// status lines. A device answering on an input in `switched` (its switch
// started in an earlier pass) that answers from its application again starts
// no second switch. After a new switch it pauses one second before it closes
// the inputs. Loaders are paired as the one-device pass pairs them
// (discovery.cpp): only the first output's answers within its window are
// taken as its own; every other answer is confirmed (ConfirmProbePair) by the
// input it came on, so several devices answering late or at once are each
// paired with their own output. Before it closes its inputs the pass waits up
// to kProbeAnswerWindow for late answers.
SurveyPass RunSurveyPass(MidiLink& link, UpgradeReporter& reporter,
                         const std::vector<MidiPortPair>& switched);

struct SurveyResult {
  bool can_work = true;               // false: no input, or too many ports
  std::vector<MidiPortPair> devices;  // loaders found by the last pass, by input
  // Devices whose switch was started but which did not come back as loaders
  // within the passes.
  std::uint32_t missing = 0;
};

// Up to MAX_FIND_ATTEMPTS passes, until a pass starts no switch and finds as
// many loaders as there were at first plus every device switched since.
SurveyResult FindAllMidiDevices(MidiLink& link, UpgradeReporter& reporter);

}  // namespace torvane
