// The RtMidi services on a running JACK server (./run test starts one and
// names it in TORVANE_JACK_SERVER), against ports this test makes with
// RtMidi itself: what a pass relies on, over real JACK connections.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "midi/rtmidi/port_names.h"
#include "midi/rtmidi/rtmidi_api.h"
#include "midi/rtmidi/rtmidi_services.h"

namespace torvane {
namespace {

using namespace std::chrono_literals;

// Every wait is bounded; JACK needs a few periods for anything to arrive.
template <typename Predicate>
bool WaitFor(Predicate done, std::chrono::milliseconds limit = 2000ms) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

struct Event {
  std::uint32_t wMsg;
  std::vector<std::uint8_t> bytes;
  std::uint32_t value;
};

// The link's part: records, and re-queues a buffer that came back with data.
struct Listener {
  MidiServices* services = nullptr;
  HMIDIIN handle = nullptr;
  std::mutex mutex;
  std::vector<Event> events;

  static void Callback(void* context, HMIDIIN hmi, std::uint32_t wMsg, std::uintptr_t, std::uintptr_t param1,
                       std::uintptr_t) {
    auto* self = static_cast<Listener*>(context);
    if (wMsg != MIM_DATA && wMsg != MIM_LONGDATA) return;
    Event event{wMsg, {}, 0};
    if (wMsg == MIM_DATA) event.value = static_cast<std::uint32_t>(param1);
    if (wMsg == MIM_LONGDATA) {
      auto* header = reinterpret_cast<MidiHeader*>(param1);
      event.bytes.assign(header->lpData, header->lpData + header->dwBytesRecorded);
      if (header->dwBytesRecorded != 0) self->services->midiInAddBuffer(hmi, header);
    }
    std::lock_guard<std::mutex> lock(self->mutex);
    self->events.push_back(std::move(event));
  }
  std::size_t Count() {
    std::lock_guard<std::mutex> lock(mutex);
    return events.size();
  }
  std::vector<Event> Events() {
    std::lock_guard<std::mutex> lock(mutex);
    return events;
  }
};

// A MIDI program elsewhere on the machine: one port to send from, one to
// receive on.
struct Peer {
  explicit Peer(const std::string& client) {
    source = std::make_unique<RtMidiOut>(RtMidi::UNIX_JACK, client);
    source->openVirtualPort("src");
    sink = std::make_unique<RtMidiIn>(RtMidi::UNIX_JACK, client + "-sink");
    sink->ignoreTypes(false, false, false);
    sink->setCallback(&Peer::Heard, this);
    sink->openVirtualPort("sink");
  }
  static void Heard(double, std::vector<unsigned char>* message, void* user) {
    auto* self = static_cast<Peer*>(user);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->heard.emplace_back(message->begin(), message->end());
  }
  std::vector<std::vector<std::uint8_t>> Heard() {
    std::lock_guard<std::mutex> lock(mutex);
    return heard;
  }
  void Send(const std::vector<std::uint8_t>& bytes) { source->sendMessage(bytes.data(), bytes.size()); }

  std::unique_ptr<RtMidiOut> source;
  std::unique_ptr<RtMidiIn> sink;
  std::mutex mutex;
  std::vector<std::vector<std::uint8_t>> heard;
};

std::uint32_t FindPort(const std::vector<std::string>& names, const std::string& wanted) {
  for (std::uint32_t i = 0; i < names.size(); ++i) {
    if (names[i] == wanted) return i;
  }
  return 0xFFFFFFFF;
}

std::vector<std::string> Inputs(MidiServices& midi) {
  std::vector<std::string> names(midi.midiInGetNumDevs());
  for (std::uint32_t i = 0; i < names.size(); ++i) names[i] = midi.midiInName(i);
  return names;
}
std::vector<std::string> Outputs(MidiServices& midi) {
  std::vector<std::string> names(midi.midiOutGetNumDevs());
  for (std::uint32_t i = 0; i < names.size(); ++i) names[i] = midi.midiOutName(i);
  return names;
}

std::vector<std::uint8_t> SysEx(std::size_t length) {
  std::vector<std::uint8_t> bytes(length);
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(i & 0x7F);
  bytes.front() = 0xF0;
  bytes.back() = 0xF7;
  return bytes;
}

class JackServices : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("TORVANE_JACK_SERVER") == nullptr) GTEST_SKIP() << "no JACK server of the tests' own";
    std::string error;
    services_ = OpenRtMidiServices("jack", error);
    ASSERT_TRUE(services_) << error;
    listener_.services = services_.get();
    for (auto& header : headers_) {
      header = MidiHeader{};
      header.lpData = new std::uint8_t[256];
      header.dwBufferLength = 256;
      header.dwFlags = MHDR_ISSTRM;
    }
  }
  void TearDown() override {
    if (listener_.handle != nullptr) {
      services_->midiInStop(listener_.handle);
      services_->midiInReset(listener_.handle);
      services_->midiInClose(listener_.handle);
    }
    services_.reset();
    for (auto& header : headers_) delete[] header.lpData;
  }

  // Opens the input fed by `port`, with `buffers` headers queued, started.
  void Listen(const std::string& port, std::size_t buffers) {
    const std::uint32_t device = FindPort(Inputs(*services_), port);
    ASSERT_NE(device, 0xFFFFFFFFu) << port;
    ASSERT_EQ(services_->midiInOpen(&listener_.handle, device, &Listener::Callback, &listener_, device),
              MMSYSERR_NOERROR);
    for (std::size_t i = 0; i < buffers; ++i) {
      ASSERT_EQ(services_->midiInPrepareHeader(listener_.handle, &headers_[i]), MMSYSERR_NOERROR);
      ASSERT_EQ(services_->midiInAddBuffer(listener_.handle, &headers_[i]), MMSYSERR_NOERROR);
    }
    ASSERT_EQ(services_->midiInStart(listener_.handle), MMSYSERR_NOERROR);
  }

  std::unique_ptr<MidiServices> services_;
  Listener listener_;
  std::array<MidiHeader, 2> headers_{};
};

TEST_F(JackServices, ListsOtherProgramsPortsButNeverItsOwn) {
  Peer peer("jack-test-peer");
  Listen("jack-test-peer:src", 1);
  // Our input is now a JACK input port, which RtMidi lists among outputs.
  const std::vector<std::string> outputs = Outputs(*services_);
  EXPECT_NE(FindPort(outputs, "jack-test-peer-sink:sink"), 0xFFFFFFFFu);
  for (const std::string& name : outputs) EXPECT_FALSE(IsPortOfClient(name, kLinkClientName)) << name;
  for (const std::string& name : Inputs(*services_)) EXPECT_FALSE(IsPortOfClient(name, kLinkClientName)) << name;
}

TEST_F(JackServices, DeliversWhatArrivesAsWinMmWould) {
  Peer peer("jack-test-peer");
  Listen("jack-test-peer:src", 1);
  const std::vector<std::vector<std::uint8_t>> sent = {
      {0x90, 0x61, 0x00},  // the refusal: velocity 0, still a Note On
      {0x90, 0x51, 0x54},
      {0xF8},
      SysEx(8),
      SysEx(300),  // two returns: 256 bytes, then 44 in the re-queued buffer
  };
  for (const auto& message : sent) peer.Send(message);
  ASSERT_TRUE(WaitFor([&] { return listener_.Count() >= 6; }));
  const std::vector<Event> events = listener_.Events();
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[0].wMsg, MIM_DATA);
  EXPECT_EQ(events[0].value, 0x006190u);
  EXPECT_EQ(events[1].value, 0x545190u);
  EXPECT_EQ(events[2].value, 0xF8u);
  EXPECT_EQ(events[3].wMsg, MIM_LONGDATA);
  EXPECT_EQ(events[3].bytes, sent[3]);
  std::vector<std::uint8_t> joined = events[4].bytes;
  EXPECT_EQ(events[4].bytes.size(), 256u);
  EXPECT_EQ(events[5].bytes.size(), 44u);
  joined.insert(joined.end(), events[5].bytes.begin(), events[5].bytes.end());
  EXPECT_EQ(joined, sent[4]);
}

TEST_F(JackServices, SysExWithNoBufferQueuedIsLostAndResetReturnsBuffersEmpty) {
  Peer peer("jack-test-peer");
  Listen("jack-test-peer:src", 0);
  peer.Send(SysEx(8));
  peer.Send({0x90, 0x51, 0x54});
  ASSERT_TRUE(WaitFor([&] { return listener_.Count() >= 1; }));
  std::this_thread::sleep_for(50ms);
  ASSERT_EQ(listener_.Count(), 1u);
  EXPECT_EQ(listener_.Events()[0].wMsg, MIM_DATA);

  for (auto& header : headers_) {
    ASSERT_EQ(services_->midiInPrepareHeader(listener_.handle, &header), MMSYSERR_NOERROR);
    ASSERT_EQ(services_->midiInAddBuffer(listener_.handle, &header), MMSYSERR_NOERROR);
  }
  // WinMM will not close an input that still holds buffers.
  EXPECT_EQ(services_->midiInClose(listener_.handle), MIDIERR_STILLPLAYING);
  services_->midiInStop(listener_.handle);
  EXPECT_EQ(services_->midiInReset(listener_.handle), MMSYSERR_NOERROR);
  // Back before the reset returned, each with 0 bytes.
  const std::vector<Event> events = listener_.Events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_TRUE(events[1].bytes.empty() && events[2].bytes.empty());
  EXPECT_EQ(services_->midiInClose(listener_.handle), MMSYSERR_NOERROR);
  listener_.handle = nullptr;
}

TEST_F(JackServices, NumbersStayWithTheirPortsWhileOthersComeAndGo) {
  auto before = std::make_unique<Peer>("jack-test-early");
  Peer peer("jack-test-peer");
  const std::vector<std::string> inputs = Inputs(*services_);
  const std::uint32_t early = FindPort(inputs, "jack-test-early:src");
  const std::uint32_t wanted = FindPort(inputs, "jack-test-peer:src");
  ASSERT_LT(early, wanted);
  before.reset();  // every raw index after it moves down by one
  Peer late("jack-test-late");

  HMIDIIN gone = nullptr;
  EXPECT_NE(services_->midiInOpen(&gone, early, &Listener::Callback, &listener_, early), MMSYSERR_NOERROR);
  ASSERT_EQ(services_->midiInOpen(&listener_.handle, wanted, &Listener::Callback, &listener_, wanted),
            MMSYSERR_NOERROR);
  ASSERT_EQ(services_->midiInPrepareHeader(listener_.handle, &headers_[0]), MMSYSERR_NOERROR);
  ASSERT_EQ(services_->midiInAddBuffer(listener_.handle, &headers_[0]), MMSYSERR_NOERROR);
  services_->midiInStart(listener_.handle);
  late.Send({0x90, 0x51, 0x54});
  peer.Send({0x90, 0x61, 0x00});
  ASSERT_TRUE(WaitFor([&] { return listener_.Count() >= 1; }));
  std::this_thread::sleep_for(50ms);
  const std::vector<Event> events = listener_.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].value, 0x006190u);  // from the port numbered at the count
}

TEST_F(JackServices, AMessageSentRightAfterOpeningArrives) {
  Peer peer("jack-test-peer");
  const std::uint32_t device = FindPort(Outputs(*services_), "jack-test-peer-sink:sink");
  ASSERT_NE(device, 0xFFFFFFFFu);
  // A fresh JACK connection carries nothing until the graph is rebuilt; the
  // open must not return before it does. Several rounds, as the link opens
  // and closes outputs.
  constexpr int kRounds = 5;
  for (int round = 0; round < kRounds; ++round) {
    HMIDIOUT out = nullptr;
    ASSERT_EQ(services_->midiOutOpen(&out, device), MMSYSERR_NOERROR);
    std::vector<std::uint8_t> message = SysEx(42);
    message[1] = static_cast<std::uint8_t>(round);
    MidiHeader header{};
    header.lpData = message.data();
    header.dwBufferLength = header.dwBytesRecorded = static_cast<std::uint32_t>(message.size());
    header.dwFlags = MHDR_ISSTRM;
    ASSERT_EQ(services_->midiOutPrepareHeader(out, &header), MMSYSERR_NOERROR);
    services_->midiOutLongMsg(out, &header);
    EXPECT_EQ(services_->midiOutUnprepareHeader(out, &header), MMSYSERR_NOERROR);
    EXPECT_EQ(services_->midiOutClose(out), MMSYSERR_NOERROR);
  }
  ASSERT_TRUE(WaitFor([&] { return peer.Heard().size() >= kRounds; }));
  const auto heard = peer.Heard();
  ASSERT_EQ(heard.size(), static_cast<std::size_t>(kRounds));
  for (int round = 0; round < kRounds; ++round) EXPECT_EQ(heard[round][1], round);
}

}  // namespace
}  // namespace torvane
