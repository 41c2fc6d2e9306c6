// The probe loop both discovery passes walk: the one-device pass
// (discovery.h) and the survey of every device (device_survey.h). It starts
// the pass, opens each output in turn, sends it PROBE_1 and PROBE_2 and,
// after each probe, asks a handler of the caller's, which reads the answers,
// has the loop pair them (Confirm) and says whether the walk goes on. What a
// pass makes of the answers, and what it does after the walk, is its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/link/midi_link.h"
#include "core/upgrade/port_identity.h"  // FoundDevice
#include "core/upgrade/upgrade_reporter.h"
#include "core/wire/message_formats.h"

namespace torvane {

// The pauses of a pass, besides the one after each probe (kProbePause).
// After an output is opened, before its first probe: an output that has just
// opened may not carry a message at once.
inline constexpr Clock::Duration kOutputOpenPause = std::chrono::milliseconds(10);
// After a device answered PROBE_1 from its application: the time it is given
// to restart into its loader before the next pass looks for it.
inline constexpr Clock::Duration kSwitchPause = std::chrono::milliseconds(1000);

// The start of every pass: closes every port, counts the ports (refusing no
// input, or more of either than the link handles, with their status lines) and
// opens every input, reporting those that do not open. False when the pass
// cannot work; no port is open then.
bool BeginDiscoveryPass(MidiLink& link, UpgradeReporter& reporter);

// What a handler tells the walk after a probe went out.
enum class ProbeStep {
  kGoOn,        // after PROBE_1: send PROBE_2; after PROBE_2: close the output, probe the next
  kNextOutput,  // close the output (if still open) and probe the next
  kStop,        // close the output (if still open) and end the walk
};

// The output a probe just went to.
struct ProbedOutput {
  std::uint32_t out = 0;
  // The pass's first output, with no earlier pass's answer still due
  // (EarlierProbesSettled): an answer in the 10 ms after its probe is its own.
  bool own_window = false;
};

// Called after each probe that went out (and the 10 ms pause after it), with
// the output still open. Not called for a probe that could not be sent.
class ProbeHandler {
 public:
  virtual ~ProbeHandler() = default;
  virtual ProbeStep Probe1Sent(const ProbedOutput& output) = 0;
  virtual ProbeStep Probe2Sent(const ProbedOutput& output) = 0;
};

// How the walk waits after each probe it sends.
enum class ProbePause {
  kFixed,  // 10 ms, whatever comes: the one-device pass, as it is on the wire
  // Up to 10 ms, ended as soon as any answer comes: the survey, which
  // confirms every answer but those in its first output's window, so an
  // answer seen sooner or later than the full pause is paired all the same,
  // and a line of loaders is searched in a third less time.
  kUntilAnswer,
};

class ProbeLoop {
 public:
  ProbeLoop(MidiLink& link, UpgradeReporter& reporter, ProbePause pause = ProbePause::kFixed)
      : link_(link), reporter_(reporter), pause_(pause) {}

  // BeginDiscoveryPass, and whether the probes of earlier passes have settled.
  bool Begin();

  // Probes the outputs one after another: an output that does not open is
  // reported and skipped; one that opens gets 10 ms, then PROBE_1 and PROBE_2,
  // each followed by the handler's say. Leaves no output open.
  void Walk(ProbeHandler& handler);

  // Pairs an answer among `accept` (probe_answers bits: PROBE_2_REPLY, or
  // reply notes) by asking the outputs probed so far again, latest first
  // (ConfirmProbePair), leaving out the outputs of `paired`. With
  // `latest_open` the latest output probed is the one open now and is asked
  // first without being reopened. The device is found by kReplyNotes when
  // `accept` holds reply-note bits. Leaves no output open.
  std::optional<FoundDevice> Confirm(const ProbeAnswers& accept, bool latest_open,
                                     const std::vector<MidiPortPair>& paired = {});

  // What the system said of each input as the pass opened it. An answer's
  // input is a handle opened then: when a device comes or goes during the
  // pass, the number may carry another port by now.
  const std::vector<std::string>& inputs() const { return inputs_; }

  // The identity of `ports`: the input as the pass opened it; the output as
  // the walk opened it when it is the one open now, else as numbered now
  // (a confirmation opens the outputs anew).
  PortIdentity Identify(const MidiPortPair& ports) const;

  // Whether any output was probed in this pass, and the latest one.
  bool NothingProbed() const { return probed_.empty(); }
  std::uint32_t Latest() const { return probed_.front(); }

 private:
  // Sends `probe` on the open output and pauses as pause_ says; -1 when it
  // could not be sent (no pause then).
  int SendProbe(const Probe& probe);

  MidiLink& link_;
  UpgradeReporter& reporter_;
  ProbePause pause_;
  bool settled_ = false;
  std::vector<std::uint32_t> probed_;  // the outputs probed in this pass, latest first
  std::vector<std::string> inputs_;
  std::string latest_output_;  // what the system said of the latest output as the walk opened it
  bool latest_open_ = false;
};

}  // namespace torvane
