// The simulated services must behave as WinMM does wherever the link relies
// on it, and their virtual time must be exact.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/link/midi_link.h"
#include "core/wire/message_formats.h"
#include "sim/scripted_peer.h"
#include "sim/sim_midi_services.h"

namespace torvane {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Duration = Clock::Duration;

// Names carry their index, so port 1 is "In 1" or "Out 1", and a count of 0 leaves that side
// without ports. Virtual time is the default; tests that need callbacks to run against the wall
// clock ask for kReal.
SimServicesOptions Ports(std::uint32_t inputs, std::uint32_t outputs,
                         SimTimeMode time = SimTimeMode::kVirtual) {
  SimServicesOptions options;
  options.time = time;
  for (std::uint32_t i = 0; i < inputs; ++i) options.inputs.push_back("In " + std::to_string(i));
  for (std::uint32_t i = 0; i < outputs; ++i) options.outputs.push_back("Out " + std::to_string(i));
  return options;
}

// A raw input callback that writes down what it gets, and where.
struct Recorder {
  struct Event {
    std::uint32_t message;
    // What this holds depends on the message: the header's address for MIM_LONGDATA, the packed
    // bytes for MIM_DATA.
    std::uintptr_t param;
    Bytes data;  // MIM_LONGDATA: the bytes recorded
    bool on_caller_thread;
    Duration at;
  };

  // This must be set before the input is opened, because the open itself already calls back with
  // MIM_OPEN and the callback asks the services for the time.
  SimMidiServices* services = nullptr;
  // The thread that creates the Recorder counts as the caller, so it has to be created on the
  // thread that makes the service calls.
  std::thread::id caller = std::this_thread::get_id();
  // When set, a filled buffer goes straight back into the queue from inside the callback, so one
  // buffer can carry a message of any length.
  bool requeue = false;
  // No lock guards this list. The tests read it after a call such as midiInReset, midiInClose or
  // the clock's Sleep has returned, or after the services are gone.
  std::vector<Event> events;

  static void Callback(void* context, HMIDIIN hmi, std::uint32_t wMsg, std::uintptr_t /*instance*/,
                       std::uintptr_t param1, std::uintptr_t /*param2*/) {
    auto* self = static_cast<Recorder*>(context);
    Event event{
        wMsg, param1, {}, std::this_thread::get_id() == self->caller, self->services->Now()};
    if (wMsg == MIM_LONGDATA) {
      auto* header = reinterpret_cast<MidiHeader*>(param1);
      // The bytes are copied before the buffer is queued again, since the next part of the message
      // may overwrite them.
      event.data.assign(header->lpData, header->lpData + header->dwBytesRecorded);
      // A buffer with zero bytes is one that a reset is handing back. Queuing that again would
      // leave the input holding a buffer, and its close would be refused.
      if (self->requeue && header->dwBytesRecorded != 0)
        self->services->midiInAddBuffer(hmi, header);
    }
    self->events.push_back(std::move(event));
  }

  std::vector<std::uint32_t> Messages() const {
    std::vector<std::uint32_t> messages;
    for (const Event& event : events) messages.push_back(event.message);
    return messages;
  }
};

// The header points into the object's own array, so a Buffer must stay where it is: a copy's
// header would still point at the first one's bytes. The 256 bytes are also what the expected
// splits of long messages are worked out from.
struct Buffer {
  std::array<std::uint8_t, 256> bytes{};
  MidiHeader header;
  Buffer() {
    header.lpData = bytes.data();
    header.dwBufferLength = static_cast<std::uint32_t>(bytes.size());
    header.dwFlags = MHDR_ISSTRM;
  }
};

// An input opened with a Recorder behind it.
struct RawInput {
  SimMidiServices& services;
  // Its address is handed to midiInOpen as the callback's context, so the RawInput must not move
  // or go away while callbacks can still come. There is no destructor that closes the input; the
  // tests do that themselves.
  Recorder recorder;
  HMIDIIN handle = nullptr;

  explicit RawInput(SimMidiServices& s, std::uint32_t device = 0) : services(s) {
    recorder.services = &s;
    // A constructor cannot use the ASSERT macros, which return from the function, so a failed open
    // is reported and the test goes on.
    EXPECT_EQ(s.midiInOpen(&handle, device, &Recorder::Callback, &recorder, device),
              MMSYSERR_NOERROR);
  }
  // The header has to be prepared before it is added, or the add is refused with
  // MIDIERR_UNPREPARED. A failed ASSERT leaves just this helper, not the test that called it.
  void Queue(Buffer& buffer) {
    ASSERT_EQ(services.midiInPrepareHeader(handle, &buffer.header), MMSYSERR_NOERROR);
    ASSERT_EQ(services.midiInAddBuffer(handle, &buffer.header), MMSYSERR_NOERROR);
  }
};

std::vector<SimCallKind> Kinds(const std::vector<SimCall>& log) {
  std::vector<SimCallKind> kinds;
  for (const SimCall& call : log) kinds.push_back(call.kind);
  return kinds;
}

// ------------------------------------------------------------ reset and close

class SimResetTest : public ::testing::TestWithParam<SimTimeMode> {};

// The same steps run once in virtual and once in real time, so neither mode may hand buffers back
// later than the reset.
TEST_P(SimResetTest, HandsEveryQueuedBufferBackWithZeroBytesBeforeItReturns) {
  SimMidiServices services(Ports(1, 0, GetParam()));
  RawInput input(services);
  Buffer first, second;
  input.Queue(first);
  input.Queue(second);
  ASSERT_EQ(services.midiInStart(input.handle), MMSYSERR_NOERROR);

  // WinMM refuses to close an input that still holds buffers.
  EXPECT_EQ(services.midiInClose(input.handle), MIDIERR_STILLPLAYING);

  ASSERT_EQ(services.midiInStop(input.handle), MMSYSERR_NOERROR);
  ASSERT_EQ(services.midiInReset(input.handle), MMSYSERR_NOERROR);
  // Read at once: the callbacks must already have run.
  ASSERT_EQ(input.recorder.Messages(),
            (std::vector<std::uint32_t>{MIM_OPEN, MIM_LONGDATA, MIM_LONGDATA}));
  // Event 0 is the MIM_OPEN, so the buffers are events 1 and 2, and they must come back in the
  // order they were queued.
  EXPECT_EQ(input.recorder.events[1].param, reinterpret_cast<std::uintptr_t>(&first.header));
  EXPECT_EQ(input.recorder.events[2].param, reinterpret_cast<std::uintptr_t>(&second.header));
  for (const Buffer* buffer : {&first, &second}) {
    EXPECT_EQ(buffer->header.dwBytesRecorded, 0u);
    // The mask looks at two flags: DONE must be set and INQUEUE cleared. Other flags, such as
    // PREPARED, are left out of the comparison.
    EXPECT_EQ(buffer->header.dwFlags & (MHDR_DONE | MHDR_INQUEUE), MHDR_DONE);
  }
  // The callbacks run on a thread of the services, the one for the open included and in virtual
  // time too, so code under test cannot come to rely on being called on its own thread.
  for (const Recorder::Event& event : input.recorder.events) EXPECT_FALSE(event.on_caller_thread);

  EXPECT_EQ(services.midiInClose(input.handle), MMSYSERR_NOERROR);
  EXPECT_EQ(input.recorder.events.back().message, MIM_CLOSE);
  EXPECT_EQ(services.PortsOpen(), 0u);
}

INSTANTIATE_TEST_SUITE_P(BothTimes, SimResetTest,
                         ::testing::Values(SimTimeMode::kVirtual, SimTimeMode::kReal));

TEST(SimServices, LinkCallsAreLoggedInOrderAndItsCloseFindsNoBufferQueued) {
  // With two inputs the link can open input 1 and output 0, so a log entry that mixed up the two
  // numbers would show.
  SimMidiServices services(Ports(2, 1));
  MidiLink link(services, services.clock());
  link.ResetMidiState();

  ASSERT_EQ(link.OpenMidiInput(1), MMSYSERR_NOERROR);
  ASSERT_EQ(link.OpenMidiOutput(0), MMSYSERR_NOERROR);
  ASSERT_EQ(link.SendSysEx(PROBE_1.data(), kProbeLength), 0);
  link.CloseMidiPorts();

  struct Expected {
    SimCallKind kind;
    std::uint32_t device;
    MidiResult result;
  };
  // Opening the input makes four calls, opening the output one, sending three and closing four.
  // The reset stands before the close of the input; without it the queued buffer would make that
  // close fail with MIDIERR_STILLPLAYING instead of 0. No call unprepares the input's header.
  const Expected expected[] = {
      {SimCallKind::kInOpen, 1, 0},      {SimCallKind::kInPrepareHeader, 1, 0},
      {SimCallKind::kInAddBuffer, 1, 0}, {SimCallKind::kInStart, 1, 0},
      {SimCallKind::kOutOpen, 0, 0},     {SimCallKind::kOutPrepareHeader, 0, 0},
      {SimCallKind::kOutLongMsg, 0, 0},  {SimCallKind::kOutUnprepareHeader, 0, 0},
      {SimCallKind::kInStop, 1, 0},      {SimCallKind::kInReset, 1, 0},
      {SimCallKind::kInClose, 1, 0},     {SimCallKind::kOutClose, 0, 0},
  };
  const std::vector<SimCall> log = services.CallLog();
  // The sizes must agree before the loop, which indexes both lists with the same number.
  ASSERT_EQ(log.size(), std::size(expected));
  for (std::size_t i = 0; i < log.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_STREQ(ToString(log[i].kind), ToString(expected[i].kind));
    EXPECT_EQ(log[i].device, expected[i].device);
    EXPECT_EQ(log[i].result, expected[i].result);
  }
  // Entry 6, counted from 0, is the long message, and the log keeps the bytes that were sent with
  // it.
  EXPECT_EQ(log[6].bytes, Bytes(PROBE_1.begin(), PROBE_1.end()));
  EXPECT_EQ(services.InputCounts(1).opens, 1u);
  EXPECT_EQ(services.InputCounts(1).closes, 1u);
  EXPECT_EQ(services.PortsOpen(), 0u);

  // The header stays prepared from this opening; the next one prepares it
  // again and must be accepted.
  services.ClearCallLog();
  ASSERT_EQ(link.OpenMidiInput(1), MMSYSERR_NOERROR);
  EXPECT_EQ(services.CallLog()[1].result, MMSYSERR_NOERROR);
  link.CloseMidiPorts();
}

TEST(SimServices, CloseWaitsForACallbackInProgressAndNoneRunsAfterIt) {
  // Real time is needed here: the callback has to be still running on its own thread while this
  // thread closes the input.
  SimMidiServices services(Ports(1, 0, SimTimeMode::kReal));
  // The callback's thread writes these and the test's thread reads them, hence the atomics.
  struct Slow {
    std::atomic<bool> entered{false};
    std::atomic<bool> finished{false};
    std::atomic<int> data_calls{0};
  } slow;
  auto callback = [](void* context, HMIDIIN, std::uint32_t wMsg, std::uintptr_t, std::uintptr_t,
                     std::uintptr_t) {
    auto* s = static_cast<Slow*>(context);
    if (wMsg != MIM_DATA) return;
    ++s->data_calls;
    // The two flags stand on either side of the 30 ms pause. The test starts closing once the
    // first is set, so a close that did not wait would return with the second still false.
    s->entered = true;
    std::this_thread::sleep_for(30ms);
    s->finished = true;
  };
  HMIDIIN handle = nullptr;
  ASSERT_EQ(services.midiInOpen(&handle, 0, callback, &slow, 0), MMSYSERR_NOERROR);
  ASSERT_EQ(services.midiInStart(handle), MMSYSERR_NOERROR);
  services.InjectShort(0, ACK_NOTE);
  while (!slow.entered) std::this_thread::yield();

  services.midiInStop(handle);
  services.midiInReset(handle);
  ASSERT_EQ(services.midiInClose(handle), MMSYSERR_NOERROR);
  EXPECT_TRUE(slow.finished);

  // Nothing reaches the closed handle; the message is counted instead.
  services.InjectShort(0, ACK_NOTE);
  while (services.Dropped().input_not_listening == 0) std::this_thread::yield();
  // The count of dropped messages has gone up by now, which shows that the second message was
  // dealt with and did not reach the callback.
  EXPECT_EQ(slow.data_calls, 1);
}

// ------------------------------------------------------------ input delivery

TEST(SimServices, SysExFillsAsManyBuffersAsItNeeds) {
  // A chunk of 0 means no splitting by size, and breaks are byte offsets at which the transfer is
  // cut: {4} turns 8 bytes into 4 and 4.
  struct Case {
    const char* name;
    std::size_t length;
    std::uint32_t chunk;
    std::vector<std::size_t> breaks;
    bool requeue;
    std::vector<std::size_t> buffers;  // bytes in each returned buffer
    std::uint32_t dropped;
  };
  // Buffers hold 256 bytes, so 600 bytes come back as 256 + 256 + 88. In the last row the single
  // buffer is not queued again: it returns full and the remaining 44 bytes count as one drop.
  const Case cases[] = {
      {"probe reply", 8, 0, {}, true, {8}, 0},
      {"longer than a buffer", 300, 0, {}, true, {256, 44}, 0},
      {"over three buffers", 600, 0, {}, true, {256, 256, 88}, 0},
      {"small USB chunks", 8, 3, {}, true, {3, 3, 2}, 0},
      {"split transfer", 8, 0, {4}, true, {4, 4}, 0},
      {"no buffer for the rest", 300, 0, {}, false, {256}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimServicesOptions options = Ports(1, 0);
    options.sysex_chunk = c.chunk;
    SimMidiServices services(options);
    RawInput input(services);
    input.recorder.requeue = c.requeue;
    Buffer buffer;
    input.Queue(buffer);
    services.midiInStart(input.handle);

    Bytes sent(c.length);
    // Data bytes inside a SysEx message must stay below 0x80, so the counting pattern is cut to 7
    // bits. It still shows bytes that are missing or out of order. The first and last are then
    // replaced by the F0 and F7 that frame the message.
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<std::uint8_t>(i & 0x7F);
    sent.front() = 0xF0;
    sent.back() = 0xF7;
    services.InjectSysEx(0, sent, 0us, c.breaks);
    // Injected input is delivered as virtual time passes, so without this sleep there might be
    // nothing to look at yet.
    services.clock().Sleep(1ms);

    std::vector<std::size_t> sizes;
    Bytes received;
    for (const Recorder::Event& event : input.recorder.events) {
      if (event.message != MIM_LONGDATA) continue;
      sizes.push_back(event.data.size());
      received.insert(received.end(), event.data.begin(), event.data.end());
    }
    EXPECT_EQ(sizes, c.buffers);
    // A message that lost its end cannot equal what was sent, so the bytes are compared just for
    // the rows without a drop.
    if (c.dropped == 0) {
      EXPECT_EQ(received, sent);
    }
    EXPECT_EQ(services.Dropped().sysex_without_buffer, c.dropped);
    // With requeue on, the buffer is waiting in the queue again, and the close would be refused
    // without this reset. The sizes were collected above, so its return with zero bytes does not
    // count as a part.
    services.midiInReset(input.handle);
    services.midiInClose(input.handle);
  }
}

TEST(SimServices, DeliversOnlyWhileStartedAndPacksShortMessagesStatusFirst) {
  SimMidiServices services(Ports(1, 0));
  RawInput input(services);
  services.InjectShort(0, NAK_NOTE);
  // The pause lets the first message come due while the input is still stopped. Without it the
  // message could be judged after the start below.
  services.clock().Sleep(1ms);
  services.midiInStart(input.handle);
  services.InjectShort(0, NAK_NOTE);
  services.clock().Sleep(1ms);
  services.midiInStop(input.handle);
  services.InjectShort(0, NAK_NOTE);
  services.clock().Sleep(1ms);

  ASSERT_EQ(input.recorder.Messages(), (std::vector<std::uint32_t>{MIM_OPEN, MIM_DATA}));
  // 90 61 00 stays a Note On with velocity 0, never turned into a Note Off.
  EXPECT_EQ(input.recorder.events[1].param, 0x00006190u);
  // Of the three messages, the one before the start and the one after the stop are counted here.
  EXPECT_EQ(services.Dropped().input_not_listening, 2u);
  services.midiInClose(input.handle);
}

// ------------------------------------------------------------ output and latency

TEST(SimServices, LatencyShapesWhenMessagesArriveAndWhenTheOutputLetsGo) {
  struct Case {
    const char* name;
    SimLatency latency;
    bool still_playing;  // the first unprepare says so
    Duration heard_at;   // the peer has the probe
    Duration answer_at;  // the tool has the reply
  };
  // The probe and its reply are 8 bytes each. Over DIN the probe takes 8 * 320 = 2560 microseconds
  // and the reply as long again, so it is complete at 5120. A fixed latency of 1 ms applies once
  // each way, giving 1 and 2 ms, but does not keep the output busy.
  const Case cases[] = {
      {"none", SimLatency::None(), false, 0us, 0us},
      {"USB 1 ms", SimLatency::Fixed(1ms), false, 1ms, 2ms},
      {"DIN", SimLatency::Din(), true, 8 * 320us, 16 * 320us},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimServicesOptions options = Ports(1, 1);
    options.latency = c.latency;
    SimMidiServices services(options);
    // The peer answers whatever it hears with the same reply and no delay of its own, so the times
    // measured below come from the latency alone.
    ScriptedPeer peer(services, 0, 0, [](std::span<const std::uint8_t>) {
      return std::vector<SimReply>{SimReply::SysEx(PROBE_2_REPLY)};
    });
    RawInput input(services);
    Buffer buffer;
    input.Queue(buffer);
    services.midiInStart(input.handle);

    HMIDIOUT out = nullptr;
    ASSERT_EQ(services.midiOutOpen(&out, 0), MMSYSERR_NOERROR);
    Bytes probe(PROBE_2.begin(), PROBE_2.end());
    MidiHeader header;
    header.lpData = probe.data();
    header.dwBufferLength = static_cast<std::uint32_t>(probe.size());
    header.dwFlags = MHDR_ISSTRM;
    ASSERT_EQ(services.midiOutPrepareHeader(out, &header), MMSYSERR_NOERROR);
    ASSERT_EQ(services.midiOutLongMsg(out, &header), MMSYSERR_NOERROR);
    if (c.still_playing) {
      EXPECT_EQ(services.midiOutClose(out), MIDIERR_STILLPLAYING);
      // The refused unprepare is what moves the virtual clock on to the end of the transmission. A
      // caller that keeps retrying would otherwise never see time pass.
      EXPECT_EQ(services.midiOutUnprepareHeader(out, &header), MIDIERR_STILLPLAYING);
      // Virtual time: the spin let the wire time pass, so once is enough.
      EXPECT_EQ(services.Now(), 8 * 320us);
    }
    EXPECT_EQ(services.midiOutUnprepareHeader(out, &header), MMSYSERR_NOERROR);
    // A successful unprepare clears PREPARED and leaves DONE set.
    EXPECT_EQ(header.dwFlags & (MHDR_PREPARED | MHDR_DONE), MHDR_DONE);
    EXPECT_EQ(services.midiOutClose(out), MMSYSERR_NOERROR);

    // Ten milliseconds cover the slowest row, whose reply is complete after 5.12 ms.
    services.clock().Sleep(10ms);
    ASSERT_EQ(peer.Received().size(), 1u);
    EXPECT_EQ(peer.Received()[0].at, c.heard_at);
    // The first event is the MIM_OPEN, the second the reply in one buffer.
    ASSERT_EQ(input.recorder.events.size(), 2u);
    EXPECT_EQ(input.recorder.events[1].at, c.answer_at);
    EXPECT_EQ(input.recorder.events[1].data, Bytes(PROBE_2_REPLY.begin(), PROBE_2_REPLY.end()));
    services.midiInReset(input.handle);
    services.midiInClose(input.handle);
  }
}

TEST(SimServices, LinkSpinsOnUnprepareOnceInVirtualTime) {
  SimServicesOptions options = Ports(0, 1);
  options.latency = SimLatency::Din();
  SimMidiServices services(options);
  MidiLink link(services, services.clock());
  link.ResetMidiState();
  ASSERT_EQ(link.OpenMidiOutput(0), MMSYSERR_NOERROR);
  ASSERT_EQ(link.SendSysEx(PROBE_1.data(), kProbeLength), 0);

  const std::vector<SimCall> log = services.CallLog();
  // The five entries are the open, the prepare, the long message, the refused unprepare and the
  // accepted one. The refusal is entry 3, and the success at 2560 microseconds is entry 4.
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(log[3].kind, SimCallKind::kOutUnprepareHeader);
  EXPECT_EQ(log[3].result, MIDIERR_STILLPLAYING);
  EXPECT_EQ(log[3].repeats, 1u);
  EXPECT_EQ(log[4].result, MMSYSERR_NOERROR);
  EXPECT_EQ(log[4].at, 8 * 320us);
  // Nobody listens on that output.
  services.clock().Sleep(1ms);
  EXPECT_EQ(services.Dropped().output_unheard, 1u);
}

// ------------------------------------------------------------ failures

TEST(SimServices, InputOpenAndPrepareFailuresReachTheLink) {
  struct Case {
    const char* name;
    bool fail_open;
    MidiResult open_result;
    std::vector<SimCallKind> calls;
  };
  // A refused prepare is not passed on: OpenMidiInput still returns MMSYSERR_NOERROR, but it stops
  // there and neither adds a buffer nor starts the input.
  const Case cases[] = {
      {"open refused", true, MMSYSERR_NOMEM, {SimCallKind::kInOpen}},
      {"prepare refused",
       false,
       MMSYSERR_NOERROR,
       {SimCallKind::kInOpen, SimCallKind::kInPrepareHeader}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimMidiServices services(Ports(1, 0));
    if (c.fail_open) {
      services.FailInputOpen(0, MMSYSERR_NOMEM);
    } else {
      services.FailInputPrepare(0, MMSYSERR_NOMEM);
    }
    MidiLink link(services, services.clock());
    link.ResetMidiState();
    EXPECT_EQ(link.OpenMidiInput(0), c.open_result);
    EXPECT_EQ(Kinds(services.CallLog()), c.calls);
    // The handle is kept when just the prepare failed, so that the later close can still release
    // the port.
    EXPECT_EQ(link.state().hMidiIn[0].load() != nullptr, !c.fail_open);

    // Open or not, the input hears nothing.
    services.InjectSysEx(0, Bytes(PROBE_2_REPLY.begin(), PROBE_2_REPLY.end()));
    services.clock().Sleep(1ms);
    EXPECT_EQ(link.state().loaderIn.load(), 0u);
    link.CloseMidiPorts();
    EXPECT_EQ(services.PortsOpen(), 0u);
    // An input that was opened is closed exactly once even though it was never started; one that
    // failed to open gets no close at all.
    EXPECT_EQ(services.InputCounts(0).closes, c.fail_open ? 0u : 1u);
  }
}

TEST(SimServices, OutputPrepareRefusalsFollowTheirWindow) {
  struct Case {
    const char* name;
    std::uint32_t first;
    std::uint32_t count;
    std::array<int, 4> sends;  // SendSysEx results in order
  };
  // The first number is how many prepares still pass, the second how many are refused after that.
  // With 1 and 2, send 0 passes, sends 1 and 2 fail and send 3 passes again. kSimNoDevice serves
  // as a count that outlasts the four sends.
  const Case cases[] = {
      {"the next one", 0, 1, {-1, 0, 0, 0}},
      {"from the third on", 2, kSimNoDevice, {0, 0, -1, -1}},
      {"second and third", 1, 2, {0, -1, -1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimMidiServices services(Ports(0, 1));
    MidiLink link(services, services.clock());
    link.ResetMidiState();
    ASSERT_EQ(link.OpenMidiOutput(0), MMSYSERR_NOERROR);
    services.RefuseOutputPrepares(0, c.first, c.count);
    int long_messages = 0;
    for (std::size_t i = 0; i < c.sends.size(); ++i) {
      EXPECT_EQ(link.SendSysEx(PROBE_1.data(), kProbeLength), c.sends[i]) << "send " << i;
      if (c.sends[i] == 0) ++long_messages;
    }
    int logged = 0;
    // The comparison adds 1 for a long message and 0 for any other call. A send whose prepare was
    // refused must stop before midiOutLongMsg, so the total equals the number of successful sends.
    for (const SimCall& call : services.CallLog()) logged += call.kind == SimCallKind::kOutLongMsg;
    EXPECT_EQ(logged, long_messages);
    link.CloseMidiPorts();
  }
}

TEST(SimServices, RefusesMisuseAsWinmmDoes) {
  SimMidiServices services(Ports(2, 1));
  HMIDIIN in = nullptr;
  HMIDIOUT out = nullptr;
  // This handle was valid once and is closed again below, which is a different case from the
  // made-up handles that were never given out.
  HMIDIIN stale = nullptr;
  ASSERT_EQ(services.midiInOpen(&in, 0, nullptr, nullptr, 0), MMSYSERR_NOERROR);
  ASSERT_EQ(services.midiOutOpen(&out, 0), MMSYSERR_NOERROR);
  ASSERT_EQ(services.midiInOpen(&stale, 1, nullptr, nullptr, 1), MMSYSERR_NOERROR);
  ASSERT_EQ(services.midiInClose(stale), MMSYSERR_NOERROR);
  Buffer unprepared;
  Buffer prepared;
  ASSERT_EQ(services.midiInPrepareHeader(in, &prepared.header), MMSYSERR_NOERROR);
  const auto bogus_in = reinterpret_cast<HMIDIIN>(std::uintptr_t{0xDEAD});
  const auto bogus_out = reinterpret_cast<HMIDIOUT>(std::uintptr_t{0xDEAD});
  HMIDIIN new_in = nullptr;
  HMIDIOUT new_out = nullptr;

  struct Case {
    const char* name;
    // The calls are wrapped so that they run in the loop, one after another, and not while the
    // table is being built.
    std::function<MidiResult()> call;
    MidiResult expected;
  };
  // The rows share one set of ports and headers, so their order matters. The last one queues the
  // prepared header for real: its first add is accepted and the second is refused because the
  // header is already in the queue.
  const Case cases[] = {
      {"input number past the end",
       [&] { return services.midiInOpen(&new_in, 2, nullptr, nullptr, 0); }, MMSYSERR_BADDEVICEID},
      {"output number past the end", [&] { return services.midiOutOpen(&new_out, 1); },
       MMSYSERR_BADDEVICEID},
      {"input already open", [&] { return services.midiInOpen(&new_in, 0, nullptr, nullptr, 0); },
       MMSYSERR_ALLOCATED},
      {"output already open", [&] { return services.midiOutOpen(&new_out, 0); },
       MMSYSERR_ALLOCATED},
      {"unknown input handle", [&] { return services.midiInStart(bogus_in); },
       MMSYSERR_INVALHANDLE},
      {"input handle after its close", [&] { return services.midiInReset(stale); },
       MMSYSERR_INVALHANDLE},
      {"unknown output handle",
       [&] { return services.midiOutPrepareHeader(bogus_out, &prepared.header); },
       MMSYSERR_INVALHANDLE},
      {"add of an unprepared header",
       [&] { return services.midiInAddBuffer(in, &unprepared.header); }, MIDIERR_UNPREPARED},
      {"long message of an unprepared header",
       [&] { return services.midiOutLongMsg(out, &unprepared.header); }, MIDIERR_UNPREPARED},
      {"prepare of a prepared header",
       [&] { return services.midiInPrepareHeader(in, &prepared.header); }, MMSYSERR_NOERROR},
      {"add of a queued header",
       [&] {
         services.midiInAddBuffer(in, &prepared.header);
         return services.midiInAddBuffer(in, &prepared.header);
       },
       MIDIERR_STILLPLAYING},
  };
  for (const Case& c : cases) EXPECT_EQ(c.call(), c.expected) << c.name;
  // A refused open must leave the caller's handle as it was.
  EXPECT_EQ(new_in, nullptr);
  EXPECT_EQ(new_out, nullptr);
  EXPECT_EQ(services.PortsOpen(), 2u);
  // The last row left a buffer queued on this input, which has to come back before the close is
  // accepted.
  services.midiInReset(in);
  EXPECT_EQ(services.midiInClose(in), MMSYSERR_NOERROR);
  EXPECT_EQ(services.midiOutClose(out), MMSYSERR_NOERROR);
}

TEST(SimServices, VanishedPortsFailToOpenAndCarryNothing) {
  struct Case {
    const char* name;
    SimPortRemoval removal;
    std::uint32_t count_after;
    MidiResult reopen;
  };
  // Port 1 is the last of two, so once it is no longer listed the number is past the end and the
  // open reports a bad device. While it stays listed the number is still good, and the open fails
  // for want of a driver.
  const Case cases[] = {
      {"stays listed", SimPortRemoval::kStaysListed, 2, MMSYSERR_NODRIVER},
      {"unlisted", SimPortRemoval::kUnlisted, 1, MMSYSERR_BADDEVICEID},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimMidiServices services(Ports(2, 2));
    // Without a function to answer with, the peer just keeps what it hears, which is enough to
    // show that nothing came through.
    ScriptedPeer peer(services, 1, 1, nullptr);
    RawInput input(services, 1);
    Buffer buffer;
    input.Queue(buffer);
    services.midiInStart(input.handle);
    HMIDIOUT out = nullptr;
    ASSERT_EQ(services.midiOutOpen(&out, 1), MMSYSERR_NOERROR);

    services.VanishInput(1, c.removal);
    services.VanishOutput(1, c.removal);
    EXPECT_EQ(services.midiInGetNumDevs(), c.count_after);
    EXPECT_EQ(services.midiOutGetNumDevs(), c.count_after);
    HMIDIIN again = nullptr;
    EXPECT_EQ(services.midiInOpen(&again, 1, nullptr, nullptr, 0), c.reopen);
    HMIDIOUT out_again = nullptr;
    EXPECT_EQ(services.midiOutOpen(&out_again, 1), c.reopen);

    // The handles still open carry nothing either way.
    services.InjectShort(c.removal == SimPortRemoval::kStaysListed ? 1 : 0, ACK_NOTE);
    MidiHeader header;
    Bytes probe(PROBE_1.begin(), PROBE_1.end());
    header.lpData = probe.data();
    header.dwBufferLength = 8;
    services.midiOutPrepareHeader(out, &header);
    services.midiOutLongMsg(out, &header);
    services.clock().Sleep(1ms);
    EXPECT_EQ(peer.Received().size(), 0u);
    // The message went nowhere, yet its header must be released at once. A link that retries while
    // the output says it is still playing would otherwise never finish.
    EXPECT_EQ(services.midiOutUnprepareHeader(out, &header), MMSYSERR_NOERROR);

    // ...and still close cleanly, handing their buffer back.
    EXPECT_EQ(services.midiInReset(input.handle), MMSYSERR_NOERROR);
    EXPECT_EQ(services.midiInClose(input.handle), MMSYSERR_NOERROR);
    EXPECT_EQ(services.midiOutClose(out), MMSYSERR_NOERROR);
    EXPECT_EQ(services.PortsOpen(), 0u);
  }
}

TEST(SimServices, DestructionWithPortsStillOpenRunsNothingMore) {
  // The recorder, the buffer and the header are declared outside the block so that they outlive
  // the services, and the recorder can be read after those are gone.
  Recorder recorder;
  Buffer buffer;
  Bytes probe(PROBE_1.begin(), PROBE_1.end());
  MidiHeader header;
  header.lpData = probe.data();
  header.dwBufferLength = 8;
  {
    SimServicesOptions options = Ports(1, 1, SimTimeMode::kReal);
    // The output's 50 ms and the injected message's 10 ms are both meant to be still running when
    // the block ends, so the destructor finds work outstanding in each direction.
    options.latency = SimLatency::Fixed(50ms);
    SimMidiServices services(options);
    recorder.services = &services;
    HMIDIIN in = nullptr;
    HMIDIOUT out = nullptr;
    ASSERT_EQ(services.midiInOpen(&in, 0, &Recorder::Callback, &recorder, 0), MMSYSERR_NOERROR);
    services.midiInPrepareHeader(in, &buffer.header);
    services.midiInAddBuffer(in, &buffer.header);
    services.midiInStart(in);
    services.InjectShort(0, ACK_NOTE, 10ms);
    ASSERT_EQ(services.midiOutOpen(&out, 0), MMSYSERR_NOERROR);
    services.midiOutPrepareHeader(out, &header);
    services.midiOutLongMsg(out, &header);
  }
  // Only the open itself was reported: nothing ran after the services went.
  EXPECT_EQ(recorder.Messages(), std::vector<std::uint32_t>{MIM_OPEN});
}

// ------------------------------------------------------------ time

TEST(SimClockTest, APauseOfOneSecondEndsExactlyThereWithoutWaiting) {
  SimMidiServices services(Ports(0, 0));
  // The virtual clock is asked for by its own type because it also records its sleeps, which the
  // checks below read.
  SimClock& clock = *services.virtual_clock();
  const auto wall_start = std::chrono::steady_clock::now();
  clock.Sleep(1000ms);
  const auto wall = std::chrono::steady_clock::now() - wall_start;
  EXPECT_EQ(clock.Now(), Duration(1000ms));
  // A real sleep could not be shorter than the pause itself.
  EXPECT_LT(wall, 1000ms);
  ASSERT_EQ(clock.Sleeps().size(), 1u);
  EXPECT_EQ(clock.Sleeps()[0].at, 0us);
  EXPECT_EQ(clock.Sleeps()[0].length, Duration(1000ms));
}

TEST(SimClockTest, AnAnswerArrivesWithinThePauseThatCoversItsTime) {
  SimMidiServices services(Ports(1, 0));
  MidiLink link(services, services.clock());
  link.ResetMidiState();
  ASSERT_EQ(link.OpenMidiInput(0), MMSYSERR_NOERROR);
  // Arming sets the reply to pending, the value the first check below expects to find unchanged.
  link.ArmReply();
  services.InjectShort(0, ACK_NOTE, 15ms);

  services.clock().Sleep(10ms);
  EXPECT_EQ(link.state().reply.load(), kReplyPending);
  // The answer is due at 15 ms, inside this second pause from 10 to 20 ms. The pause is not cut
  // short by it: the clock reads 20 ms afterwards, not 15.
  services.clock().Sleep(10ms);
  EXPECT_EQ(link.state().reply.load(), kReplyAck);
  EXPECT_EQ(services.Now(), Duration(20ms));
  link.CloseMidiPorts();
}

TEST(SimClockTest, AWaitEndsRightAfterTheAnswerOrExactlyAtItsLimit) {
  struct Case {
    const char* name;
    bool answer;
    bool changed;
    Duration ends_at;
  };
  // The wait is called with a step of 1 ms and a limit of 100 ms. An answer at 3.5 ms ends it at
  // 3.5 ms and not at the next full step, 4 ms; without an answer it ends at 100 ms sharp.
  const Case cases[] = {
      {"answered at 3.5 ms", true, true, 3500us},
      {"never answered", false, false, 100ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimMidiServices services(Ports(1, 0));
    MidiLink link(services, services.clock());
    link.ResetMidiState();
    ASSERT_EQ(link.OpenMidiInput(0), MMSYSERR_NOERROR);
    link.ArmReply();
    // Unrelated traffic before the answer must not end the wait.
    services.InjectShort(0, 0xF8, 1ms);
    if (c.answer) services.InjectShort(0, NAK_NOTE, 3500us);
    // The result tells whether the value changed, so a wait that ran out returns false and leaves
    // the reply pending.
    EXPECT_EQ(services.clock().WaitWhileEquals(link.state().reply, kReplyPending, 1ms, 100ms),
              c.changed);
    EXPECT_EQ(services.Now(), c.ends_at);
    EXPECT_EQ(link.state().reply.load(), c.answer ? kReplyNak : kReplyPending);
    link.CloseMidiPorts();
  }
}

TEST(SimClockTest, ProbePausesAreRecordedWhereTheyHappened) {
  SimServicesOptions options = Ports(0, 1);
  options.latency = SimLatency::Din();
  SimMidiServices services(options);
  MidiLink link(services, services.clock());
  link.ResetMidiState();
  ASSERT_EQ(link.OpenMidiOutput(0), MMSYSERR_NOERROR);
  ASSERT_EQ(link.SendProbe(PROBE_1.data()), 0);
  ASSERT_EQ(link.SendProbe(PROBE_2.data()), 0);
  // The time on the wire does not count as a pause, so two probes leave two records. The first
  // begins when 8 bytes are out, at 2560 microseconds. It ends at 12560, the second probe takes
  // 2560 more, and its pause begins at 15120.
  const auto sleeps = services.virtual_clock()->Sleeps();
  ASSERT_EQ(sleeps.size(), 2u);
  EXPECT_EQ(sleeps[0].at, 2560us);
  EXPECT_EQ(sleeps[0].length, Duration(10ms));
  EXPECT_EQ(sleeps[1].at, 10ms + 2 * 2560us);
  link.CloseMidiPorts();
}

TEST(SimServices, RealTimeRoundTripThroughTheLink) {
  SimServicesOptions options = Ports(1, 1, SimTimeMode::kReal);
  options.latency = SimLatency::Fixed(1ms);
  SimMidiServices services(options);
  // The peer acknowledges 2 ms after it has heard a message, so with 1 ms of latency each way the
  // answer takes a few real milliseconds.
  ScriptedPeer peer(services, 0, 0, [](std::span<const std::uint8_t>) {
    return std::vector<SimReply>{SimReply::Short(ACK_NOTE, 2ms)};
  });
  MidiLink link(services, services.clock());
  link.ResetMidiState();
  ASSERT_EQ(link.OpenMidiInput(0), MMSYSERR_NOERROR);
  ASSERT_EQ(link.OpenMidiOutput(0), MMSYSERR_NOERROR);
  const auto start = BuildStartMessage(1);
  // The reply is armed before the message goes out. In real time the answer comes on another
  // thread, and arming after the send could wipe out one that had already arrived.
  link.ArmReply();
  ASSERT_EQ(link.SendSysEx(start.data(), static_cast<std::uint32_t>(start.size())), 0);
  // The wait ends as soon as the reply changes, so the 5 s are a limit for a slow machine and not
  // time the test normally spends.
  EXPECT_TRUE(services.clock().WaitWhileEquals(link.state().reply, kReplyPending, 1ms, 5s));
  EXPECT_EQ(link.state().reply.load(), kReplyAck);
  link.CloseMidiPorts();
  ASSERT_EQ(peer.Received().size(), 1u);
  EXPECT_EQ(peer.Received()[0].message, Bytes(start.begin(), start.end()));
}

}  // namespace
}  // namespace torvane
