/*
 * Answers the WinMM-style MIDI calls by passing them to the page's JavaScript library. A handle is
 * a slot number cast to the handle type: each open draws a fresh number, hands it to the library
 * and keeps it until the close, with a WinMmInput beside it for an input and nothing more for an
 * output. Incoming messages take the opposite path: the library calls the exported function at the
 * end, which goes through one global pointer to the live services object, and that finds the
 * slot's WinMmInput, which fills buffers and calls back.
 */
#include "platform/web/web_midi_services.h"

#include <emscripten.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "platform/ports/winmm_input.h"

// web_midi_library.js: the page's MIDIAccess, by the numbers of the last
// snapshot. Slots number the open ports; 0 is none.
extern "C" {
int torvane_web_port_count(int outputs);
int torvane_web_port_name(int outputs, int index, char* buffer, int size);
int torvane_web_input_open(int index, int slot);
void torvane_web_input_close(int slot);
int torvane_web_output_open(int index, int slot);
int torvane_web_output_send(int slot, const std::uint8_t* data, int size);
void torvane_web_output_close(int slot);
}

namespace torvane {

namespace {

// What the library's open calls answer.
constexpr int kOpened = 0;
constexpr int kNoSuchPort = 1;  // not in the snapshot
constexpr int kPortGone = 2;    // in the snapshot, but disconnected since
constexpr int kOpenFailed = 3;  // the browser refused to open it

// The three known failures stay distinct, so a caller can tell a number that was never listed from
// a port that has vanished and from a refusal by the browser. An answer outside the four becomes
// the general error.
MidiResult OpenResult(int answer) {
  switch (answer) {
    case kOpened:
      return MMSYSERR_NOERROR;
    case kNoSuchPort:
      return MMSYSERR_BADDEVICEID;
    case kPortGone:
      return MMSYSERR_NODRIVER;
    case kOpenFailed:
      return MMSYSERR_ALLOCATED;
    default:
      return MMSYSERR_ERROR;
  }
}

class WebMidiServices;
// Not an owner. The object constructed last takes the events over; while this is null they are
// dropped.
WebMidiServices* g_services = nullptr;  // the one that receives message events

class WebMidiServices final : public MidiServices {
 public:
  WebMidiServices() { g_services = this; }
  ~WebMidiServices() override {
    // Ports still open are closed without MIM_CLOSE, and queued buffers are not handed back
    // through the callback.
    for (auto& [slot, input] : inputs_) torvane_web_input_close(slot);
    for (const int slot : outputs_) torvane_web_output_close(slot);
    // A newer object may have registered itself since; its pointer must survive this destructor.
    if (g_services == this) g_services = nullptr;
  }

  std::uint32_t midiInGetNumDevs() override { return Count(false); }
  std::uint32_t midiOutGetNumDevs() override { return Count(true); }
  std::string midiInName(std::uint32_t device) override { return Name(false, device); }
  std::string midiOutName(std::uint32_t device) override { return Name(true, device); }

  MidiResult midiInOpen(HMIDIIN* phmi, std::uint32_t device, MidiInCallback callback, void* context,
                        std::uintptr_t dwInstance) override {
    if (phmi == nullptr) return MMSYSERR_INVALPARAM;
    *phmi = nullptr;
    // The number is spent even if the open fails: after a failure with slot 1 the next open gets
    // 2. As numbers are not reused, a late event for a closed slot cannot reach a newer port.
    const int slot = next_slot_++;
    const MidiResult opened = OpenResult(torvane_web_input_open(Index(device), slot));
    if (opened != MMSYSERR_NOERROR) return opened;
    const auto hmi = reinterpret_cast<HMIDIIN>(static_cast<std::uintptr_t>(slot));
    auto input = std::make_unique<WinMmInput>(hmi, callback, context, dwInstance);
    // The callback runs here before the input is in the map, so a call it makes with this handle
    // gets MMSYSERR_INVALHANDLE.
    input->Notify(MIM_OPEN);
    inputs_[slot] = std::move(input);
    *phmi = hmi;
    return MMSYSERR_NOERROR;
  }

  MidiResult midiInPrepareHeader(HMIDIIN hmi, MidiHeader* header) override {
    WinMmInput* input = FindIn(hmi);
    return input ? input->Prepare(header) : MMSYSERR_INVALHANDLE;
  }

  MidiResult midiInAddBuffer(HMIDIIN hmi, MidiHeader* header) override {
    WinMmInput* input = FindIn(hmi);
    return input ? input->AddBuffer(header) : MMSYSERR_INVALHANDLE;
  }

  MidiResult midiInStart(HMIDIIN hmi) override {
    WinMmInput* input = FindIn(hmi);
    if (input == nullptr) return MMSYSERR_INVALHANDLE;
    input->Start();
    return MMSYSERR_NOERROR;
  }

  MidiResult midiInStop(HMIDIIN hmi) override {
    WinMmInput* input = FindIn(hmi);
    if (input == nullptr) return MMSYSERR_INVALHANDLE;
    input->Stop();
    return MMSYSERR_NOERROR;
  }

  MidiResult midiInReset(HMIDIIN hmi) override {
    WinMmInput* input = FindIn(hmi);
    if (input == nullptr) return MMSYSERR_INVALHANDLE;
    // Stopped first, so the callbacks for the returned buffers already see an input that takes no
    // messages.
    input->Stop();
    input->HandBackQueued();
    return MMSYSERR_NOERROR;
  }

  MidiResult midiInClose(HMIDIIN hmi) override {
    const auto it = inputs_.find(Slot(hmi));
    if (it == inputs_.end()) return MMSYSERR_INVALHANDLE;
    // WinMM refuses to close an input that still holds buffers.
    if (it->second->HasQueuedBuffers()) return MIDIERR_STILLPLAYING;
    // The library closes first, then MIM_CLOSE goes out while the WinMmInput still exists; erasing
    // destroys it and must come last.
    torvane_web_input_close(it->first);
    it->second->Notify(MIM_CLOSE);
    inputs_.erase(it);
    return MMSYSERR_NOERROR;
  }

  MidiResult midiOutOpen(HMIDIOUT* phmo, std::uint32_t device) override {
    if (phmo == nullptr) return MMSYSERR_INVALPARAM;
    *phmo = nullptr;
    const int slot = next_slot_++;
    const MidiResult opened = OpenResult(torvane_web_output_open(Index(device), slot));
    if (opened != MMSYSERR_NOERROR) return opened;
    outputs_.push_back(slot);
    *phmo = reinterpret_cast<HMIDIOUT>(static_cast<std::uintptr_t>(slot));
    return MMSYSERR_NOERROR;
  }

  MidiResult midiOutPrepareHeader(HMIDIOUT hmo, MidiHeader* header) override {
    if (!HasOut(hmo)) return MMSYSERR_INVALHANDLE;
    if (!WinMmInput::UsableHeader(header)) return MMSYSERR_INVALPARAM;
    // The flag is all that preparing means here: midiOutLongMsg tests it, and nothing ties the
    // header to this output.
    header->dwFlags |= MHDR_PREPARED;
    return MMSYSERR_NOERROR;
  }

  MidiResult midiOutLongMsg(HMIDIOUT hmo, MidiHeader* header) override {
    if (!HasOut(hmo)) return MMSYSERR_INVALHANDLE;
    if (header == nullptr) return MMSYSERR_INVALPARAM;
    if ((header->dwFlags & MHDR_PREPARED) == 0) return MIDIERR_UNPREPARED;
    // MIDIOutput.send copies the message before it returns: the header is
    // free again at once and never "still playing".
    const int sent = torvane_web_output_send(Slot(hmo), header->lpData,
                                             static_cast<int>(header->dwBufferLength));
    // Marked done even when the send failed, so the failure shows only in the result.
    // MHDR_PREPARED stays set, and the header can be sent again without a new prepare.
    MarkHeaderDone(*header);
    return sent != 0 ? MMSYSERR_NOERROR : MMSYSERR_ERROR;
  }

  MidiResult midiOutUnprepareHeader(HMIDIOUT hmo, MidiHeader* header) override {
    if (!HasOut(hmo)) return MMSYSERR_INVALHANDLE;
    if (header == nullptr) return MMSYSERR_INVALPARAM;
    // MHDR_DONE is left as it was, and a header that was never prepared succeeds too.
    header->dwFlags &= ~(MHDR_PREPARED | MHDR_INQUEUE);
    return MMSYSERR_NOERROR;
  }

  MidiResult midiOutReset(HMIDIOUT hmo) override {
    // No header stays queued after midiOutLongMsg, so there is nothing to hand back and only the
    // handle is checked.
    return HasOut(hmo) ? MMSYSERR_NOERROR : MMSYSERR_INVALHANDLE;
  }

  MidiResult midiOutClose(HMIDIOUT hmo) override {
    const int slot = Slot(hmo);
    for (auto it = outputs_.begin(); it != outputs_.end(); ++it) {
      if (*it != slot) continue;
      torvane_web_output_close(slot);
      // Erasing invalidates the loop's iterator, hence the return straight after it.
      outputs_.erase(it);
      return MMSYSERR_NOERROR;
    }
    return MMSYSERR_INVALHANDLE;
  }

  // One message event of the input in `slot`.
  void Arrived(int slot, std::span<const std::uint8_t> message) {
    const auto it = inputs_.find(slot);
    // A slot that is closed or not yet in the map has no entry, and its message is dropped.
    if (it != inputs_.end() && !message.empty()) it->second->Deliver(message);
  }

 private:
  static std::uint32_t Count(bool outputs) {
    const int count = torvane_web_port_count(outputs ? 1 : 0);
    return count > 0 ? static_cast<std::uint32_t>(count) : 0;
  }

  static std::string Name(bool outputs, std::uint32_t device) {
    std::vector<char> buffer(256);
    // The answer is taken as the number of bytes written and must not exceed the buffer's 256;
    // zero or less gives an empty name.
    const int length = torvane_web_port_name(outputs ? 1 : 0, Index(device), buffer.data(),
                                             static_cast<int>(buffer.size()));
    return std::string(buffer.data(), length > 0 ? static_cast<std::size_t>(length) : 0);
  }

  // Device numbers beyond any snapshot stay out of int's range errors.
  static int Index(std::uint32_t device) {
    // 0xFFFFFFFF, for example, becomes 0x7fffffff rather than a negative index.
    return device > 0x7fffffffU ? 0x7fffffff : static_cast<int>(device);
  }

  template <typename Handle>
  static int Slot(Handle handle) {
    // Undoes the cast made at the open: slot 3 travels as handle value 3. A null handle gives 0,
    // which no port has, so lookups fail.
    return static_cast<int>(reinterpret_cast<std::uintptr_t>(handle));
  }

  // The pointer stays owned by the map and is valid until midiInClose erases the entry.
  WinMmInput* FindIn(HMIDIIN hmi) {
    const auto it = inputs_.find(Slot(hmi));
    return it == inputs_.end() ? nullptr : it->second.get();
  }

  bool HasOut(HMIDIOUT hmo) const {
    for (const int slot : outputs_)
      if (slot == Slot(hmo)) return true;
    return false;
  }

  // Shared by inputs and outputs, so an output's handle never matches an input. Starting at 1
  // keeps every handle non-null.
  int next_slot_ = 1;
  std::map<int, std::unique_ptr<WinMmInput>> inputs_;
  std::vector<int> outputs_;
};

}  // namespace

std::unique_ptr<MidiServices> MakeWebMidiServices() { return std::make_unique<WebMidiServices>(); }

}  // namespace torvane

// Called by the library for every message event of an open input.
extern "C" EMSCRIPTEN_KEEPALIVE void torvane_web_midi_arrived(int slot, const std::uint8_t* data,
                                                              int size) {
  // The size is checked while still signed: a negative one would turn into a huge length in the
  // cast.
  if (torvane::g_services != nullptr && data != nullptr && size > 0)
    torvane::g_services->Arrived(slot, {data, static_cast<std::size_t>(size)});
}
