// The Web MIDI services and the page's clock against a MIDIAccess of the
// test's own (fake_midi_access.js), in Node: which ports count, what opening
// a port that went away says, how messages reach the link's callback, what
// goes out, and that a wait ends on the answer's event.
#include <emscripten.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/link/midi_services.h"
#include "platform/web/web_clock.h"
#include "platform/web/web_midi_services.h"

// Drives the services under test through a JavaScript fake at Module['fakeMidi'], where the
// wrappers below add ports, change their state, emit input and read back output. An emitted
// message travels through the opened input to Callback, which records it in Received, raises a
// counter and wakes the clock the test is waiting on. The fake outlives a single case, so the
// fixture resets it before each one. Cases that open a port take the device count first.
EM_JS(void, FakeAdd, (int output, const char* name, const char* state), {
  Module['fakeMidi'].add(output, UTF8ToString(name), UTF8ToString(state));
});
EM_JS(void, FakeSetState, (int output, int index, const char* state), {
  Module['fakeMidi'].setState(output, index, UTF8ToString(state));
});
EM_JS(void, FakeRefuseOpen, (int output, int index), {
  Module['fakeMidi'].refuseOpen(output, index);
});
// The subarray is only a view of the program's memory, so Array.from copies the bytes before the
// call returns; the caller's array need not outlive the delay.
EM_JS(void, FakeEmit, (int index, const std::uint8_t* bytes, int size, int delay), {
  Module['fakeMidi'].emit(index, Array.from(HEAPU8.subarray(bytes, bytes + size)), delay);
});
// stringToUTF8 writes at most size - 1 bytes plus a terminator and returns the length without the
// terminator, which is what Sent needs to build its string.
EM_JS(int, FakeSent, (int index, char* buffer, int size), {
  return stringToUTF8(Module['fakeMidi'].sent(index), buffer, size);
});
EM_JS(void, FakeReset, (), { Module['fakeMidi'].reset(); });

namespace torvane {
namespace {

using std::chrono::milliseconds;

constexpr int kInput = 0;
constexpr int kOutput = 1;

// What the link's callback was given, in order.
struct Received {
  struct Call {
    std::uint32_t message;
    std::vector<std::uint8_t> bytes;  // a buffer's recorded bytes (MIM_LONGDATA)
    // For MIM_DATA this holds the message bytes themselves, packed; for MIM_LONGDATA it is the
    // address of the buffer's header.
    std::uintptr_t param1;
  };
  std::vector<Call> calls;
  // The word the clock waits on. It counts every callback, MIM_OPEN included, so a case expecting
  // two messages waits for three calls.
  std::atomic<std::int32_t> count{0};
  // Callback uses this without a null check, so it must be set before a port is opened; SetUp does
  // that.
  WebClock* clock = nullptr;
};

void Callback(void* context, HMIDIIN, std::uint32_t message, std::uintptr_t, std::uintptr_t param1,
              std::uintptr_t) {
  auto& received = *static_cast<Received*>(context);
  Received::Call call{message, {}, param1};
  if (message == MIM_LONGDATA) {
    const auto* header = reinterpret_cast<const MidiHeader*>(param1);
    // Copies the recorded length, not the capacity: a 5-byte SysEx in the 256-byte buffer gives 5
    // bytes, and a buffer handed back unused gives none.
    call.bytes.assign(header->lpData, header->lpData + header->dwBytesRecorded);
  }
  received.calls.push_back(call);
  // The order matters: the call is stored before the count rises, so a waiter that sees the new
  // count finds the record, and the wake comes last, so a woken waiter does not read the old
  // count.
  received.count.fetch_add(1);
  received.clock->Wake(received.count);
}

std::string Sent(int output) {
  std::vector<char> buffer(4096);
  const int length = FakeSent(output, buffer.data(), static_cast<int>(buffer.size()));
  return std::string(buffer.data(), static_cast<std::size_t>(length));
}

class WebMidiServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeReset();
    received_.clock = &clock_;
  }
  // Members are destroyed in reverse order, which would take received_, header_ and buffer_ before
  // services_. Dropping the services here ends them while the memory they were given pointers to
  // still exists.
  void TearDown() override { services_.reset(); }

  // Waits (up to 30 s, the answer's event ends it) until the callback has
  // been called `calls` times in all.
  bool WaitForCalls(std::int32_t calls) {
    const auto limit = clock_.Now() + std::chrono::seconds(30);
    // The count is read again after each wake because one wake may not be enough: waiting for 3
    // with 1 seen can wake at 2, and the loop then waits for a change from 2.
    for (std::int32_t seen = received_.count.load(); seen < calls; seen = received_.count.load()) {
      if (clock_.Now() >= limit) return false;
      // Passing the time left, not a fresh 30 s, keeps the total bounded however many wakes there
      // are.
      clock_.WaitWhileEquals(received_.count, seen, milliseconds(10), limit - clock_.Now());
    }
    return true;
  }

  // The only input, open and started, with one 256-byte buffer queued
  // (header_) when `with_buffer`; null when a step failed.
  HMIDIIN OpenStarted(bool with_buffer) {
    FakeAdd(kInput, "Loader", "connected");
    HMIDIIN in = nullptr;
    if (services_->midiInGetNumDevs() != 1 ||
        services_->midiInOpen(&in, 0, Callback, &received_, 0) != MMSYSERR_NOERROR) {
      return nullptr;
    }
    header_.lpData = buffer_.data();
    header_.dwBufferLength = static_cast<std::uint32_t>(buffer_.size());
    // Short-circuiting keeps the order, prepare and then add, and skips both when no buffer is
    // wanted.
    if (with_buffer && (services_->midiInPrepareHeader(in, &header_) != MMSYSERR_NOERROR ||
                        services_->midiInAddBuffer(in, &header_) != MMSYSERR_NOERROR)) {
      return nullptr;
    }
    return services_->midiInStart(in) == MMSYSERR_NOERROR ? in : nullptr;
  }

  WebClock clock_;
  std::unique_ptr<MidiServices> services_ = MakeWebMidiServices();
  // The 0xAA filler appears in none of the SysEx the cases emit, so leftover contents cannot pass
  // for received bytes.
  std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(256, 0xAA);
  MidiHeader header_;
  Received received_;
};

TEST_F(WebMidiServicesTest, CountsConnectedPortsOnlyInTheAccessOrder) {
  FakeAdd(kInput, "Device A", "connected");
  FakeAdd(kInput, "Device A (old)", "disconnected");  // left behind by a re-enumeration
  FakeAdd(kInput, "Device B", "connected");
  FakeAdd(kOutput, "Device A (old)", "disconnected");
  FakeAdd(kOutput, "Device A", "connected");

  ASSERT_EQ(services_->midiInGetNumDevs(), 2u);
  EXPECT_EQ(services_->midiInName(0), "Device A");
  // Index 1 is the third port added: the disconnected one between them takes no number. Index 2 is
  // then past the end and gives an empty name.
  EXPECT_EQ(services_->midiInName(1), "Device B");
  EXPECT_EQ(services_->midiInName(2), "");
  ASSERT_EQ(services_->midiOutGetNumDevs(), 1u);
  EXPECT_EQ(services_->midiOutName(0), "Device A");
}

TEST_F(WebMidiServicesTest, OpeningAPortThatWentAwaySinceTheCountFails) {
  FakeAdd(kInput, "In", "connected");
  FakeAdd(kOutput, "Out", "connected");
  ASSERT_EQ(services_->midiInGetNumDevs(), 1u);
  ASSERT_EQ(services_->midiOutGetNumDevs(), 1u);
  FakeSetState(kInput, 0, "disconnected");
  FakeSetState(kOutput, 0, "disconnected");

  HMIDIIN in = nullptr;
  HMIDIOUT out = nullptr;
  // Id 0 was valid at the count, so its loss reads as MMSYSERR_NODRIVER; ids 1 and 7 lie beyond
  // the single counted port and give MMSYSERR_BADDEVICEID.
  EXPECT_EQ(services_->midiInOpen(&in, 0, Callback, &received_, 0), MMSYSERR_NODRIVER);
  EXPECT_EQ(services_->midiOutOpen(&out, 0), MMSYSERR_NODRIVER);
  EXPECT_EQ(services_->midiInOpen(&in, 1, Callback, &received_, 0), MMSYSERR_BADDEVICEID);
  EXPECT_EQ(services_->midiOutOpen(&out, 7), MMSYSERR_BADDEVICEID);
  EXPECT_EQ(in, nullptr);
  EXPECT_EQ(out, nullptr);
}

TEST_F(WebMidiServicesTest, APortTheBrowserRefusesToOpenIsTaken) {
  FakeAdd(kOutput, "Busy", "connected");
  FakeRefuseOpen(kOutput, 0);
  ASSERT_EQ(services_->midiOutGetNumDevs(), 1u);
  HMIDIOUT out = nullptr;
  EXPECT_EQ(services_->midiOutOpen(&out, 0), MMSYSERR_ALLOCATED);
}

TEST_F(WebMidiServicesTest, SysExFillsTheQueuedBufferAndShortMessagesComePacked) {
  const HMIDIIN in = OpenStarted(true);
  ASSERT_NE(in, nullptr);

  const std::uint8_t sysex[] = {0xF0, 0x7E, 0x01, 0x02, 0xF7};
  const std::uint8_t note_on[] = {0x90, 0x3C, 0x7F};
  FakeEmit(0, sysex, sizeof sysex, 5);
  // The longer delay puts the note after the SysEx, the order the checks below rely on.
  FakeEmit(0, note_on, sizeof note_on, 10);
  ASSERT_TRUE(WaitForCalls(3));  // MIM_OPEN, then the two messages

  ASSERT_EQ(received_.calls.size(), 3u);
  EXPECT_EQ(received_.calls[0].message, MIM_OPEN);
  EXPECT_EQ(received_.calls[1].message, MIM_LONGDATA);
  EXPECT_EQ(received_.calls[1].bytes, (std::vector<std::uint8_t>{0xF0, 0x7E, 0x01, 0x02, 0xF7}));
  EXPECT_EQ(received_.calls[2].message, MIM_DATA);
  // The first byte is lowest: 0x90 | 0x3C << 8 | 0x7F << 16 = 0x7F3C90.
  EXPECT_EQ(received_.calls[2].param1, 0x7F3C90u);

  EXPECT_EQ(services_->midiInReset(in), MMSYSERR_NOERROR);
  EXPECT_EQ(services_->midiInClose(in), MMSYSERR_NOERROR);
}

TEST_F(WebMidiServicesTest, CloseIsRefusedWhileBuffersAreQueuedAndResetHandsThemBack) {
  const HMIDIIN in = OpenStarted(true);
  ASSERT_NE(in, nullptr);

  EXPECT_EQ(services_->midiInClose(in), MIDIERR_STILLPLAYING);
  ASSERT_EQ(services_->midiInReset(in), MMSYSERR_NOERROR);
  // There is no wait before this check, so the buffer must come back within midiInReset itself:
  // MIM_OPEN plus one MIM_LONGDATA makes 2.
  ASSERT_EQ(received_.calls.size(), 2u);
  EXPECT_EQ(received_.calls[1].message, MIM_LONGDATA);
  EXPECT_TRUE(received_.calls[1].bytes.empty());
  EXPECT_NE(header_.dwFlags & MHDR_DONE, 0u);
  EXPECT_EQ(services_->midiInClose(in), MMSYSERR_NOERROR);
  EXPECT_EQ(received_.calls.back().message, MIM_CLOSE);
  EXPECT_EQ(services_->midiInClose(in), MMSYSERR_INVALHANDLE);
}

TEST_F(WebMidiServicesTest, AMessageIsSentWholeAndASendThatFailsSaysSo) {
  FakeAdd(kOutput, "Loader", "connected");
  ASSERT_EQ(services_->midiOutGetNumDevs(), 1u);
  HMIDIOUT out = nullptr;
  ASSERT_EQ(services_->midiOutOpen(&out, 0), MMSYSERR_NOERROR);
  std::uint8_t block[] = {0xF0, 0x00, 0x20, 0x6B, 0x7F, 0x42, 0x01, 0x05, 0x11, 0x22, 0x33, 0xF7};
  MidiHeader header;
  header.lpData = block;
  header.dwBufferLength = sizeof block;
  ASSERT_EQ(services_->midiOutPrepareHeader(out, &header), MMSYSERR_NOERROR);
  ASSERT_EQ(services_->midiOutLongMsg(out, &header), MMSYSERR_NOERROR);
  EXPECT_NE(header.dwFlags & MHDR_DONE, 0u);
  EXPECT_EQ(services_->midiOutUnprepareHeader(out, &header), MMSYSERR_NOERROR);
  // One inner array means one send; the block was not split. The values are the same bytes in
  // decimal, such as 0x6B = 107.
  EXPECT_EQ(Sent(0), "[[240,0,32,107,127,66,1,5,17,34,51,247]]");

  FakeSetState(kOutput, 0, "disconnected");  // unplugged while open
  ASSERT_EQ(services_->midiOutPrepareHeader(out, &header), MMSYSERR_NOERROR);
  EXPECT_EQ(services_->midiOutLongMsg(out, &header), MMSYSERR_ERROR);
  // Losing the port does not invalidate the handle: it still closes once, and only the second
  // close is refused.
  EXPECT_EQ(services_->midiOutClose(out), MMSYSERR_NOERROR);
  EXPECT_EQ(services_->midiOutClose(out), MMSYSERR_INVALHANDLE);
}

TEST(WebClockTest, AWaitEndsWhenTheWordChangesAndNotBefore) {
  WebClock clock;
  std::atomic<std::int32_t> word{0};
  // Nothing changes it: the wait runs out, and not early.
  const auto start = clock.Now();
  EXPECT_FALSE(clock.WaitWhileEquals(word, 0, milliseconds(10), milliseconds(50)));
  EXPECT_GE(clock.Now() - start, milliseconds(50));
  // Already changed: no wait at all.
  word = 1;
  // With a zero limit, true is possible only if the word is compared before the limit is checked.
  EXPECT_TRUE(clock.WaitWhileEquals(word, 0, milliseconds(10), milliseconds(0)));
}

TEST_F(WebMidiServicesTest, AWaitWakesOnTheAnswersEventNotAtItsLimit) {
  // Short messages arrive in param1 and need no queued buffer, which is also why the close at the
  // end succeeds without a reset.
  const HMIDIIN in = OpenStarted(false);
  ASSERT_NE(in, nullptr);
  const std::uint8_t ack[] = {0x90, 0x00, 0x7F};
  FakeEmit(0, ack, sizeof ack, 20);
  // Must be read before the delayed message lands; a count that already included it would leave
  // the wait nothing to wake for.
  const std::int32_t seen = received_.count.load();
  const auto start = clock_.Now();
  // A limit far beyond the answer: a wait that only looked at its limit
  // would take all of it.
  EXPECT_TRUE(clock_.WaitWhileEquals(received_.count, seen, milliseconds(10), std::chrono::seconds(20)));
  // Half the 20 s limit leaves ample slack for a slow machine, yet still fails a wait that ran to
  // its end.
  EXPECT_LT(clock_.Now() - start, std::chrono::seconds(10));
  EXPECT_EQ(received_.calls.back().message, MIM_DATA);
  EXPECT_EQ(services_->midiInClose(in), MMSYSERR_NOERROR);
}

TEST(WebClockTest, SleepPausesAtLeastAsLongAsAsked) {
  WebClock clock;
  const auto start = clock.Now();
  clock.Sleep(milliseconds(30));
  // Only the lower bound is checked, since a busy machine may oversleep by any amount.
  EXPECT_GE(clock.Now() - start, milliseconds(30));
}

}  // namespace
}  // namespace torvane

// The cases suspend (ASYNCIFY) while they wait: the process ends only once
// the last has run, with the tests' exit status.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  emscripten_force_exit(result);
  return result;
}
