// Discovery of every device at once, for upgrading several together: a pass
// probes every output and records each port pair that answers instead of
// taking the first, and starts the switch of every device still in its
// application. The one-device pass (discovery.h) is left as it is.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/link/midi_link.h"
#include "core/upgrade/port_identity.h"
#include "core/upgrade/probe_pairing.h"
#include "core/upgrade/upgrade_reporter.h"

namespace torvane {

// A device that answered from its application in a pass, which started its
// switch to the loader.
struct SwitchedDevice {
  MidiPortPair ports;                    // where it answered: its input, the output being probed
  std::string input;                     // what the system said of that input
  std::vector<std::string> inputs_then;  // of every input, as the pass listed them
};

struct SurveyPass {
  int result = 1;  // as a discovery pass: 0 loaders found, 1 nothing, 2 switching, -1 cannot work
  std::vector<FoundDevice> loaders;       // answered as a loader does, with their identities
  std::vector<SwitchedDevice> switching;  // answered from the application: a switch started here
  std::vector<std::string> inputs;        // what the system said of every input, as listed
  std::vector<std::string> heard;         // inputs on which a loader answered, paired or not
  // Ports came or went while the pass walked: a device on them may have
  // been skipped, its output renumbered past the walk.
  bool ports_changed = false;
};

// One pass over every output, with the one-device pass's failures and
// status lines. A device answering on an input whose identity is in
// `switched` (its switch started in an earlier pass) that answers from its
// application again starts no second switch. After a new switch it pauses
// one second before it closes the inputs. Loaders are paired as the
// one-device pass pairs them (discovery.cpp): only the first output's
// answers within its window are taken as its own; every other answer is
// confirmed (ConfirmProbePair) by the input it came on, so several devices
// answering late or at once are each paired with their own output. A loader
// that answers with reply notes is taken by the note rule, in every pass.
// Before it closes its inputs the pass waits up to kProbeAnswerWindow for
// late answers, notes included.
SurveyPass RunSurveyPass(MidiLink& link, UpgradeReporter& reporter,
                         const std::vector<SwitchedDevice>& switched);

struct SurveyResult {
  bool can_work = true;  // false: no input, or too many ports
  // Every loader that answered in any pass, once each by identity, on the
  // ports it last answered on.
  std::vector<FoundDevice> devices;
  // Devices whose switch was started but which did not come back as loaders
  // within their allowance, and what the system said of the input each
  // answered on from its application.
  std::uint32_t missing = 0;
  std::vector<std::string> not_back;
  // Inputs on which a loader answered a probe in some pass while no device
  // was ever paired there (one unplugged before it could be confirmed, or
  // slower than the window): devices that answered and are not upgraded.
  std::vector<std::string> unpaired;
};

// Passes until one starts no switch, every device switched has come back as
// a loader and a loader is known: at least MAX_FIND_ATTEMPTS passes when
// nothing is found, and while a switched device is not back, until
// kComeBackAllowance has passed since its switch. Devices are counted by
// identity: a loader is a switched device back when it answers on that
// device's input, or on an input that was not there when the device
// switched; any other loader is one more device.
SurveyResult FindAllMidiDevices(MidiLink& link, UpgradeReporter& reporter);

// A survey (and the runs of the devices it finds) takes as many ports as
// the system lists, not the one-device pass's MAX_MIDI_PORTS: a production
// line plugs in a dozen units or more. At least this many, so that ports
// plugged in after the link is made still fit.
inline constexpr std::uint32_t kSurveyPortsAtLeast = 64;
// The ports a survey's link is made for: kSurveyPortsAtLeast, or every
// input and output `services` lists now when there are more.
std::uint32_t SurveyPorts(MidiServices& services);

}  // namespace torvane
