// The port set and the reply monitor against the simulated services.
#include "core/link/midi_link.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/wire/message_formats.h"
#include "sim/sim_midi_services.h"
#include "testing/rigs/upgrade_rig.h"

namespace torvane {
namespace {

using testing::Bytes;
using testing::CountCalls;
using testing::Ports;
using namespace std::chrono_literals;

// Gives each test a new link on simulated services with four inputs and two outputs. The helpers
// call MidiInProc directly on the test's own thread, so the link's state can be checked as soon as
// they return.
class MidiLinkTest : public ::testing::Test {
 protected:
  MidiLinkTest() : sim_(Ports(4, 2)), link_(sim_, sim_.clock()) { link_.ResetMidiState(); }

  // Hands the callback a buffer as the services would after filling slot `input`.
  void ReturnBuffer(std::uint32_t input, const Bytes& bytes) {
    // The bytes are copied in without a bounds check, so they must fit the slot's buffer of
    // MIDI_BUFFER_SIZE bytes.
    MidiHeader& header = *link_.QueuedInputHeader(input);
    std::copy(bytes.begin(), bytes.end(), header.lpData);
    // Tells the callback how much of the buffer is filled; 0 stands for a buffer handed back by a
    // reset.
    header.dwBytesRecorded = static_cast<std::uint32_t>(bytes.size());
    MidiLink::MidiInProc(&link_, link_.state().hMidiIn[input].load(), MIM_LONGDATA, input,
                         reinterpret_cast<std::uintptr_t>(&header), 0);
  }
  // A short message travels in the parameter itself, status in the low byte, so no buffer has to
  // be returned.
  void ShortMessage(std::uint32_t input, std::uint32_t message) {
    MidiLink::MidiInProc(&link_, link_.state().hMidiIn[input].load(), MIM_DATA, input, message, 0);
  }

  // Must stay declared before link_, which is constructed from it. Members are destroyed in
  // reverse order, so the services also outlive the link.
  SimMidiServices sim_;
  MidiLink link_;
};

TEST_F(MidiLinkTest, ResetBindsEveryHeaderToItsBuffer) {
  for (std::uint32_t slot = 0; slot < MAX_MIDI_PORTS; ++slot) {
    const MidiHeader& header = link_.state().inHeader[slot];
    // Each header needs the buffer of its own slot, or two inputs would write to the same place.
    EXPECT_EQ(header.lpData, link_.state().inBuffer[slot].data());
    EXPECT_EQ(header.dwBufferLength, MIDI_BUFFER_SIZE);
    EXPECT_EQ(header.dwFlags, MHDR_ISSTRM);
  }
}

TEST_F(MidiLinkTest, OpeningAnInputPreparesQueuesAndStartsItInThatOrder) {
  ASSERT_EQ(link_.OpenMidiInput(2), MMSYSERR_NOERROR);
  const auto log = sim_.CallLog();
  // A buffer has to be prepared before it can be queued, and queued before the input starts, or
  // the first message would find no buffer to go into.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].kind, SimCallKind::kInOpen);
  EXPECT_EQ(log[1].kind, SimCallKind::kInPrepareHeader);
  EXPECT_EQ(log[2].kind, SimCallKind::kInAddBuffer);
  EXPECT_EQ(log[3].kind, SimCallKind::kInStart);
  for (const auto& call : log) EXPECT_EQ(call.device, 2u);
  EXPECT_NE(link_.state().hMidiIn[2].load(), nullptr);
}

TEST_F(MidiLinkTest, AnInputWhoseHeaderCannotBePreparedStaysOpenAndSilent) {
  sim_.FailInputPrepare(1, MMSYSERR_NOMEM);
  // The failed prepare is not reported: the open counts as a success, and the port remains one
  // that CloseMidiPorts has to close.
  ASSERT_EQ(link_.OpenMidiInput(1), MMSYSERR_NOERROR);
  EXPECT_EQ(CountCalls(sim_, SimCallKind::kInAddBuffer), 0u);
  EXPECT_EQ(CountCalls(sim_, SimCallKind::kInStart), 0u);
  EXPECT_EQ(sim_.PortsOpen(), 1u);
  link_.CloseMidiPorts();
  EXPECT_EQ(sim_.PortsOpen(), 0u);
}

TEST_F(MidiLinkTest, FailedOpensLeaveTheirSlotsEmpty) {
  sim_.FailInputOpen(0, MMSYSERR_ALLOCATED);
  sim_.FailOutputOpen(1, MMSYSERR_ALLOCATED);
  EXPECT_EQ(link_.OpenMidiInput(0), MMSYSERR_ALLOCATED);
  EXPECT_EQ(link_.state().hMidiIn[0].load(), nullptr);
  EXPECT_EQ(link_.OpenMidiOutput(1), MMSYSERR_ALLOCATED);
  EXPECT_EQ(link_.state().hMidiOut, nullptr);
}

TEST_F(MidiLinkTest, ClosingWithNothingOpenCallsNothing) {
  link_.CloseMidiPorts();
  // This also shows that ResetMidiState, run by the fixture, makes no logged call.
  EXPECT_TRUE(sim_.CallLog().empty());
}

TEST_F(MidiLinkTest, ClosingStopsResetsAndClosesEachInputThenTheOutputOnce) {
  ASSERT_EQ(link_.OpenMidiInput(0), MMSYSERR_NOERROR);
  ASSERT_EQ(link_.OpenMidiInput(3), MMSYSERR_NOERROR);
  ASSERT_EQ(link_.OpenMidiOutput(1), MMSYSERR_NOERROR);
  sim_.ClearCallLog();

  link_.CloseMidiPorts();
  // The second close must find the slots empty and add nothing to the log.
  link_.CloseMidiPorts();

  std::vector<std::pair<SimCallKind, std::uint32_t>> calls;
  for (const auto& call : sim_.CallLog()) calls.emplace_back(call.kind, call.device);
  // Inputs 1 and 2 were not opened and are skipped. The reset comes before the close because winmm
  // refuses to close an input that still has a buffer queued.
  const std::vector<std::pair<SimCallKind, std::uint32_t>> expected = {
      {SimCallKind::kInStop, 0},  {SimCallKind::kInReset, 0}, {SimCallKind::kInClose, 0},
      {SimCallKind::kInStop, 3},  {SimCallKind::kInReset, 3}, {SimCallKind::kInClose, 3},
      {SimCallKind::kOutClose, 1}};
  EXPECT_EQ(calls, expected);
  for (const auto& call : sim_.CallLog())
    EXPECT_EQ(call.result, MMSYSERR_NOERROR) << ToString(call.kind);
  EXPECT_EQ(sim_.PortsOpen(), 0u);
  EXPECT_EQ(link_.state().hMidiOut, nullptr);
}

TEST_F(MidiLinkTest, SendSysExWaitsUntilTheOutputIsDone) {
  SimServicesOptions options = Ports(1, 1);
  // These services take as long as a real wire. At 10 bits a byte and 31,250 baud a byte needs 320
  // us, so the 8-byte probe needs 2.56 ms.
  options.latency = SimLatency::Din();
  SimMidiServices din(options);
  MidiLink link(din, din.clock());
  link.ResetMidiState();
  ASSERT_EQ(link.OpenMidiOutput(0), MMSYSERR_NOERROR);
  const auto start = din.Now();
  ASSERT_EQ(link.SendSysEx(PROBE_1.data(), kProbeLength), 0);
  EXPECT_GE(din.Now() - start, 8 * 320us);  // 8 bytes on a 31,250-baud wire
  EXPECT_EQ(link.state().outHeader.dwFlags & MHDR_ISSTRM, MHDR_ISSTRM);
  EXPECT_EQ(link.state().outHeader.dwBufferLength, kProbeLength);
}

TEST_F(MidiLinkTest, AnOutputThatNeverFinishesIsResetAfterTheSendLimit) {
  ASSERT_EQ(link_.OpenMidiOutput(0), MMSYSERR_NOERROR);
  sim_.StallOutput(0);
  const auto start = sim_.Now();
  EXPECT_EQ(link_.SendSysEx(PROBE_1.data(), kProbeLength), -1);
  // The lower bound shows that the output is given the full limit, the upper one that the wait
  // overshoots it by 2 ms at most.
  EXPECT_GE(sim_.Now() - start, kSendLimit);
  EXPECT_LE(sim_.Now() - start, kSendLimit + 2ms);
  EXPECT_EQ(CountCalls(sim_, SimCallKind::kOutReset), 1u);
  // The header is the link's again, and the output closes.
  EXPECT_EQ(link_.state().outHeader.dwFlags & MHDR_PREPARED, 0u);
  // winmm refuses to close an output with a buffer still pending, so this close depends on the
  // reset having released the header.
  link_.CloseMidiOutput();
  EXPECT_EQ(sim_.PortsOpen(), 0u);
}

TEST_F(MidiLinkTest, ARefusedPrepareSendsNothingAndSkipsTheProbePause) {
  ASSERT_EQ(link_.OpenMidiOutput(0), MMSYSERR_NOERROR);
  // One prepare is refused; the second SendProbe below goes through.
  sim_.RefuseOutputPrepares(0, 0, 1);
  EXPECT_EQ(link_.SendProbe(PROBE_1.data()), -1);
  EXPECT_EQ(CountCalls(sim_, SimCallKind::kOutLongMsg), 0u);
  // The pause follows a probe that was sent. With nothing sent there is no answer to give time to.
  EXPECT_TRUE(sim_.virtual_clock()->Sleeps().empty());

  EXPECT_EQ(link_.SendProbe(PROBE_1.data()), 0);
  ASSERT_EQ(sim_.virtual_clock()->Sleeps().size(), 1u);
  EXPECT_EQ(sim_.virtual_clock()->Sleeps()[0].length, 10ms);
}

TEST_F(MidiLinkTest, ReturnedBuffersAreRecognisedAndPutBack) {
  const Bytes p1(PROBE_1_REPLY.begin(), PROBE_1_REPLY.end());
  const Bytes p2(PROBE_2_REPLY.begin(), PROBE_2_REPLY.end());
  Bytes p1_long = p1;
  p1_long.push_back(0xF7);
  Bytes p2_off = p2;
  p2_off[3] = 0x01;
  struct Case {
    const char* what;
    Bytes bytes;
    std::uint32_t probe1In;
    std::uint32_t loaderIn;
    bool put_back;
  };
  // probe1In and loaderIn hold the input number plus one, so that 0 can mean none: a reply on
  // input 3 is stored as 4. A buffer with bytes in it is put back whether or not it was
  // recognised, while an empty one is not.
  const Case cases[] = {
      {"probe 2 reply on input 3", p2, 0, 4, true},
      {"probe 1 reply on input 3", p1, 4, 0, true},
      {"9 bytes starting with a reply", p1_long, 0, 0, true},
      {"8 bytes, one differs", p2_off, 0, 0, true},
      {"handed back by a reset", {}, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the marks of the case before, which would otherwise still be there for the
    // comparisons.
    link_.ResetMidiState();
    ASSERT_EQ(link_.OpenMidiInput(3), MMSYSERR_NOERROR);
    sim_.ClearCallLog();
    ReturnBuffer(3, c.bytes);
    EXPECT_EQ(link_.state().probe1In.load(), c.probe1In);
    EXPECT_EQ(link_.state().loaderIn.load(), c.loaderIn);
    // The buffer is still queued from the open, so a put-back is refused by
    // the services; what matters is whether it was attempted.
    EXPECT_EQ(CountCalls(sim_, SimCallKind::kInAddBuffer), c.put_back ? 1u : 0u);
    link_.CloseMidiPorts();
  }
}

TEST_F(MidiLinkTest, ProbeRepliesCountWhateverTheReplySlotHolds) {
  ASSERT_EQ(link_.OpenMidiInput(0), MMSYSERR_NOERROR);
  // Even with a transfer answer awaited, a probe reply is marked in loaderIn and leaves the reply
  // slot pending.
  link_.ArmReply();
  ReturnBuffer(0, Bytes(PROBE_2_REPLY.begin(), PROBE_2_REPLY.end()));
  EXPECT_EQ(link_.state().loaderIn.load(), 1u);
  EXPECT_EQ(link_.state().reply.load(), kReplyPending);
  link_.CloseMidiPorts();
}

TEST_F(MidiLinkTest, ARepliesSplitOverTwoBuffersIsPutBackTogether) {
  ASSERT_EQ(link_.OpenMidiInput(1), MMSYSERR_NOERROR);
  const Bytes reply(PROBE_2_REPLY.begin(), PROBE_2_REPLY.end());
  // The link keeps these 5 bytes and joins the next 3 to them, and only the full 8 count as a
  // reply.
  ReturnBuffer(1, Bytes(reply.begin(), reply.begin() + 5));
  EXPECT_EQ(link_.state().loaderIn.load(), 0u);
  ReturnBuffer(1, Bytes(reply.begin() + 5, reply.end()));
  EXPECT_EQ(link_.state().loaderIn.load(), 2u);

  // A reply's bytes at the end of a longer message are no reply.
  link_.RecordLoaderIn(0);
  // Leaves an unfinished message behind. The F0 of the next buffer must discard it, or the two
  // would add up to 11 bytes and the reply would be missed.
  ReturnBuffer(1, Bytes{0xF0, 0x7E, 0x00});
  ReturnBuffer(1, reply);  // starts afresh at its F0
  EXPECT_EQ(link_.state().loaderIn.load(), 2u);
  link_.RecordLoaderIn(0);
  ReturnBuffer(1, Bytes{0xF0, 0x01, 0x02, 0x03});
  ReturnBuffer(1, Bytes(reply.begin() + 1, reply.end()));  // 4 + 7 bytes
  EXPECT_EQ(link_.state().loaderIn.load(), 0u);
  link_.CloseMidiPorts();
}

TEST_F(MidiLinkTest, NotesGoToTheReplySlotOnlyWhileAnAnswerIsAwaited) {
  struct Case {
    const char* what;
    bool awaiting;
    std::uint32_t message;
    std::int32_t reply;
    std::uint32_t noteIn;
  };
  // An awaited ACK or NAK goes to the reply slot and leaves noteIn at 0. With nothing awaited the
  // same note is recorded in noteIn as the input number plus one, 3 for input 2. The other
  // messages change neither.
  const Case cases[] = {
      {"ACK awaited", true, ACK_NOTE, kReplyAck, 0},
      {"NAK awaited", true, NAK_NOTE, kReplyNak, 0},
      {"other velocity awaited", true, 0x535190, kReplyPending, 0},
      {"channel 2 awaited", true, 0x545191, kReplyPending, 0},
      {"note off awaited", true, 0x006180, kReplyPending, 0},
      // Not awaited: the slot keeps what it held (-1, which no note stores).
      {"ACK not awaited", false, ACK_NOTE, kReplyPending, 3},
      {"NAK not awaited", false, NAK_NOTE, kReplyPending, 3},
      {"clock not awaited", false, 0xF8, kReplyPending, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    link_.ResetMidiState();
    if (c.awaiting) {
      link_.ArmReply();
    } else {
      // Leaves the slot pending with awaitingReply at 0, the state in which a note counts as a
      // probe's answer.
      link_.RearmReply();
    }
    ShortMessage(2, c.message);
    EXPECT_EQ(link_.state().reply.load(), c.reply);
    EXPECT_EQ(link_.state().noteIn.load(), c.noteIn);
    // Taking an answer does not end the waiting: the flag is still 1 after an ACK or NAK was
    // stored.
    EXPECT_EQ(link_.state().awaitingReply.load(), c.awaiting ? 1 : 0);
  }
}

TEST(AnswerCountTest, MoreAnswersThanOffersThatMayHaveLeftProveARepeat) {
  using O = SendOutcome;
  struct Case {
    const char* what;
    std::vector<SendOutcome> offers;
    std::uint32_t answers;
    bool repeated;
  };
  // An offer counts if it was sent or timed out, but not if its header was refused. Repeated holds
  // once there are more answers than such offers: kNotSent and kSent make one, so a second answer
  // is one too many.
  const Case cases[] = {
      {"nothing offered, nothing heard", {}, 0, false},
      {"an answer nobody asked for", {}, 1, true},
      {"one answer each", {O::kSent, O::kSent}, 2, false},
      {"an answer still due", {O::kSent, O::kSent}, 1, false},
      {"one answer too many", {O::kSent}, 2, true},
      {"a send held past the limit may have left", {O::kTimedOut}, 1, false},
      {"a refused header asks nothing", {O::kNotSent, O::kSent}, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AnswerCount count;
    for (const SendOutcome offer : c.offers) count.Asked(offer);
    for (std::uint32_t i = 0; i < c.answers; ++i) count.Stored();
    EXPECT_EQ(count.Repeated(), c.repeated);
  }
}

TEST(AnswerCountTest, ResetForgetsBothSides) {
  AnswerCount count;
  count.Asked(SendOutcome::kSent);
  count.Stored();
  count.Stored();
  ASSERT_TRUE(count.Repeated());
  count.Reset();
  EXPECT_FALSE(count.Repeated());
  // The question asked before the reset is forgotten too.
  count.Stored();
  // One answer against no question. Had the old question been kept, 1 against 1 would not be a
  // repeat.
  EXPECT_TRUE(count.Repeated());
}

TEST_F(MidiLinkTest, OnlyNotesTakenAsAnswersAreCounted) {
  link_.ResetAnswerCounts();
  // A note while nothing is awaited is a probe's answer, not a reply.
  ShortMessage(1, ACK_NOTE);
  EXPECT_FALSE(link_.state().answers.Repeated());
  link_.ArmReply();
  // ArmReply does not count a question by itself; without this call the first ACK would already be
  // a repeat.
  link_.CountAsked(SendOutcome::kSent);
  ShortMessage(1, ACK_NOTE);
  EXPECT_FALSE(link_.state().answers.Repeated());
  ShortMessage(1, 0x535190);  // no reply note
  EXPECT_FALSE(link_.state().answers.Repeated());
  ShortMessage(1, NAK_NOTE);
  // Two answers now stand against one question. The slot was not armed again after the ACK and
  // still took the NAK.
  EXPECT_TRUE(link_.state().answers.Repeated());
}

TEST_F(MidiLinkTest, ResetHandsBuffersBackWithoutThemBeingQueuedAgain) {
  ASSERT_EQ(link_.OpenMidiInput(0), MMSYSERR_NOERROR);
  // Drops the kInAddBuffer call made by the open, so that the count below covers the close alone.
  sim_.ClearCallLog();
  link_.CloseMidiPorts();
  // A re-queue during the reset would leave a buffer queued and make the
  // close fail.
  EXPECT_EQ(CountCalls(sim_, SimCallKind::kInAddBuffer), 0u);
  for (const auto& call : sim_.CallLog())
    EXPECT_EQ(call.result, MMSYSERR_NOERROR) << ToString(call.kind);
}

// A link made for more ports than a one-device run takes (a survey's): each
// of its slots hears its own input, and the answers are marked on the input
// they came on however high its number; a number past the slots opens
// nothing, and a link made as the dialog's takes ten.
TEST(MidiLinkPorts, AsManySlotsAsTheLinkIsMadeFor) {
  // The services have 70 inputs, so the refusals of 64 and, further down, of 10 come from the
  // number of slots in the link and not from a missing device.
  SimMidiServices sim(Ports(70, 1));
  MidiLink wide(sim, sim.clock(), 64);
  wide.ResetMidiState();
  ASSERT_EQ(wide.OpenMidiInput(63), MMSYSERR_NOERROR);
  ASSERT_EQ(wide.OpenMidiInput(40), MMSYSERR_NOERROR);
  EXPECT_EQ(wide.OpenMidiInput(64), MMSYSERR_BADDEVICEID);
  EXPECT_EQ(sim.PortsOpen(), 2u);

  MidiHeader& header = *wide.QueuedInputHeader(63);
  std::copy(PROBE_2_REPLY.begin(), PROBE_2_REPLY.end(), header.lpData);
  header.dwBytesRecorded = kProbeLength;
  MidiLink::MidiInProc(&wide, wide.state().hMidiIn[63].load(), MIM_LONGDATA, 63,
                       reinterpret_cast<std::uintptr_t>(&header), 0);
  // No reply is awaited here, so the note is marked as a probe's answer.
  MidiLink::MidiInProc(&wide, wide.state().hMidiIn[40].load(), MIM_DATA, 40, ACK_NOTE, 0);
  // A callback for a slot the link does not have is dropped.
  MidiLink::MidiInProc(&wide, nullptr, MIM_DATA, 64, ACK_NOTE, 0);

  EXPECT_EQ(wide.ProbeAnswersNow(), Probe2ReplyBit(63) | ProbeNoteBit(40));
  // Input number plus one here too, while the masks and the loader_answers index use the plain
  // number.
  EXPECT_EQ(wide.state().loaderIn.load(), 64u);
  EXPECT_EQ(wide.state().noteIn.load(), 41u);
  EXPECT_EQ(wide.state().loader_answers[63].load(), 1u);
  EXPECT_EQ(wide.state().loader_answers[40].load(), 1u);
  // The dropped callback for slot 64 is not in the total.
  EXPECT_EQ(wide.state().probe_answer_count.load(), 2);
  // Cleared by kind: the note stays.
  EXPECT_EQ(wide.ClearProbeAnswers(kProbe2ReplyBits) & kProbe2ReplyBits, Probe2ReplyBit(63));
  EXPECT_EQ(wide.ProbeAnswersNow(), ProbeNoteBit(40));

  MidiLink narrow(sim, sim.clock());
  narrow.ResetMidiState();
  EXPECT_EQ(narrow.ports(), MAX_MIDI_PORTS);
  EXPECT_EQ(narrow.OpenMidiInput(10), MMSYSERR_BADDEVICEID);
  EXPECT_EQ(narrow.OpenMidiInput(9), MMSYSERR_NOERROR);
}

// Which answer a pairing takes first when several came: a loader's reply
// before a note before an application's reply, and of one kind the lowest
// input, as the passes have always read them.
TEST(ProbeAnswersTest, FirstMarkAndMasks) {
  struct Case {
    const char* what;
    ProbeAnswers answers;
    ProbeAnswers first;
    std::uint32_t input;
  };
  // FirstInput gives 0 when there is no answer, the same as for an answer on input 0, so check
  // that there is an answer before using the number.
  const Case cases[] = {
      {"none", {}, {}, 0},
      {"one", ProbeNoteBit(12), ProbeNoteBit(12), 12},
      {"reply on a higher input before a note", ProbeNoteBit(3) | Probe2ReplyBit(50),
       Probe2ReplyBit(50), 50},
      {"lowest input of one kind", Probe2ReplyBit(33) | Probe2ReplyBit(11), Probe2ReplyBit(11), 11},
      {"both kinds on one input", ProbeAnswers::Input(7, kAnswerProbe2Reply | kAnswerNote),
       Probe2ReplyBit(7), 7},
      {"an application's reply last", Probe1ReplyBit(0) | ProbeNoteBit(63), ProbeNoteBit(63), 63},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.answers.First(), c.first);
    EXPECT_EQ(c.answers.FirstInput(), c.input);
  }
  const ProbeAnswers some = Probe2ReplyBit(2) | ProbeNoteBit(2) | Probe1ReplyBit(45);
  // A kind mask covers every input, so it needs no input number: this one keeps the reply on input
  // 2 and drops the note beside it.
  EXPECT_EQ(some & kProbe2ReplyBits, Probe2ReplyBit(2));
  EXPECT_EQ(some & ~kProbe1ReplyBits, Probe2ReplyBit(2) | ProbeNoteBit(2));
  EXPECT_FALSE(some & kProbeNoteBits & Probe1ReplyBit(45));
  // The masks reach past the 64 inputs of the widest link above.
  EXPECT_TRUE(kAllProbeAnswers & ProbeNoteBit(100));
}

}  // namespace
}  // namespace torvane
