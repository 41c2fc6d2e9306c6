// Discovery passes against the simulated services and devices.
#include "core/upgrade/discovery.h"

#include <gtest/gtest.h>

#include "core/upgrade/probe_pairing.h"
#include "core/wire/message_formats.h"
#include "sim/scripted_peer.h"
#include "testing/rigs/upgrade_rig.h"

namespace torvane {
namespace {

using testing::Bytes;
using testing::CountCalls;
using testing::CountPauses;
using testing::Ports;
using testing::RecordingReporter;
using testing::SentMessages;
using namespace std::chrono_literals;

class DiscoveryTest : public ::testing::Test {
 protected:
  void Use(SimServicesOptions ports) {
    sim_ = std::make_unique<SimMidiServices>(std::move(ports));
    link_ = std::make_unique<MidiLink>(*sim_, sim_->clock());
    link_->ResetMidiState();
    reporter_ = std::make_unique<RecordingReporter>(sim_->clock());
  }
  int Pass() { return RunDiscoveryPass(*link_, *reporter_); }
  const MidiLinkState& state() { return link_->state(); }

  // Teardown order: the link closes its ports before the peers and the
  // services go.
  void TearDown() override {
    link_.reset();
    peers_.clear();
    devices_.clear();
  }

  std::unique_ptr<SimMidiServices> sim_;
  std::unique_ptr<MidiLink> link_;
  std::unique_ptr<RecordingReporter> reporter_;
  std::vector<std::unique_ptr<SimDevice>> devices_;
  std::vector<std::unique_ptr<ScriptedPeer>> peers_;
};

TEST_F(DiscoveryTest, MachinesThePassCannotWorkWith) {
  struct Case {
    std::uint32_t inputs, outputs;
    std::vector<std::wstring> lines;
  };
  // Spelled out here, not taken from the product's constants: the words
  // themselves are what the user reads.
  const std::wstring none =
      L"Can not found any MIDI devices, please plug device and restart program";
  const std::wstring too_many =
      L"Too many MIDI devices, please remove those who do not need device and restart program";
  const Case cases[] = {
      {0, 3, {none}},
      {0, 0, {none}},
      {11, 2, {L"Found 11 MIDI In Devices and 2 MIDI Out Devices", too_many}},
      {1, 11, {L"Found 1 MIDI In Devices and 11 MIDI Out Devices", too_many}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.inputs << " in, " << c.outputs << " out");
    Use(Ports(c.inputs, c.outputs));
    EXPECT_EQ(Pass(), kFindCannotWork);
    EXPECT_EQ(reporter_->lines, c.lines);
    EXPECT_EQ(CountCalls(*sim_, SimCallKind::kInOpen) + CountCalls(*sim_, SimCallKind::kOutOpen),
              0u);
  }
}

TEST_F(DiscoveryTest, TenInputsAndTenOutputsAreProbed) {
  Use(Ports(10, 10));
  EXPECT_EQ(Pass(), kFindNothing);
  EXPECT_EQ(CountCalls(*sim_, SimCallKind::kInOpen), 10u);
  EXPECT_EQ(SentMessages(*sim_).size(), 20u);
  EXPECT_EQ(sim_->PortsOpen(), 0u);
}

TEST_F(DiscoveryTest, AnInputWithoutOutputsIsOpenedAndClosedWithoutAProbe) {
  Use(Ports(1, 0));
  EXPECT_EQ(Pass(), kFindNothing);
  EXPECT_EQ(CountCalls(*sim_, SimCallKind::kInOpen), 1u);
  EXPECT_EQ(CountCalls(*sim_, SimCallKind::kInClose), 1u);
  EXPECT_TRUE(SentMessages(*sim_).empty());
  EXPECT_TRUE(reporter_->lines.empty());
}

TEST_F(DiscoveryTest, PortsThatDoNotOpenAreReportedAndSkipped) {
  Use(Ports(3, 3));
  sim_->FailInputOpen(1, MMSYSERR_ALLOCATED);
  sim_->FailOutputOpen(0, MMSYSERR_ALLOCATED);
  SimDeviceOptions options;
  options.start_in_loader = true;
  options.input = 2;
  options.output = 1;
  devices_.push_back(std::make_unique<SimDevice>(*sim_, options));

  EXPECT_EQ(Pass(), kFindDeviceTaken);
  EXPECT_EQ(reporter_->lines,
            (std::vector<std::wstring>{L"Open MIDI In 1 error", L"Open MIDI Out 0 error"}));
  EXPECT_EQ(state().loaderIn.load(), 3u);
  EXPECT_EQ(state().loaderOut, 2u);
  EXPECT_EQ(sim_->InputCounts(0).opens, 1u);
  EXPECT_EQ(sim_->InputCounts(2).opens, 1u);
}

TEST_F(DiscoveryTest, AnApplicationOnOutputTwoIsSwitchedAndTakenInTheNextPass) {
  Use(Ports(3, 3));
  SimDeviceOptions options;
  options.output = 2;
  options.input = 1;
  devices_.push_back(std::make_unique<SimDevice>(*sim_, options));

  EXPECT_EQ(Pass(), kFindSwitching);
  const Bytes p1(PROBE_1.begin(), PROBE_1.end());
  const Bytes p2(PROBE_2.begin(), PROBE_2.end());
  const std::vector<std::pair<std::uint32_t, Bytes>> first_pass = {
      {0, p1}, {0, p2}, {1, p1}, {1, p2}, {2, p1}};
  EXPECT_EQ(SentMessages(*sim_), first_pass);
  EXPECT_EQ(state().probeFlags, kProbeFlagSwitchStarted);
  EXPECT_EQ(state().probe1In.load(), 2u);
  EXPECT_EQ(CountPauses(*sim_->virtual_clock(), 1000ms), 1u);
  EXPECT_EQ(sim_->PortsOpen(), 0u);

  sim_->ClearCallLog();
  EXPECT_EQ(Pass(), kFindDeviceTaken);
  EXPECT_EQ(state().probeFlags, kProbeFlagSwitchStarted | kProbeFlagDeviceTaken);
  EXPECT_EQ(state().loaderIn.load(), 2u);
  EXPECT_EQ(state().loaderOut, 3u);
  EXPECT_EQ(CountPauses(*sim_->virtual_clock(), 1000ms), 1u);  // no second switch
}

TEST_F(DiscoveryTest, ALoaderIsTakenInTheFirstPass) {
  Use(Ports(2, 2));
  SimDeviceOptions options;
  options.start_in_loader = true;
  options.output = 1;
  options.input = 0;
  devices_.push_back(std::make_unique<SimDevice>(*sim_, options));
  EXPECT_EQ(Pass(), kFindDeviceTaken);
  EXPECT_EQ(state().probeFlags, kProbeFlagDeviceTaken);
  EXPECT_EQ(state().loaderIn.load(), 1u);
  EXPECT_EQ(state().loaderOut, 2u);
  EXPECT_EQ(CountPauses(*sim_->virtual_clock(), 1000ms), 0u);
}

TEST_F(DiscoveryTest, ALoaderAnsweringBothProbesWithNotesIsTakenByTheNoteRule) {
  for (SimProbeAnswer answer : {SimProbeAnswer::kNakNote, SimProbeAnswer::kAckNote}) {
    Use(Ports(4, 2));
    SimDeviceOptions options;
    options.start_in_loader = true;
    options.loader_probe_answer = answer;
    options.output = 1;
    options.input = 3;
    devices_.clear();
    devices_.push_back(std::make_unique<SimDevice>(*sim_, options));
    EXPECT_EQ(Pass(), kFindDeviceTaken);
    EXPECT_EQ(state().loaderIn.load(), 4u);
    EXPECT_EQ(state().loaderOut, 2u);
    EXPECT_EQ(state().probeFlags, kProbeFlagDeviceTaken | kProbeFlagNoteRule);
    link_.reset();
    devices_.clear();
  }
}

TEST_F(DiscoveryTest, NotesOnDifferentInputsDoNotTakeADevice) {
  Use(Ports(6, 2));
  // Output 0 is answered after PROBE_1 on input 3 and after PROBE_2 on input 5.
  peers_.push_back(std::make_unique<ScriptedPeer>(*sim_, 0, 3, [](std::span<const std::uint8_t> m) {
    return m[4] == 0x01 ? std::vector<SimReply>{SimReply::Short(NAK_NOTE, 1ms)}
                        : std::vector<SimReply>{};
  }));
  peers_.push_back(std::make_unique<ScriptedPeer>(*sim_, 0, 5, [](std::span<const std::uint8_t> m) {
    return m[4] == 0x02 ? std::vector<SimReply>{SimReply::Short(NAK_NOTE, 1ms)}
                        : std::vector<SimReply>{};
  }));
  EXPECT_EQ(Pass(), kFindNothing);
  EXPECT_EQ(state().loaderIn.load(), 0u);
  EXPECT_EQ(state().probeFlags, 0u);
  // The notes are asked for again, as late notes are: input 3's note, to
  // PROBE_2 alone on output 1 and then output 0, never comes (it answers
  // PROBE_1 only); output 0's PROBE_2 is answered on input 5 instead.
  EXPECT_EQ(state().noteIn.load(), 6u);
}

TEST_F(DiscoveryTest, ANoteLeftAfterProbeTwoIsCarriedToTheNextOutput) {
  Use(Ports(6, 2));
  peers_.push_back(std::make_unique<ScriptedPeer>(*sim_, 0, 3, [](std::span<const std::uint8_t> m) {
    return m[4] == 0x01 ? std::vector<SimReply>{SimReply::Short(NAK_NOTE, 1ms)}
                        : std::vector<SimReply>{};
  }));
  peers_.push_back(std::make_unique<ScriptedPeer>(*sim_, 0, 5, [](std::span<const std::uint8_t> m) {
    return m[4] == 0x02 ? std::vector<SimReply>{SimReply::Short(NAK_NOTE, 1ms)}
                        : std::vector<SimReply>{};
  }));
  // Output 1 answers its PROBE_2 on input 5 too: the note taken after its
  // PROBE_1 (output 0's late one, input 5) matches, and the rule fires.
  peers_.push_back(std::make_unique<ScriptedPeer>(*sim_, 1, 5, [](std::span<const std::uint8_t> m) {
    return m[4] == 0x02 ? std::vector<SimReply>{SimReply::Short(NAK_NOTE, 1ms)}
                        : std::vector<SimReply>{};
  }));
  EXPECT_EQ(Pass(), kFindDeviceTaken);
  EXPECT_EQ(state().loaderIn.load(), 6u);
  EXPECT_EQ(state().loaderOut, 2u);
  EXPECT_EQ(state().probeFlags, 6u);
}

// A reply seen after the pass has moved on to another output is paired by
// asking the outputs again, alone, nearest first: with timing alone it would
// be credited to the output probed when it came, where there is no device.
// An output that answers there is taken at once when no other output's
// probe can still be answered; otherwise it is asked again, after its input
// has been quiet for a whole window, until that input has answered more
// often than the other outputs' probes of the last 2 s could make it: a
// repeated answer, or one later than the window, can come in another
// output's window, but not that often.
TEST_F(DiscoveryTest, ALateReplyIsPairedByAskingTheOutputsAgain) {
  const Bytes p1(PROBE_1.begin(), PROBE_1.end());
  const Bytes p2(PROBE_2.begin(), PROBE_2.end());
  const auto fault = [](std::uint32_t message, SimReplyFault kind, Clock::Duration by) {
    SimReplyFaultRule rule;
    rule.message = message;
    rule.fault = kind;
    rule.late_by = by;
    return rule;
  };
  struct Case {
    const char* what;
    std::uint32_t outputs, device_out;
    Clock::Duration delay;
    std::vector<SimReplyFaultRule> faults;  // messages counted from 1, probes included
    int passes;                             // until the device is taken
    std::vector<std::pair<std::uint32_t, Bytes>> sent;
  };
  const Case cases[] = {
      // Seen at output 1's evaluation: output 1 is asked first (output 0's
      // two probes due: no answer), then 0 (output 1's three due): its first
      // answer, then four more after the quiet period.
      {"15 ms, output 0 of 2",
       2,
       0,
       15ms,
       {},
       1,
       {{0, p1}, {0, p2}, {1, p1}, {1, p2}, {1, p2}, {0, p2}, {0, p2}, {0, p2}, {0, p2}, {0, p2}}},
      // Seen only in the wait after the last output; no other output's
      // probe is due, so one answer to PROBE_2 alone takes it.
      {"30 ms, output 0 of 1", 1, 0, 30ms, {}, 1, {{0, p1}, {0, p2}, {0, p2}}},
      // Output 0's two probes due: the first answer, then three more.
      {"100 ms, output 1 of 2",
       2,
       1,
       100ms,
       {},
       1,
       {{0, p1}, {0, p2}, {1, p1}, {1, p2}, {1, p2}, {1, p2}, {1, p2}, {1, p2}}},
      // In time, but on an output after others, whose four probes are due:
      // the first answer, then five more.
      {"1 ms, output 2 of 3",
       3,
       2,
       1ms,
       {},
       1,
       {{0, p1},
        {0, p2},
        {1, p1},
        {1, p2},
        {2, p1},
        {2, p2},
        {2, p2},
        {2, p2},
        {2, p2},
        {2, p2},
        {2, p2},
        {2, p2}}},
      // The answer to output 0's PROBE_2, repeated 100 ms after it, comes in
      // output 1's window: output 1 does not answer its next probe. Output
      // 0 then answers its first probe and, with output 1's four due, five
      // more.
      {"15 ms and repeated, output 0 of 2",
       2,
       0,
       15ms,
       {fault(2, SimReplyFault::kRepeatLate, 100ms)},
       1,
       {{0, p1},
        {0, p2},
        {1, p1},
        {1, p2},
        {1, p2},
        {1, p2},
        {0, p2},
        {0, p2},
        {0, p2},
        {0, p2},
        {0, p2},
        {0, p2}}},
      // The answer to output 1's first probe asked again comes 250 ms late,
      // in output 0's window: output 0 does not answer its next probe, the
      // answer is dropped, and the next pass finds the device where it is,
      // with the six probes of output 0 in the last 2 s due: the first
      // answer, then seven more.
      {"1 ms, then 250 ms late when asked again, output 1 of 2",
       2,
       1,
       1ms,
       {fault(3, SimReplyFault::kLate, 250ms)},
       2,
       {{0, p1},
        {0, p2},
        {1, p1},
        {1, p2},
        {1, p2},
        {0, p2},
        {0, p2},
        {0, p1},
        {0, p2},
        {1, p1},
        {1, p2},
        {1, p2},
        {1, p2},
        {1, p2},
        {1, p2},
        {1, p2},
        {1, p2},
        {1, p2},
        {1, p2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Use(Ports(1, c.outputs));
    SimDeviceOptions options;
    options.start_in_loader = true;
    options.reply_delay = c.delay;
    options.reply_faults = c.faults;
    options.output = c.device_out;
    options.input = 0;
    devices_.push_back(std::make_unique<SimDevice>(*sim_, options));
    for (int pass = 1; pass < c.passes; ++pass) EXPECT_EQ(Pass(), kFindNothing);
    EXPECT_EQ(Pass(), kFindDeviceTaken);
    EXPECT_EQ(state().loaderIn.load(), 1u);
    EXPECT_EQ(state().loaderOut, c.device_out + 1);
    EXPECT_EQ(state().probeFlags, kProbeFlagDeviceTaken);
    EXPECT_EQ(SentMessages(*sim_), c.sent);
    EXPECT_EQ(sim_->PortsOpen(), 0u);
    link_.reset();
    devices_.clear();
  }
}

// A peer that answers each PROBE_2 on output 0 and then goes on answering
// every 100 ms for well over a second: its input is never quiet long enough
// for an output to be asked once more, so output 1, in whose window the
// answers keep coming, is not taken, and neither is any other.
TEST_F(DiscoveryTest, AnInputThatKeepsAnsweringTakesNoOutput) {
  Use(Ports(1, 2));
  peers_.push_back(std::make_unique<ScriptedPeer>(*sim_, 0, 0, [](std::span<const std::uint8_t> m) {
    std::vector<SimReply> replies;
    if (m[4] != 0x02) return replies;
    for (int i = 0; i < 15; ++i) {
      replies.push_back(SimReply::SysEx(PROBE_2_REPLY, 15ms + i * 100ms));
    }
    return replies;
  }));
  EXPECT_EQ(Pass(), kFindNothing);
  EXPECT_EQ(state().loaderIn.load(), 0u);
  EXPECT_EQ(state().loaderOut, 0u);
  EXPECT_EQ(state().probeFlags & kProbeFlagDeviceTaken, 0u);
  EXPECT_EQ(sim_->PortsOpen(), 0u);
}

// On the first output probed, a reply within the 10 ms after the probe is
// taken with no message or pause beyond the plain pass.
TEST_F(DiscoveryTest, AReplyInTimeOnTheFirstOutputIsTakenAsItComes) {
  for (std::uint32_t outputs : {1u, 4u}) {
    SCOPED_TRACE(outputs);
    Use(Ports(1, outputs));
    SimDeviceOptions options;
    options.start_in_loader = true;
    options.output = 0;
    options.input = 0;
    devices_.push_back(std::make_unique<SimDevice>(*sim_, options));
    EXPECT_EQ(Pass(), kFindDeviceTaken);
    EXPECT_EQ(state().loaderOut, 1u);
    const std::vector<std::pair<std::uint32_t, Bytes>> sent = {
        {0, Bytes(PROBE_1.begin(), PROBE_1.end())}, {0, Bytes(PROBE_2.begin(), PROBE_2.end())}};
    EXPECT_EQ(SentMessages(*sim_), sent);
    std::vector<Clock::Duration> pauses;
    for (const auto& pause : sim_->virtual_clock()->Sleeps()) pauses.push_back(pause.length);
    EXPECT_EQ(pauses, (std::vector<Clock::Duration>{10ms, 10ms, 10ms}));
    link_.reset();
    devices_.clear();
  }
}

// Reply notes 35 ms late answer output 0's probes in output 1's windows, so
// the note rule fires at output 1; notes on the same input in answer to
// PROBE_2 alone pair them with output 0: the first, then four more after
// the quiet period (output 1's three probes due).
TEST_F(DiscoveryTest, LateReplyNotesArePairedByANoteOnTheSameInput) {
  Use(Ports(4, 2));
  SimDeviceOptions options;
  options.start_in_loader = true;
  options.loader_probe_answer = SimProbeAnswer::kNakNote;
  options.reply_delay = 35ms;
  options.output = 0;
  options.input = 3;
  devices_.push_back(std::make_unique<SimDevice>(*sim_, options));
  EXPECT_EQ(Pass(), kFindDeviceTaken);
  EXPECT_EQ(state().loaderIn.load(), 4u);
  EXPECT_EQ(state().loaderOut, 1u);
  EXPECT_EQ(state().probeFlags, kProbeFlagDeviceTaken | kProbeFlagNoteRule);
  const Bytes p1(PROBE_1.begin(), PROBE_1.end());
  const Bytes p2(PROBE_2.begin(), PROBE_2.end());
  EXPECT_EQ(SentMessages(*sim_), (std::vector<std::pair<std::uint32_t, Bytes>>{{0, p1},
                                                                               {0, p2},
                                                                               {1, p1},
                                                                               {1, p2},
                                                                               {1, p2},
                                                                               {0, p2},
                                                                               {0, p2},
                                                                               {0, p2},
                                                                               {0, p2},
                                                                               {0, p2}}));
}

// An answer that no output gives again is not handed to the transfer: here a
// PROBE_2_REPLY that came during the switch pause, from a peer that answers
// only PROBE_1.
TEST_F(DiscoveryTest, AnAnswerNoOutputConfirmsIsDropped) {
  Use(Ports(1, 1));
  peers_.push_back(std::make_unique<ScriptedPeer>(*sim_, 0, 0, [](std::span<const std::uint8_t> m) {
    if (m[4] != 0x01) return std::vector<SimReply>{};
    return std::vector<SimReply>{SimReply::SysEx(PROBE_1_REPLY, 1ms),
                                 SimReply::SysEx(PROBE_2_REPLY, 500ms)};
  }));
  EXPECT_EQ(Pass(), kFindSwitching);
  EXPECT_EQ(state().loaderIn.load(), 0u);
  EXPECT_EQ(state().loaderOut, 0u);
  EXPECT_EQ(state().probeFlags, kProbeFlagSwitchStarted);
  const Bytes p1(PROBE_1.begin(), PROBE_1.end());
  const Bytes p2(PROBE_2.begin(), PROBE_2.end());
  EXPECT_EQ(SentMessages(*sim_), (std::vector<std::pair<std::uint32_t, Bytes>>{{0, p1}, {0, p2}}));
}

// An application whose answer comes after the last output's probes still
// starts the switch, in the wait before the inputs close.
TEST_F(DiscoveryTest, ALateApplicationAnswerStartsTheSwitch) {
  Use(Ports(1, 1));
  SimDeviceOptions options;
  options.reply_delay = 30ms;
  devices_.push_back(std::make_unique<SimDevice>(*sim_, options));
  EXPECT_EQ(Pass(), kFindSwitching);
  EXPECT_EQ(state().probeFlags, kProbeFlagSwitchStarted);
  EXPECT_EQ(CountPauses(*sim_->virtual_clock(), 1000ms), 1u);
  EXPECT_EQ(Pass(), kFindDeviceTaken);
  EXPECT_EQ(state().loaderOut, 1u);
}

// A loader slower than the window: its answer to one pass's probe comes in
// the next pass, in the window of the first output, where no device is. A
// pass that starts right after another takes no answer there by timing.
TEST_F(DiscoveryTest, AnEarlierPasssAnswerIsNotTakenForTheFirstOutput) {
  Use(Ports(1, 2));
  SimDeviceOptions options;
  options.start_in_loader = true;
  options.reply_delay = 230ms;
  options.output = 1;
  options.input = 0;
  devices_.push_back(std::make_unique<SimDevice>(*sim_, options));
  for (int pass = 0; pass < MAX_FIND_ATTEMPTS; ++pass) {
    SCOPED_TRACE(pass);
    if (Pass() != kFindDeviceTaken) continue;
    EXPECT_EQ(state().loaderOut, 2u);
    break;
  }
}

// Nothing answers: the pass waits for late answers before it closes its
// inputs, and sends nothing more.
TEST_F(DiscoveryTest, NothingFoundWaitsOnceForLateAnswers) {
  Use(Ports(2, 3));
  const auto start = sim_->clock().Now();
  EXPECT_EQ(Pass(), kFindNothing);
  EXPECT_EQ(SentMessages(*sim_).size(), 6u);
  EXPECT_EQ(sim_->clock().Now() - start, 3 * 30ms + kProbeAnswerWindow);
}

TEST_F(DiscoveryTest, APassLeavesNoPortOpenWhateverHappened) {
  Use(Ports(3, 3));
  sim_->RefuseOutputPrepares(1, 0, kSimNoDevice);
  sim_->FailInputPrepare(2, MMSYSERR_NOMEM);
  EXPECT_EQ(Pass(), kFindNothing);
  EXPECT_EQ(sim_->PortsOpen(), 0u);
  // Output 1 refused both probes: no pause after either.
  EXPECT_EQ(CountPauses(*sim_->virtual_clock(), 10ms), 3u + 2u * 2u);
}

}  // namespace
}  // namespace torvane
