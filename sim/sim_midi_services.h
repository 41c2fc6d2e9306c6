// MIDI services simulated in-process, behaving as WinMM does where the link
// relies on it: callbacks on a thread of the services' own, input buffers
// that are queued, filled and handed back (a long SysEx fills several), a
// reset that hands every queued buffer back with 0 bytes before it returns,
// a close that refuses while buffers are queued, and an output whose
// unprepare says "still playing" while the message is on the wire.
//
// On top of that, what tests and the demo need: configurable ports with open
// and prepare failures, ports that vanish or appear (a USB device
// re-enumerating), a latency model, peers attached to output/input pairs, a
// log of every call and a few counters.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/link/midi_services.h"
#include "platform/clock/real_clock.h"
#include "platform/ports/winmm_input.h"
#include "sim/sim_clock.h"
#include "sim/sim_peer.h"
#include "sim/sim_scheduler.h"

namespace torvane {

// How long a message takes, the same in both directions. A sender's wire
// carries one message at a time; a message is handed over one_way after its
// last byte left.
struct SimLatency {
  Clock::Duration one_way{0};
  Clock::Duration per_byte{0};

  static SimLatency None() { return {}; }
  // USB-like: the message leaves at once and arrives a fixed time later.
  static SimLatency Fixed(Clock::Duration delay) { return {delay, Clock::Duration{0}}; }
  // A 5-pin DIN cable: 31,250 baud, 10 bits per byte.
  static SimLatency Din() { return {Clock::Duration{0}, Clock::Duration{320}}; }
};

struct SimServicesOptions {
  SimTimeMode time = SimTimeMode::kVirtual;
  std::vector<std::string> inputs;   // one name per input, numbered from 0
  std::vector<std::string> outputs;  // one name per output
  SimLatency latency;
  // Most bytes handed back per input buffer, as USB stacks that pass SysEx
  // on in small pieces do; 0 fills each buffer as far as it goes.
  std::uint32_t sysex_chunk = 0;
};

enum class SimCallKind {
  kInGetNumDevs,
  kOutGetNumDevs,
  kInOpen,
  kInPrepareHeader,
  kInAddBuffer,
  kInStart,
  kInStop,
  kInReset,
  kInClose,
  kOutOpen,
  kOutPrepareHeader,
  kOutLongMsg,
  kOutUnprepareHeader,
  kOutReset,
  kOutClose,
};
const char* ToString(SimCallKind kind);

inline constexpr std::uint32_t kSimNoDevice = 0xFFFFFFFF;

// One call into the services. Consecutive identical "still playing"
// unprepares (a worker spinning in real time) are folded into one entry.
struct SimCall {
  SimCallKind kind;
  std::uint32_t device;  // the port's number when opened; kSimNoDevice if none
  MidiResult result;
  std::vector<std::uint8_t> bytes;  // the message of a long-message call
  Clock::Duration at;
  std::uint32_t repeats = 1;
};

struct SimPortCounts {
  std::uint32_t opens = 0;
  std::uint32_t closes = 0;
};

struct SimDropCounts {
  std::uint32_t sysex_without_buffer = 0;  // SysEx (or its rest) that found no queued buffer
  std::uint32_t input_not_listening = 0;   // arrived at an input closed, stopped or gone
  std::uint32_t output_unheard = 0;        // sent where no peer listens
};

enum class SimPortRemoval {
  kStaysListed,  // keeps its number; opens fail
  kUnlisted,     // leaves the numbering; later ports move down by one
};

class SimMidiServices final : public MidiServices {
 public:
  using Duration = Clock::Duration;

  explicit SimMidiServices(SimServicesOptions options = {});
  // Stops the dispatcher, then forgets every port still open without
  // calling back: whoever gave the callback may be gone already.
  ~SimMidiServices() override;
  SimMidiServices(const SimMidiServices&) = delete;
  SimMidiServices& operator=(const SimMidiServices&) = delete;

  // Virtual time: a SimClock on the services' timeline. Real time: a RealClock.
  Clock& clock() { return *clock_; }
  // The SimClock in virtual time, else null.
  SimClock* virtual_clock() { return virtual_clock_; }
  SimScheduler& timeline() { return *timeline_; }
  Duration Now() const { return timeline_->Now(); }

  // MidiServices.
  std::uint32_t midiInGetNumDevs() override;
  std::uint32_t midiOutGetNumDevs() override;
  std::string midiInName(std::uint32_t device) override;
  std::string midiOutName(std::uint32_t device) override;
  MidiResult midiInOpen(HMIDIIN* phmi, std::uint32_t device, MidiInCallback callback, void* context,
                        std::uintptr_t dwInstance) override;
  MidiResult midiInPrepareHeader(HMIDIIN hmi, MidiHeader* header) override;
  MidiResult midiInAddBuffer(HMIDIIN hmi, MidiHeader* header) override;
  MidiResult midiInStart(HMIDIIN hmi) override;
  MidiResult midiInStop(HMIDIIN hmi) override;
  MidiResult midiInReset(HMIDIIN hmi) override;
  MidiResult midiInClose(HMIDIIN hmi) override;
  MidiResult midiOutOpen(HMIDIOUT* phmo, std::uint32_t device) override;
  MidiResult midiOutPrepareHeader(HMIDIOUT hmo, MidiHeader* header) override;
  MidiResult midiOutLongMsg(HMIDIOUT hmo, MidiHeader* header) override;
  MidiResult midiOutUnprepareHeader(HMIDIOUT hmo, MidiHeader* header) override;
  MidiResult midiOutReset(HMIDIOUT hmo) override;
  MidiResult midiOutClose(HMIDIOUT hmo) override;

  // Ports. A new port takes the next free number, which it returns.
  std::uint32_t AddInput(std::string name);
  std::uint32_t AddOutput(std::string name);
  // From now on the port fails to open and carries nothing; a handle open
  // on it can still be stopped, reset and closed.
  void VanishInput(std::uint32_t device, SimPortRemoval removal = SimPortRemoval::kStaysListed);
  void VanishOutput(std::uint32_t device, SimPortRemoval removal = SimPortRemoval::kStaysListed);

  // Faults; a result of 0 clears one.
  void FailInputOpen(std::uint32_t device, MidiResult result);
  void FailOutputOpen(std::uint32_t device, MidiResult result);
  void FailInputPrepare(std::uint32_t device, MidiResult result);
  // Refuses `count` prepares on the output, starting with the `first`-th one
  // from now (0: the next). kSimNoDevice as count refuses every one after.
  void RefuseOutputPrepares(std::uint32_t device, std::uint32_t first, std::uint32_t count,
                            MidiResult result = MMSYSERR_NOMEM);
  // From now on a message sent on the output never finishes going out (a
  // driver that hangs), until the output is reset.
  void StallOutput(std::uint32_t device);

  // Traffic arriving at an input, as if something had sent it `delay` from
  // now; the latency comes on top. `breaks` are offsets at which the SysEx
  // is handed back in a new buffer, as a split USB transfer would be.
  // Each returns the time at which the message will arrive.
  Duration InjectShort(std::uint32_t input, std::uint32_t message, Duration delay = Duration{0});
  Duration InjectSysEx(std::uint32_t input, std::vector<std::uint8_t> bytes,
                       Duration delay = Duration{0}, std::vector<std::size_t> breaks = {});

  // Peers. A peer hears every long message sent on `output` and answers on
  // `input`; the pair is bound to the ports themselves, not their numbers.
  SimAttachmentId Attach(SimPeer& peer, std::uint32_t output, std::uint32_t input);
  // Safe on the dispatcher thread (a device moving to new ports does it).
  void Detach(SimAttachmentId id);
  // Detaches every pair of `peer`, drops its timers and waits for whatever
  // it is running to finish. For the peer's destructor.
  void Forget(SimPeer& peer);
  Duration PeerSendShort(SimAttachmentId id, std::uint32_t message, Duration delay);
  Duration PeerSendSysEx(SimAttachmentId id, std::vector<std::uint8_t> bytes, Duration delay,
                         std::vector<std::size_t> breaks = {});
  // Runs `task` on the dispatcher after `delay`, unless the peer is forgotten.
  void PeerTimer(SimPeer& peer, Duration delay, std::function<void()> task);
  // The attached ports' numbers now; kSimNoDevice once unlisted.
  std::uint32_t AttachedInput(SimAttachmentId id) const;
  std::uint32_t AttachedOutput(SimAttachmentId id) const;
  // Both ports of the pair carry messages with `latency` from now on (a
  // device on a link of its own).
  void SetLatency(SimAttachmentId id, SimLatency latency);
  // For a peer's OnSysEx: whether whoever sent the message being handed
  // over had the pair's input open when it sent it, that is, whether the
  // sender listens where the peer answers. A sender is the thread that
  // opened the output; its inputs are those that thread opened.
  bool SenderListensOn(SimAttachmentId id) const;

  // Read-back.
  std::vector<SimCall> CallLog() const;
  void ClearCallLog();
  std::uint32_t PortsOpen() const;
  SimPortCounts InputCounts(std::uint32_t device) const;
  SimPortCounts OutputCounts(std::uint32_t device) const;
  SimDropCounts Dropped() const;

 private:
  struct InPort {
    std::string name;
    SimLatency latency;
    bool gone = false;
    MidiResult open_fault = MMSYSERR_NOERROR;
    MidiResult prepare_fault = MMSYSERR_NOERROR;
    SimPortCounts counts;
    Duration wire_free{0};  // when the sender's wire is free again
    std::uintptr_t open_handle = 0;
  };
  struct OutPort {
    std::string name;
    SimLatency latency;
    bool gone = false;
    MidiResult open_fault = MMSYSERR_NOERROR;
    std::uint64_t prepares = 0;
    std::uint64_t refuse_from = 0;
    std::uint64_t refuse_until = 0;
    MidiResult refuse_result = MMSYSERR_NOERROR;
    bool stalled = false;
    SimPortCounts counts;
    Duration wire_free{0};
    std::uintptr_t open_handle = 0;
  };
  struct InHandle {
    InHandle(InPort* port_, std::uint32_t device_, HMIDIIN handle, MidiInCallback callback,
             void* context, std::uintptr_t instance, WinMmInput::TimeSource now)
        : port(port_),
          device(device_),
          input(handle, callback, context, instance, std::move(now)) {}
    InPort* port;
    std::uint32_t device;
    std::thread::id opener = std::this_thread::get_id();
    // WinMM's buffer rules, with time stamps on the services' timeline.
    WinMmInput input;
  };
  struct OutHandle {
    OutPort* port;
    std::uint32_t device;
    std::thread::id opener;
    std::map<MidiHeader*, Duration> in_flight;  // header -> end of its wire time
  };
  struct Attachment {
    SimPeer* peer;
    OutPort* output;
    InPort* input;
  };
  struct Incoming {
    bool is_sysex;
    std::uint32_t short_message;
    std::vector<std::uint8_t> sysex;
    std::vector<std::size_t> breaks;
  };

  // All with mutex_ held.
  void Log(SimCallKind kind, std::uint32_t device, MidiResult result,
           std::vector<std::uint8_t> bytes = {});
  InHandle* FindIn(HMIDIIN hmi);
  OutHandle* FindOut(HMIDIOUT hmo);
  InPort* ListedIn(std::uint32_t device) const;
  OutPort* ListedOut(std::uint32_t device) const;
  Duration Transmit(Duration& wire_free, const SimLatency& latency, std::size_t bytes,
                    Duration delay) const;
  // The inputs open by the thread that opened `output`.
  std::vector<const InPort*> InputsOfOpener(const OutHandle& output) const;
  Duration SendToInput(InPort* port, Incoming message, Duration delay);

  // On the dispatcher.
  void Deliver(InPort* port, const Incoming& message);
  void HearOnOutput(OutPort* port, const std::vector<std::uint8_t>& bytes,
                    const std::vector<const InPort*>& sender_inputs);
  void HandBackQueued(std::uintptr_t handle);
  // The open, listening handle of `port`, or null (counted as not listening).
  std::shared_ptr<InHandle> Listening(InPort* port);

  const SimServicesOptions options_;
  std::unique_ptr<SimScheduler> timeline_;
  std::unique_ptr<Clock> clock_;
  SimClock* virtual_clock_ = nullptr;

  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<InPort>> in_ports_;  // every port ever, never freed
  std::vector<std::unique_ptr<OutPort>> out_ports_;
  std::vector<InPort*> in_listed_;  // the numbering
  std::vector<OutPort*> out_listed_;
  // Shared: a delivery in progress keeps the handle it found alive.
  std::map<std::uintptr_t, std::shared_ptr<InHandle>> in_handles_;
  std::map<std::uintptr_t, std::unique_ptr<OutHandle>> out_handles_;
  std::uintptr_t next_handle_ = 0x1000;
  std::map<SimAttachmentId, Attachment> attachments_;
  SimAttachmentId next_attachment_ = 1;
  std::vector<SimCall> log_;
  SimDropCounts dropped_;
  // While peers hear a message: the inputs its sender had open.
  std::vector<const InPort*> hearing_sender_inputs_;
};

}  // namespace torvane
