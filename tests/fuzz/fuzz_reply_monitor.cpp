// The reply monitor (MidiLink::MidiInProc) on arbitrary sequences of what
// the MIDI services can hand the callback: short messages, returned buffers
// from empty to full (probe replies whole or in two pieces among them), other
// callback messages, arming and disarming, ports closed and opened again.
// The services underneath are a stub that behaves like WinMM where the
// callback relies on it: a returned buffer leaves the queue, a reset hands
// every queued buffer back with 0 bytes.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>

#include "core/link/midi_link.h"
#include "core/wire/message_formats.h"

namespace {

using namespace torvane;

void Check(bool condition) {
  if (!condition) std::abort();
}

class StubClock final : public Clock {
 public:
  void Sleep(Duration) override {}
  bool WaitWhileEquals(const std::atomic<std::int32_t>& word, std::int32_t value, Duration,
                       Duration) override {
    return word.load() != value;
  }
  void Wake(std::atomic<std::int32_t>&) noexcept override {}
  Duration Now() override { return Duration{0}; }
};

class StubServices final : public MidiServices {
 public:
  struct Input {
    MidiInCallback callback = nullptr;
    void* context = nullptr;
    std::uintptr_t instance = 0;
    std::deque<MidiHeader*> queue;
  };

  std::uint32_t midiInGetNumDevs() override { return MAX_MIDI_PORTS; }
  std::uint32_t midiOutGetNumDevs() override { return 1; }
  std::string midiInName(std::uint32_t) override { return {}; }
  std::string midiOutName(std::uint32_t) override { return {}; }
  MidiResult midiInOpen(HMIDIIN* phmi, std::uint32_t device, MidiInCallback callback, void* context,
                        std::uintptr_t dwInstance) override {
    const auto id = next_++;
    inputs_[id] = Input{callback, context, dwInstance, {}};
    *phmi = reinterpret_cast<HMIDIIN>(id);
    (void)device;
    return MMSYSERR_NOERROR;
  }
  MidiResult midiInPrepareHeader(HMIDIIN, MidiHeader* header) override {
    header->dwFlags |= MHDR_PREPARED;
    return MMSYSERR_NOERROR;
  }
  MidiResult midiInAddBuffer(HMIDIIN hmi, MidiHeader* header) override {
    ++add_buffer_calls;
    Input* input = Find(hmi);
    Check(input != nullptr);  // the callback must only re-queue on an open input
    Check(header->lpData != nullptr && header->dwBufferLength == MIDI_BUFFER_SIZE);
    if (std::find(input->queue.begin(), input->queue.end(), header) != input->queue.end()) {
      return MIDIERR_STILLPLAYING;
    }
    input->queue.push_back(header);
    return MMSYSERR_NOERROR;
  }
  MidiResult midiInStart(HMIDIIN) override { return MMSYSERR_NOERROR; }
  MidiResult midiInStop(HMIDIIN) override { return MMSYSERR_NOERROR; }
  MidiResult midiInReset(HMIDIIN hmi) override {
    Input* input = Find(hmi);
    if (input == nullptr) return MMSYSERR_INVALHANDLE;
    std::deque<MidiHeader*> returned;
    returned.swap(input->queue);
    for (MidiHeader* header : returned) {
      header->dwBytesRecorded = 0;
      input->callback(input->context, hmi, MIM_LONGDATA, input->instance,
                      reinterpret_cast<std::uintptr_t>(header), 0);
    }
    // WinMM's close refuses while buffers are queued; a reset leaves none.
    Check(input->queue.empty());
    return MMSYSERR_NOERROR;
  }
  MidiResult midiInClose(HMIDIIN hmi) override {
    Input* input = Find(hmi);
    if (input == nullptr) return MMSYSERR_INVALHANDLE;
    Check(input->queue.empty());
    inputs_.erase(reinterpret_cast<std::uintptr_t>(hmi));
    return MMSYSERR_NOERROR;
  }
  MidiResult midiOutOpen(HMIDIOUT*, std::uint32_t) override { return MMSYSERR_NODRIVER; }
  MidiResult midiOutPrepareHeader(HMIDIOUT, MidiHeader*) override { return MMSYSERR_INVALHANDLE; }
  MidiResult midiOutLongMsg(HMIDIOUT, MidiHeader*) override { return MMSYSERR_INVALHANDLE; }
  MidiResult midiOutUnprepareHeader(HMIDIOUT, MidiHeader*) override { return MMSYSERR_INVALHANDLE; }
  MidiResult midiOutReset(HMIDIOUT) override { return MMSYSERR_INVALHANDLE; }
  MidiResult midiOutClose(HMIDIOUT) override { return MMSYSERR_INVALHANDLE; }

  Input* Find(HMIDIIN hmi) {
    const auto it = inputs_.find(reinterpret_cast<std::uintptr_t>(hmi));
    return it == inputs_.end() ? nullptr : &it->second;
  }
  // The driver hands `header` back: it leaves the queue.
  void TakeOut(HMIDIIN hmi, MidiHeader* header) {
    if (Input* input = Find(hmi)) std::erase(input->queue, header);
  }

  std::size_t add_buffer_calls = 0;

 private:
  std::map<std::uintptr_t, Input> inputs_;
  std::uintptr_t next_ = 0x100;
};

class Cursor {
 public:
  Cursor(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool More() const { return at_ < size_; }
  std::uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::uint32_t Word() {
    std::uint32_t w = 0;
    for (int i = 0; i < 4; ++i) w |= std::uint32_t{Byte()} << (8 * i);
    return w;
  }
  std::size_t Take(std::uint8_t* out, std::size_t n) {
    const std::size_t k = std::min(n, size_ - at_);
    if (k != 0) std::memcpy(out, data_ + at_, k);
    at_ += k;
    return k;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

constexpr std::uint32_t kNotes[] = {ACK_NOTE,           NAK_NOTE, ACK_NOTE + 1,
                                    NAK_NOTE + 0x10000, 0xF8,     0xFE};

struct World {
  StubServices services;
  StubClock clock;
  MidiLink link{services, clock};

  World() { link.ResetMidiState(); }

  void OpenInputs(std::uint8_t mask) {
    for (std::uint32_t slot = 0; slot < MAX_MIDI_PORTS; ++slot) {
      if ((mask >> (slot % 8)) & 1) Check(link.OpenMidiInput(slot) == MMSYSERR_NOERROR);
    }
  }

  // Hands slot's buffer back holding `bytes` (claiming `recorded` bytes).
  void ReturnBuffer(std::uint32_t slot, const std::uint8_t* bytes, std::size_t stored,
                    std::uint32_t recorded) {
    const HMIDIIN handle = link.state().hMidiIn[slot].load();
    MidiHeader* header = link.QueuedInputHeader(slot);
    if (handle != nullptr) services.TakeOut(handle, header);
    std::memcpy(header->lpData, bytes, std::min<std::size_t>(stored, MIDI_BUFFER_SIZE));
    header->dwBytesRecorded = recorded;
    const std::size_t before = services.add_buffer_calls;
    MidiLink::MidiInProc(&link, handle, MIM_LONGDATA, slot,
                         reinterpret_cast<std::uintptr_t>(header), 0);
    // Put back exactly when it carried bytes and its input is open.
    Check(services.add_buffer_calls - before == ((recorded != 0 && handle != nullptr) ? 1u : 0u));
  }

  void CheckState() {
    const MidiLinkState& s = link.state();
    const std::int32_t reply = s.reply.load();
    Check(reply == kReplyPending || reply == kReplyAck || reply == kReplyNak);
    Check(s.probe1In.load() <= MAX_MIDI_PORTS);
    Check(s.loaderIn.load() <= MAX_MIDI_PORTS);
    Check(s.noteIn.load() <= MAX_MIDI_PORTS);
    for (std::uint32_t slot = 0; slot < MAX_MIDI_PORTS; ++slot) {
      Check(s.inHeader[slot].lpData == s.inBuffer[slot].data());
      Check(s.inHeader[slot].dwBufferLength == MIDI_BUFFER_SIZE);
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Cursor in(data, size);
  World world;
  const MidiLinkState& s = world.link.state();
  // Only the link writes its state; the harness alone also drives fields
  // into corners no operation of the link reaches (any awaitingReply).
  MidiLinkState& raw = const_cast<MidiLinkState&>(s);
  world.OpenInputs(in.Byte());

  while (in.More()) {
    const std::uint8_t op = in.Byte();
    switch (op % 8) {
      case 0: {  // a short message
        const std::uint8_t pick = in.Byte();
        const std::uint32_t slot = pick % 12;
        const std::uint32_t message =
            (pick & 0x80) ? kNotes[in.Byte() % std::size(kNotes)] : in.Word();
        const std::int32_t reply_before = s.reply.load();
        const bool armed = s.awaitingReply.load() == 1;
        MidiLink::MidiInProc(&world.link, s.hMidiIn[slot % MAX_MIDI_PORTS].load(), MIM_DATA, slot,
                             message, 0);
        if (slot < MAX_MIDI_PORTS && armed && (message == ACK_NOTE || message == NAK_NOTE)) {
          Check(s.reply.load() == (message == ACK_NOTE ? kReplyAck : kReplyNak));
        } else if (!armed || RecognizeShort(message) == Reply::kNone) {
          Check(s.reply.load() == reply_before);
        }
        break;
      }
      case 1: {  // a buffer with arbitrary bytes, from empty to full
        const std::uint32_t slot = in.Byte() % MAX_MIDI_PORTS;
        const std::uint32_t recorded =
            (std::uint32_t{in.Byte()} << 8 | in.Byte()) % (MIDI_BUFFER_SIZE + 1);
        std::array<std::uint8_t, MIDI_BUFFER_SIZE> bytes{};
        const std::size_t stored =
            in.Take(bytes.data(), std::min<std::size_t>(recorded, bytes.size()));
        world.ReturnBuffer(slot, bytes.data(), stored, recorded);
        break;
      }
      case 2: {  // a probe reply, whole or in two buffers
        const std::uint8_t pick = in.Byte();
        const std::uint32_t slot = pick % MAX_MIDI_PORTS;
        const Probe& reply = (pick & 0x10) ? PROBE_2_REPLY : PROBE_1_REPLY;
        const std::size_t split = in.Byte() % kProbeLength;  // 0: whole
        const bool open = s.hMidiIn[slot].load() != nullptr;
        raw.probe1In.store(0);
        raw.loaderIn.store(0);
        if (split == 0) {
          world.ReturnBuffer(slot, reply.data(), kProbeLength, kProbeLength);
        } else {
          world.ReturnBuffer(slot, reply.data(), split, static_cast<std::uint32_t>(split));
          world.ReturnBuffer(slot, reply.data() + split, kProbeLength - split,
                             static_cast<std::uint32_t>(kProbeLength - split));
        }
        // Recognised whatever came before on that input (open or not: a
        // callback may still come in while the input closes).
        (void)open;
        const auto& field = (pick & 0x10) ? s.loaderIn : s.probe1In;
        Check(field.load() == slot + 1);
        break;
      }
      case 3:
        world.link.ArmReply();
        break;
      case 4:
        raw.awaitingReply.store(static_cast<std::int8_t>(in.Byte()));
        break;
      case 5: {  // any other callback message, with or without a header
        const std::uint32_t messages[] = {MIM_OPEN,      MIM_CLOSE,    MIM_ERROR,
                                          MIM_LONGERROR, MIM_MOREDATA, in.Word()};
        const std::uint8_t pick = in.Byte();
        const std::uint32_t slot = pick % MAX_MIDI_PORTS;
        const std::uint32_t message = messages[(pick >> 4) % std::size(messages)];
        if (message == MIM_DATA || message == MIM_LONGDATA) break;
        const std::size_t before = world.services.add_buffer_calls;
        const auto param = (pick & 0x08) ? reinterpret_cast<std::uintptr_t>(&s.inHeader[slot]) : 0;
        MidiLink::MidiInProc(&world.link, s.hMidiIn[slot].load(), message, slot, param, 0);
        Check(world.services.add_buffer_calls == before);
        break;
      }
      case 6:  // the next pass or transfer: every port closed, some opened
        world.link.CloseMidiPorts();
        world.OpenInputs(in.Byte());
        break;
      case 7:  // the start of a run
        world.link.CloseMidiPorts();
        world.link.ResetMidiState();
        world.OpenInputs(in.Byte());
        break;
    }
    world.CheckState();
  }
  return 0;
}
