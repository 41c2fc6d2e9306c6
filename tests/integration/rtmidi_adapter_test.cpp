// The parts of the real-port backends (RtMidi, our JACK client) that need no
// MIDI system, in platform/ports/: how whole messages become WinMM callbacks,
// and how port lists become a pass's numbering.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/wire/short_message.h"
#include "platform/ports/port_names.h"
#include "platform/ports/winmm_input.h"

namespace torvane {
namespace {

// Feeds whole MIDI messages, buffers and lists of port names straight to the port code and
// compares the results, so no device or MIDI server is needed. Packing and port names are checked
// with plain tables. The input tests prepare and queue headers, start a WinMmInput, deliver bytes,
// and read what Recorder::Callback stored. They read the events straight after each call, without
// waiting or locking, so they rely on callbacks running inside that call.
TEST(PackShortMessage, StatusLowestThenDataBytes) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::uint32_t packed;
  };
  // The first byte lands in bits 0-7, the second in 8-15 and the third in 16-23: 0x90, 0x51, 0x54
  // gives 0x545190. Absent bytes stay zero.
  const Case cases[] = {
      {{0x90, 0x61, 0x00}, 0x006190},  // a Note On with velocity 0 stays one
      {{0x90, 0x51, 0x54}, 0x545190},       {{0xC3, 0x05}, 0x05C3}, {{0xF8}, 0xF8},
      {{0x80, 0x40, 0x7F, 0x11}, 0x7F4080},  // never more than three bytes
  };
  for (const Case& c : cases)
    EXPECT_EQ(PackShortMessage(c.bytes), c.packed) << std::hex << c.packed;
}

// What the callback saw, one entry per call.
struct Event {
  std::uint32_t wMsg;
  std::uintptr_t instance;
  std::vector<std::uint8_t> bytes;  // MIM_LONGDATA: the recorded bytes
  std::uint32_t value;              // MIM_DATA: the packed message
};

// Stands in for the link: records, and puts a buffer that came back with
// data into the queue again, from inside the callback.
struct Recorder {
  // Must be set before a message is delivered, because Callback calls AddBuffer through it.
  WinMmInput* input = nullptr;
  // When false, a returned buffer stays out, so the rest of a long message needs another buffer
  // already queued.
  bool requeue = true;
  std::vector<Event> events;

  static void Callback(void* context, HMIDIIN, std::uint32_t wMsg, std::uintptr_t instance,
                       std::uintptr_t param1, std::uintptr_t) {
    auto* self = static_cast<Recorder*>(context);
    Event event{wMsg, instance, {}, 0};
    // param1 has two meanings: the packed message itself for MIM_DATA, the address of a MidiHeader
    // for MIM_LONGDATA.
    if (wMsg == MIM_DATA) event.value = static_cast<std::uint32_t>(param1);
    if (wMsg == MIM_LONGDATA) {
      auto* header = reinterpret_cast<MidiHeader*>(param1);
      // Copied before the buffer is queued again, since the rest of the same message may then
      // overwrite it: of 300 bytes, the last 44 land on top of the first 256.
      event.bytes.assign(header->lpData, header->lpData + header->dwBytesRecorded);
      // Zero recorded bytes mean the buffer was handed back by a reset; queueing it again would
      // refill the queue being emptied.
      if (self->requeue && header->dwBytesRecorded != 0) {
        EXPECT_EQ(self->input->AddBuffer(header), MMSYSERR_NOERROR);
      }
    }
    self->events.push_back(std::move(event));
  }
};

class WinMmInputTest : public ::testing::Test {
 protected:
  static constexpr std::uintptr_t kInstance = 3;

  void SetUp() override {
    recorder_.input = &input_;
    for (std::size_t i = 0; i < headers_.size(); ++i) {
      headers_[i].lpData = buffers_[i].data();
      // Has to match the array size in buffers_; the 256-byte splits expected below follow from
      // it.
      headers_[i].dwBufferLength = 256;
      headers_[i].dwFlags = MHDR_ISSTRM;
    }
  }

  // A failed ASSERT here leaves only this helper, not the test that called it. The count may not
  // exceed the two headers.
  void Queue(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      ASSERT_EQ(input_.Prepare(&headers_[i]), MMSYSERR_NOERROR);
      ASSERT_EQ(input_.AddBuffer(&headers_[i]), MMSYSERR_NOERROR);
    }
  }

  // Builds a SysEx of counting data bytes, so lost or swapped pieces show in a comparison. The
  // mask keeps data below 0x80, where status bytes begin. The length must be at least 2, or the
  // end byte would overwrite the start byte.
  static std::vector<std::uint8_t> SysEx(std::size_t length) {
    std::vector<std::uint8_t> bytes(length);
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(i & 0x7F);
    bytes.front() = 0xF0;
    bytes.back() = 0xF7;
    return bytes;
  }

  // Declared before input_, which is given its address, so it is built first and destroyed last.
  Recorder recorder_;
  WinMmInput input_{reinterpret_cast<HMIDIIN>(0x1000), &Recorder::Callback, &recorder_, kInstance};
  std::array<MidiHeader, 2> headers_{};
  std::array<std::array<std::uint8_t, 256>, 2> buffers_{};
};

TEST_F(WinMmInputTest, SysExFillsQueuedBuffersInOrder) {
  struct Case {
    const char* name;
    std::size_t buffers;
    bool requeue;
    std::size_t length;
    std::vector<std::size_t> returned;  // bytes recorded per MIM_LONGDATA
    std::uint32_t dropped;
  };
  // The drop count is per message, not per byte: 300 bytes with one buffer that is not re-queued
  // return 256, and the remaining 44 count as one drop.
  const Case cases[] = {
      {"a probe reply", 1, true, 8, {8}, 0},
      {"exactly one buffer", 1, true, 256, {256}, 0},
      {"longer: the re-queued buffer takes the rest", 1, true, 300, {256, 44}, 0},
      {"two buffers queued", 2, false, 300, {256, 44}, 0},
      {"the rest finds no buffer", 1, false, 300, {256}, 1},
      {"no buffer at all", 0, true, 8, {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new recorder and input for each row, so events, queue and drop counts start from nothing;
    // only the headers are shared.
    Recorder recorder;
    WinMmInput input(reinterpret_cast<HMIDIIN>(0x1000), &Recorder::Callback, &recorder, kInstance);
    recorder.input = &input;
    recorder.requeue = c.requeue;
    for (std::size_t i = 0; i < c.buffers; ++i) {
      // Clears the flags the previous row left on this shared header.
      headers_[i].dwFlags = MHDR_ISSTRM;
      ASSERT_EQ(input.Prepare(&headers_[i]), MMSYSERR_NOERROR);
      ASSERT_EQ(input.AddBuffer(&headers_[i]), MMSYSERR_NOERROR);
    }
    input.Start();
    const std::vector<std::uint8_t> message = SysEx(c.length);
    input.Deliver(message);

    std::vector<std::uint8_t> joined;
    ASSERT_EQ(recorder.events.size(), c.returned.size());
    for (std::size_t i = 0; i < c.returned.size(); ++i) {
      EXPECT_EQ(recorder.events[i].wMsg, MIM_LONGDATA);
      EXPECT_EQ(recorder.events[i].instance, kInstance);
      EXPECT_EQ(recorder.events[i].bytes.size(), c.returned[i]);
      joined.insert(joined.end(), recorder.events[i].bytes.begin(), recorder.events[i].bytes.end());
    }
    // Compares only as many bytes as came back, so a row with a dropped rest checks the start of
    // the message.
    EXPECT_TRUE(std::equal(joined.begin(), joined.end(), message.begin()));
    EXPECT_EQ(input.Dropped().sysex_no_buffer, c.dropped);
  }
}

TEST_F(WinMmInputTest, ShortMessagesArriveOnlyWhileStarted) {
  Queue(1);
  input_.Deliver(std::vector<std::uint8_t>{0x90, 0x51, 0x54});  // before the start: lost
  input_.Start();
  input_.Deliver(std::vector<std::uint8_t>{0x90, 0x61, 0x00});
  input_.Stop();
  input_.Deliver(std::vector<std::uint8_t>{0x90, 0x51, 0x54});
  ASSERT_EQ(recorder_.events.size(), 1u);
  EXPECT_EQ(recorder_.events[0].wMsg, MIM_DATA);
  EXPECT_EQ(recorder_.events[0].value, 0x006190u);
  // One from before the start and one from after the stop.
  EXPECT_EQ(input_.Dropped().not_started, 2u);
  EXPECT_TRUE(input_.HasQueuedBuffers());  // a short message uses no buffer
}

TEST_F(WinMmInputTest, ResetHandsEveryQueuedBufferBackEmpty) {
  Queue(2);
  input_.Start();
  input_.HandBackQueued();
  ASSERT_EQ(recorder_.events.size(), 2u);
  for (const Event& event : recorder_.events) {
    EXPECT_EQ(event.wMsg, MIM_LONGDATA);
    EXPECT_TRUE(event.bytes.empty());
  }
  EXPECT_FALSE(input_.HasQueuedBuffers());
  for (const MidiHeader& header : headers_) {
    // The mask ignores the other flags: the buffer must be marked done and no longer queued.
    EXPECT_EQ(header.dwFlags & (MHDR_INQUEUE | MHDR_DONE), MHDR_DONE);
  }
  // Stopped by the reset: what arrives now goes nowhere.
  input_.Deliver(SysEx(8));
  EXPECT_EQ(recorder_.events.size(), 2u);
}

// The order of calls matters: the same header is refused while unprepared, accepted once prepared,
// then refused because it is already queued.
TEST_F(WinMmInputTest, BufferMisuseIsRefusedAsWinMmDoes) {
  EXPECT_EQ(input_.AddBuffer(&headers_[0]), MIDIERR_UNPREPARED);
  ASSERT_EQ(input_.Prepare(&headers_[0]), MMSYSERR_NOERROR);
  EXPECT_EQ(input_.AddBuffer(&headers_[0]), MMSYSERR_NOERROR);
  EXPECT_EQ(input_.AddBuffer(&headers_[0]), MIDIERR_STILLPLAYING);
  // Has neither a data pointer nor a length.
  MidiHeader empty{};
  EXPECT_EQ(input_.Prepare(&empty), MMSYSERR_INVALPARAM);
  EXPECT_EQ(input_.Prepare(nullptr), MMSYSERR_INVALPARAM);
}

TEST(PortNames, OwnPortsAreThoseOfOurClientOrItsJackRenames) {
  struct Case {
    const char* port;
    bool ours;
  };
  const Case cases[] = {
      {"torvane-link:in-42-1", true},        // JACK
      {"torvane-link-01:out-42-2", true},    // JACK renamed a second client
      {"torvane-link:in-42-1 129:0", true},  // ALSA adds client:port numbers
      {"torvane-linkage:in", false},
      {"torvane-link-x:in", false},
      {"torvane-devsim:Sim Device In", false},
      {"Midi Through:Midi Through Port-0 14:0", false},
      {"torvane-link", false},  // no client part at all (CoreMIDI endpoint names)
  };
  for (const Case& c : cases) EXPECT_EQ(IsPortOfClient(c.port, kLinkClientName), c.ours) << c.port;

  const std::vector<std::string> all = {"a:x", "torvane-link:in-1-1", "b:y",
                                        "torvane-link-02:out-1-2"};
  EXPECT_EQ(VisiblePorts(all, kLinkClientName), (std::vector<std::string>{"a:x", "b:y"}));
}

// The device number indexes the snapshot, the result indexes the current list. Equal names are
// told apart by occurrence: device 2 is the second "dev:1", so with just one left the answer is
// none, not the first. Our own ports still count in the result, which moves "c:z" from 3 to 4.
TEST(PortNames, SnapshotNumbersFollowThePortNotTheIndex) {
  const std::vector<std::string> snapshot = {"a:x", "dev:1", "dev:1", "c:z"};
  struct Case {
    const char* name;
    std::uint32_t device;
    std::vector<std::string> now;
    std::optional<unsigned> index;
  };
  const Case cases[] = {
      {"unchanged", 3, snapshot, 3u},
      {"a port before it went", 3, {"dev:1", "dev:1", "c:z"}, 2u},
      {"a port appeared before it", 0, {"new:p", "a:x", "dev:1", "dev:1", "c:z"}, 1u},
      {"our own port joined the list",
       3,
       {"a:x", "torvane-link:in-1-1", "dev:1", "dev:1", "c:z"},
       4u},
      {"second of two equal names", 2, {"dev:1", "a:x", "dev:1"}, 2u},
      {"second of two equal names, one gone", 2, {"dev:1"}, std::nullopt},
      {"gone", 0, {"dev:1", "dev:1", "c:z"}, std::nullopt},
      {"beyond the snapshot", 4, snapshot, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(FindPortNow(snapshot, c.device, c.now), c.index) << c.name;
}

}  // namespace
}  // namespace torvane
