// The RtMidi services on a running JACK server (CTest starts one and
// names it in TORVANE_JACK_SERVER), against the JACK test peer
// (testing/jack_peer, plain libjack): what a pass relies on, over real JACK
// connections. The peer uses neither the code under test nor RtMidi's JACK
// ports (those crash when closed while JACK cycles run: a segfault in
// RtMidi's process callback, in jack_ringbuffer_peek).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/alsa_coremidi/rtmidi_services.h"
#include "testing/jack_peer/jack_peer.h"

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

  static void Callback(void* context, HMIDIIN hmi, std::uint32_t wMsg, std::uintptr_t,
                       std::uintptr_t param1, std::uintptr_t) {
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

// A MIDI program elsewhere on the machine: the JACK test peer
// (testing/jack_peer), one client with a port to send from ("<client>:src")
// and one to receive on ("<client>:sink").
// A peer's sink on a client of its own (`name`-in) sits after a device that
// the peer's source feeds: messages through the device and back can then
// arrive in the cycle they were sent in.
enum class PeerClients { kOne, kSinkApart };

class Peer {
 public:
  explicit Peer(const std::string& name, PeerClients clients = PeerClients::kOne) {
    JackPeerOptions options;
    options.name = name;
    options.exact_name = true;
    options.outputs = {"src"};
    options.inputs = {"sink"};
    options.inputs_apart = clients == PeerClients::kSinkApart;
    std::string error;
    peer_ = JackPeer::Open(options, error);
    if (peer_ == nullptr) ADD_FAILURE() << error;
  }

  bool ok() const { return peer_ != nullptr; }
  int CyclesSending() const { return peer_->CyclesSending(); }
  std::string Source() const { return peer_->OutputName(0); }
  std::string Sink() const { return peer_->InputName(0); }

  // Out in the next cycle (or the ones after, when a cycle's buffer is full).
  void Send(const std::vector<std::uint8_t>& bytes) {
    EXPECT_TRUE(peer_->Send(0, bytes))
        << "no room in the peer's ring for " << bytes.size() << " bytes";
  }

  // Every message the sink received so far, in order.
  std::vector<std::vector<std::uint8_t>> Heard() {
    std::lock_guard<std::mutex> lock(mutex_);
    Collect();
    return heard_;
  }
  // The JACK frame time of the cycle each of them arrived in.
  std::vector<jack_nframes_t> HeardInCycles() {
    std::lock_guard<std::mutex> lock(mutex_);
    Collect();
    return heard_cycles_;
  }
  bool RealTime() const { return peer_->RealTime(); }
  // The frame time of the latest cycle that sent something.
  jack_nframes_t LastSendingCycle() const { return peer_->LastSendingCycle(); }

  std::vector<std::string> ServerPorts(unsigned long flags) const {
    return peer_->ServerPorts(flags);
  }
  std::vector<std::string> ConnectedTo(const std::string& port) const {
    return peer_->ConnectedTo(port);
  }

 private:
  void Collect() {
    while (auto message = peer_->Receive()) {
      heard_.push_back(std::move(message->bytes));
      heard_cycles_.push_back(message->cycle);
    }
  }

  std::unique_ptr<JackPeer> peer_;
  std::mutex mutex_;
  std::vector<std::vector<std::uint8_t>> heard_;
  std::vector<jack_nframes_t> heard_cycles_;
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
    if (std::getenv("TORVANE_JACK_SERVER") == nullptr)
      GTEST_SKIP() << "no JACK server of the tests' own";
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
    ASSERT_EQ(
        services_->midiInOpen(&listener_.handle, device, &Listener::Callback, &listener_, device),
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

// What the listener got, for a failure message: "data 0x006190, long 8 bytes, ...".
std::string Describe(const std::vector<Event>& events) {
  std::string text;
  for (const Event& event : events) {
    char item[64];
    if (event.wMsg == MIM_DATA) {
      std::snprintf(item, sizeof item, "data 0x%06X", static_cast<unsigned>(event.value));
    } else {
      std::snprintf(item, sizeof item, "long %zu bytes", event.bytes.size());
    }
    text += (text.empty() ? "" : ", ") + std::string(item);
  }
  return text.empty() ? "nothing" : text;
}

bool Contains(const std::vector<std::string>& names, const std::string& wanted) {
  return std::find(names.begin(), names.end(), wanted) != names.end();
}

// The link's own ports, found on the server as the ports connected to the
// peer's, while the link has them open: they are there, and the backend's
// listing leaves them out while it lists the peer's.
TEST_F(JackServices, ListsOtherProgramsPortsButNeverItsOwn) {
  Peer peer("jack-test-peer");
  ASSERT_TRUE(peer.ok());
  Listen(peer.Source(), 1);
  const std::uint32_t sink = FindPort(Outputs(*services_), peer.Sink());
  ASSERT_NE(sink, 0xFFFFFFFFu);
  HMIDIOUT out = nullptr;
  ASSERT_EQ(services_->midiOutOpen(&out, sink), MMSYSERR_NOERROR);

  const std::vector<std::string> link_input = peer.ConnectedTo(peer.Source());
  const std::vector<std::string> link_output = peer.ConnectedTo(peer.Sink());
  ASSERT_EQ(link_input.size(), 1u) << "the link's input is not connected to the peer";
  ASSERT_EQ(link_output.size(), 1u) << "the link's output is not connected to the peer";
  const std::vector<std::string> sources = peer.ServerPorts(JackPortIsOutput);
  const std::vector<std::string> destinations = peer.ServerPorts(JackPortIsInput);
  EXPECT_TRUE(Contains(destinations, link_input[0])) << link_input[0];
  EXPECT_TRUE(Contains(sources, link_output[0])) << link_output[0];

  // RtMidi's inputs are the ports that send, its outputs those that receive.
  const std::vector<std::string> inputs = Inputs(*services_);
  const std::vector<std::string> outputs = Outputs(*services_);
  EXPECT_TRUE(Contains(inputs, peer.Source()));
  EXPECT_TRUE(Contains(outputs, peer.Sink()));
  for (const std::string& own : {link_input[0], link_output[0]}) {
    EXPECT_FALSE(Contains(inputs, own)) << own << " is the link's own port";
    EXPECT_FALSE(Contains(outputs, own)) << own << " is the link's own port";
  }
  // Everything else the server has is listed, in the same numbers: nothing
  // but the link's own ports is hidden.
  std::vector<std::string> others;
  for (const std::string& name : sources) {
    if (name != link_output[0]) others.push_back(name);
  }
  EXPECT_EQ(inputs, others);
  EXPECT_EQ(services_->midiOutClose(out), MMSYSERR_NOERROR);
}

TEST_F(JackServices, DeliversWhatArrivesAsWinMmWould) {
  Peer peer("jack-test-peer");
  ASSERT_TRUE(peer.ok());
  Listen(peer.Source(), 1);
  const std::vector<std::vector<std::uint8_t>> sent = {
      {0x90, 0x61, 0x00},  // the refusal: velocity 0, still a Note On
      {0x90, 0x51, 0x54}, {0xF8}, SysEx(8),
      SysEx(300),  // two returns: 256 bytes, then 44 in the re-queued buffer
  };
  for (const auto& message : sent) peer.Send(message);
  const bool all_arrived = WaitFor([&] { return listener_.Count() >= 6; });
  const std::vector<Event> events = listener_.Events();
  ASSERT_TRUE(all_arrived) << "arrived: " << Describe(events) << "; the peer's port sent them in "
                           << peer.CyclesSending() << " cycles";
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
  ASSERT_TRUE(peer.ok());
  Listen(peer.Source(), 0);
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
  ASSERT_TRUE(before->ok() && peer.ok());
  const std::vector<std::string> inputs = Inputs(*services_);
  const std::uint32_t early = FindPort(inputs, before->Source());
  const std::uint32_t wanted = FindPort(inputs, peer.Source());
  ASSERT_LT(early, wanted);
  before.reset();  // every raw index after it moves down by one
  Peer late("jack-test-late");
  ASSERT_TRUE(late.ok());

  HMIDIIN gone = nullptr;
  EXPECT_NE(services_->midiInOpen(&gone, early, &Listener::Callback, &listener_, early),
            MMSYSERR_NOERROR);
  ASSERT_EQ(
      services_->midiInOpen(&listener_.handle, wanted, &Listener::Callback, &listener_, wanted),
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

// A program's ports that appear or go are told of by the count of changes,
// also to services that have no port of their own open (JACK tells only a
// client in the graph).
TEST_F(JackServices, TellsOfPortsThatComeAndGo) {
  const std::optional<std::uint32_t> before = services_->PortChanges();
  ASSERT_TRUE(before.has_value());
  auto peer = std::make_unique<Peer>("jack-test-plugged");
  ASSERT_TRUE(peer->ok());
  services_->WaitForPortChange(*before, 2000ms);
  const std::optional<std::uint32_t> plugged = services_->PortChanges();
  ASSERT_TRUE(plugged.has_value());
  EXPECT_NE(*plugged, *before) << "no notice of the peer's ports";
  EXPECT_NE(FindPort(Inputs(*services_), peer->Source()), 0xFFFFFFFF);

  // What came with the peer has settled; then it goes.
  std::this_thread::sleep_for(100ms);
  const std::uint32_t settled = *services_->PortChanges();
  peer.reset();
  services_->WaitForPortChange(settled, 2000ms);
  EXPECT_NE(*services_->PortChanges(), settled) << "no notice of the peer's ports going";
}

TEST_F(JackServices, AMessageSentRightAfterOpeningArrives) {
  Peer peer("jack-test-peer");
  ASSERT_TRUE(peer.ok());
  const std::uint32_t device = FindPort(Outputs(*services_), peer.Sink());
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

// A device's ports (PortsFor::kDevice) answer on JACK's own thread: what the
// responder gives leaves in the cycle that brought the question, and the
// question can still be read. A tool's ports, on two clients, cannot.
TEST_F(JackServices, ADevicesAnswerLeavesInTheCycleThatBroughtTheQuestion) {
  struct Echo final : MidiResponder {
    std::size_t Respond(std::span<const std::uint8_t> message,
                        std::span<std::uint8_t> reply) override {
      if (message.size() != 3 || message[0] != 0x90) return 0;  // notes only
      reply[0] = 0x80;
      reply[1] = message[1];
      reply[2] = 0x7F;
      return 3;
    }
  } echo;
  Peer peer("jack-test-tool", PeerClients::kSinkApart);
  ASSERT_TRUE(peer.ok());
  std::string error;
  auto device = OpenMidiPorts("jack", "jack-test-device", error, PortsFor::kDevice);
  ASSERT_TRUE(device) << error;
  Doorbell bell;
  const PortTarget source{peer.Source(), 0};
  const PortTarget sink{peer.Sink(), 0};
  auto in = device->OpenInput("in", &source, bell, error);
  ASSERT_TRUE(in) << error;
  auto out = device->OpenOutput("out", &sink, error);
  ASSERT_TRUE(out) << error;
  ASSERT_TRUE(device->AnswerInCycle(*in, *out, echo));

  const std::vector<std::vector<std::uint8_t>> questions = {
      {0x90, 0x3C, 0x40}, {0xF0, 0x7D, 0x01, 0xF7}, {0x90, 0x3E, 0x40}};
  std::size_t answers = 0;
  for (const auto& question : questions) {
    peer.Send(question);
    if (question[0] != 0x90) continue;
    ++answers;
    ASSERT_TRUE(WaitFor([&] { return peer.Heard().size() >= answers; }));
    EXPECT_EQ(peer.Heard().back(), (std::vector<std::uint8_t>{0x80, question[1], 0x7F}));
    // Only a real-time server keeps every client in its cycle. Without one
    // (the ThreadSanitizer build's) jackd reports slow clients that did not
    // finish their cycle on a busy machine, and an answer then leaves a
    // cycle later.
    if (peer.RealTime()) {
      EXPECT_EQ(peer.HeardInCycles().back(), peer.LastSendingCycle())
          << "the answer came in a later cycle than its question";
    }
  }
  std::vector<std::vector<std::uint8_t>> read;
  ASSERT_TRUE(WaitFor([&] {
    std::vector<std::uint8_t> message;
    while (in->Read(message)) read.push_back(message);
    return read.size() >= questions.size();
  }));
  EXPECT_EQ(read, questions);
  EXPECT_EQ(peer.Heard().size(), answers) << "nothing but the answers";
  in.reset();
  out.reset();

  auto tool = OpenMidiPorts("jack", "jack-test-tool-ports", error);
  ASSERT_TRUE(tool) << error;
  auto tool_in = tool->OpenInput("in", nullptr, bell, error);
  auto tool_out = tool->OpenOutput("out", nullptr, error);
  ASSERT_TRUE(tool_in && tool_out) << error;
  EXPECT_FALSE(tool->AnswerInCycle(*tool_in, *tool_out, echo));
}

}  // namespace
}  // namespace torvane
