/*
 * Simulates the WinMM MIDI calls in memory, on a timeline that runs in real or virtual time. An
 * output message is copied, given an arrival time by the port's wire model, and handed on the
 * timeline to the peers attached to that port; what a peer sends back travels the same way to the
 * input's open handle and its callback. The mutex guards ports, handles, attachments, counters and
 * the call log, and is released before RunNow, AdvanceTo or a peer's OnSysEx, since the code run
 * there takes it again. Ports are addressed by their place in a listing that can shift, while
 * handles, attachments and scheduled messages hold pointers to the ports themselves.
 */
#include "sim/sim_midi_services.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "core/wire/short_message.h"
#include "platform/clock/real_clock.h"
#include "platform/ports/winmm_input.h"

namespace torvane {
namespace {

// A handle is a counter value cast to the WinMM type and points at nothing, so it must not be
// dereferenced. Its number is the key in the handle maps and the value kept in a port's
// open_handle.
std::uintptr_t IdOf(HMIDIIN hmi) { return reinterpret_cast<std::uintptr_t>(hmi); }
std::uintptr_t IdOf(HMIDIOUT hmo) { return reinterpret_cast<std::uintptr_t>(hmo); }

}  // namespace

const char* ToString(SimCallKind kind) {
  switch (kind) {
    case SimCallKind::kInGetNumDevs:
      return "midiInGetNumDevs";
    case SimCallKind::kOutGetNumDevs:
      return "midiOutGetNumDevs";
    case SimCallKind::kInOpen:
      return "midiInOpen";
    case SimCallKind::kInPrepareHeader:
      return "midiInPrepareHeader";
    case SimCallKind::kInAddBuffer:
      return "midiInAddBuffer";
    case SimCallKind::kInStart:
      return "midiInStart";
    case SimCallKind::kInStop:
      return "midiInStop";
    case SimCallKind::kInReset:
      return "midiInReset";
    case SimCallKind::kInClose:
      return "midiInClose";
    case SimCallKind::kOutOpen:
      return "midiOutOpen";
    case SimCallKind::kOutPrepareHeader:
      return "midiOutPrepareHeader";
    case SimCallKind::kOutLongMsg:
      return "midiOutLongMsg";
    case SimCallKind::kOutUnprepareHeader:
      return "midiOutUnprepareHeader";
    case SimCallKind::kOutReset:
      return "midiOutReset";
    case SimCallKind::kOutClose:
      return "midiOutClose";
  }
  // Reached only for a value that none of the cases names.
  return "?";
}

// The timeline comes first because the virtual clock reads it. virtual_clock_ is only a view of
// the object clock_ owns, and stays null in real time. The ports are added last and in order, so
// the first name in each list becomes device 0.
SimMidiServices::SimMidiServices(SimServicesOptions options) : options_(std::move(options)) {
  timeline_ = std::make_unique<SimScheduler>(options_.time);
  if (options_.time == SimTimeMode::kVirtual) {
    auto clock = std::make_unique<SimClock>(*timeline_);
    virtual_clock_ = clock.get();
    clock_ = std::move(clock);
  } else {
    clock_ = std::make_unique<RealClock>();
  }
  for (const std::string& name : options_.inputs) AddInput(name);
  for (const std::string& name : options_.outputs) AddOutput(name);
}

SimMidiServices::~SimMidiServices() {
  // No task may run while the ports and handles below go away.
  timeline_.reset();
}

// ---------------------------------------------------------------- lookups

void SimMidiServices::Log(SimCallKind kind, std::uint32_t device, MidiResult result,
                          std::vector<std::uint8_t> bytes) {
  // A worker polling a busy header would flood the log, so consecutive "still playing" answers for
  // one device share an entry: three in a row leave one entry with repeats raised twice. Another
  // call logged in between starts a new entry. The caller holds mutex_.
  if (kind == SimCallKind::kOutUnprepareHeader && result == MIDIERR_STILLPLAYING && !log_.empty()) {
    SimCall& last = log_.back();
    if (last.kind == kind && last.device == device && last.result == result) {
      ++last.repeats;
      return;
    }
  }
  log_.push_back(SimCall{kind, device, result, std::move(bytes), timeline_->Now()});
}

// Returns null for a handle that was closed or never given out, which the calls turn into
// MMSYSERR_INVALHANDLE. The pointer is good only while mutex_ is held, as a close on another
// thread may erase the entry.
SimMidiServices::InHandle* SimMidiServices::FindIn(HMIDIIN hmi) {
  const auto it = in_handles_.find(IdOf(hmi));
  return it == in_handles_.end() ? nullptr : it->second.get();
}

SimMidiServices::OutHandle* SimMidiServices::FindOut(HMIDIOUT hmo) {
  const auto it = out_handles_.find(IdOf(hmo));
  return it == out_handles_.end() ? nullptr : it->second.get();
}

// The number is an index into the current listing, so it may mean another port after one was
// unlisted. A port that vanished but stayed listed is still returned, with gone set; callers that
// care must check it.
SimMidiServices::InPort* SimMidiServices::ListedIn(std::uint32_t device) const {
  return device < in_listed_.size() ? in_listed_[device] : nullptr;
}

SimMidiServices::OutPort* SimMidiServices::ListedOut(std::uint32_t device) const {
  return device < out_listed_.size() ? out_listed_[device] : nullptr;
}

// ---------------------------------------------------------------- counting

std::uint32_t SimMidiServices::midiInGetNumDevs() {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto count = static_cast<std::uint32_t>(in_listed_.size());
  // The log's result field holds the count here, not an error code, so a logged 2 means two
  // devices.
  Log(SimCallKind::kInGetNumDevs, kSimNoDevice, count);
  return count;
}

std::uint32_t SimMidiServices::midiOutGetNumDevs() {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto count = static_cast<std::uint32_t>(out_listed_.size());
  Log(SimCallKind::kOutGetNumDevs, kSimNoDevice, count);
  return count;
}

std::string SimMidiServices::midiInName(std::uint32_t device) {
  std::lock_guard<std::mutex> lock(mutex_);
  const InPort* port = ListedIn(device);
  return port ? port->name : std::string();
}

std::string SimMidiServices::midiOutName(std::uint32_t device) {
  std::lock_guard<std::mutex> lock(mutex_);
  const OutPort* port = ListedOut(device);
  return port ? port->name : std::string();
}

namespace {

// Why an open of `port` into `slot` is refused, as WinMM would say it; 0 when
// it may go ahead.
template <class Port>
MidiResult OpenRefusal(const void* slot, const Port* port) {
  // The order decides which error wins: a vanished port that kept its number reports no driver
  // even if an open fault is set or a handle is still open on it. The slot is checked first
  // because the caller later writes the handle through it.
  if (slot == nullptr) return MMSYSERR_INVALPARAM;
  if (port == nullptr) return MMSYSERR_BADDEVICEID;
  if (port->gone) return MMSYSERR_NODRIVER;
  if (port->open_fault != MMSYSERR_NOERROR) return port->open_fault;
  if (port->open_handle != 0) return MMSYSERR_ALLOCATED;
  return MMSYSERR_NOERROR;
}

}  // namespace

// ---------------------------------------------------------------- inputs

MidiResult SimMidiServices::midiInOpen(HMIDIIN* phmi, std::uint32_t device, MidiInCallback callback,
                                       void* context, std::uintptr_t dwInstance) {
  timeline_->NoteActing();
  std::unique_lock<std::mutex> lock(mutex_);
  InPort* port = ListedIn(device);
  const MidiResult result = OpenRefusal(phmi, port);
  Log(SimCallKind::kInOpen, device, result);
  if (result != MMSYSERR_NOERROR) return result;

  const std::uintptr_t id = next_handle_++;
  const auto handle = reinterpret_cast<HMIDIIN>(id);
  // The handle stamps its input with the timeline's time, so that in virtual time the callbacks
  // see simulated time and not the PC's.
  SimScheduler* timeline = timeline_.get();
  auto opened = std::make_shared<InHandle>(port, device, handle, callback, context, dwInstance,
                                           [timeline] { return timeline->Now(); });
  in_handles_[id] = opened;
  port->open_handle = id;
  ++port->counts.opens;
  *phmi = handle;
  // RunNow waits for the dispatcher, and a delivery running there may itself be waiting for
  // mutex_; holding the lock across the call could block both for good. The shared pointer in
  // opened keeps the handle alive if it is closed meanwhile.
  lock.unlock();
  if (callback != nullptr) timeline_->RunNow([&] { opened->input.Notify(MIM_OPEN); });
  return MMSYSERR_NOERROR;
}

MidiResult SimMidiServices::midiInPrepareHeader(HMIDIIN hmi, MidiHeader* header) {
  std::lock_guard<std::mutex> lock(mutex_);
  InHandle* handle = FindIn(hmi);
  MidiResult result = MMSYSERR_NOERROR;
  if (handle == nullptr) {
    // The injected fault applies only to a header that is usable in the first place. A bad one
    // still goes to Prepare and gets its ordinary verdict, so the fault does not hide a caller's
    // mistake.
    result = MMSYSERR_INVALHANDLE;
  } else if (WinMmInput::UsableHeader(header) && handle->port->prepare_fault != MMSYSERR_NOERROR) {
    result = handle->port->prepare_fault;
  } else {
    result = handle->input.Prepare(header);
  }
  Log(SimCallKind::kInPrepareHeader, handle ? handle->device : kSimNoDevice, result);
  return result;
}

MidiResult SimMidiServices::midiInAddBuffer(HMIDIIN hmi, MidiHeader* header) {
  std::lock_guard<std::mutex> lock(mutex_);
  InHandle* handle = FindIn(hmi);
  MidiResult result = MMSYSERR_NOERROR;
  if (handle == nullptr) {
    result = MMSYSERR_INVALHANDLE;
  } else {
    result = handle->input.AddBuffer(header);
  }
  Log(SimCallKind::kInAddBuffer, handle ? handle->device : kSimNoDevice, result);
  return result;
}

MidiResult SimMidiServices::midiInStart(HMIDIIN hmi) {
  std::lock_guard<std::mutex> lock(mutex_);
  InHandle* handle = FindIn(hmi);
  MidiResult result = MMSYSERR_NOERROR;
  if (handle == nullptr) {
    result = MMSYSERR_INVALHANDLE;
  } else if (handle->port->gone) {
    result = MMSYSERR_NODRIVER;
  } else {
    handle->input.Start();
  }
  Log(SimCallKind::kInStart, handle ? handle->device : kSimNoDevice, result);
  return result;
}

MidiResult SimMidiServices::midiInStop(HMIDIIN hmi) {
  std::lock_guard<std::mutex> lock(mutex_);
  InHandle* handle = FindIn(hmi);
  if (handle != nullptr) handle->input.Stop();
  const MidiResult result = handle ? MMSYSERR_NOERROR : MMSYSERR_INVALHANDLE;
  Log(SimCallKind::kInStop, handle ? handle->device : kSimNoDevice, result);
  return result;
}

MidiResult SimMidiServices::midiInReset(HMIDIIN hmi) {
  // Stops the input, then has the dispatcher return the queued buffers. The call is logged before
  // that, so calls made from the callbacks come after it in the log. Without a reset, midiInClose
  // refuses as long as buffers are queued.
  std::unique_lock<std::mutex> lock(mutex_);
  InHandle* handle = FindIn(hmi);
  const MidiResult result = handle ? MMSYSERR_NOERROR : MMSYSERR_INVALHANDLE;
  Log(SimCallKind::kInReset, handle ? handle->device : kSimNoDevice, result);
  if (handle == nullptr) return result;
  handle->input.Stop();
  lock.unlock();
  // The buffers come back on the callback thread, and the reset is over
  // only when their callbacks are: callers close the input right after.
  const std::uintptr_t id = IdOf(hmi);
  timeline_->RunNow([this, id] { HandBackQueued(id); });
  return result;
}

// Runs on the dispatcher with the lock free, so the handle is looked up again by number: it may
// have been closed since midiInReset let go of the mutex. The shared pointer then keeps it alive
// while its callbacks run.
void SimMidiServices::HandBackQueued(std::uintptr_t id) {
  std::shared_ptr<InHandle> handle;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = in_handles_.find(id);
    if (it == in_handles_.end()) return;
    handle = it->second;
  }
  handle->input.HandBackQueued();
}

MidiResult SimMidiServices::midiInClose(HMIDIIN hmi) {
  std::unique_lock<std::mutex> lock(mutex_);
  const auto it = in_handles_.find(IdOf(hmi));
  if (it == in_handles_.end()) {
    Log(SimCallKind::kInClose, kSimNoDevice, MMSYSERR_INVALHANDLE);
    return MMSYSERR_INVALHANDLE;
  }
  // Queued buffers still belong to the caller, so the close fails and changes nothing; the handle
  // stays valid and the close can be tried again after a midiInReset.
  if (it->second->input.HasQueuedBuffers()) {
    Log(SimCallKind::kInClose, it->second->device, MIDIERR_STILLPLAYING);
    return MIDIERR_STILLPLAYING;
  }
  const std::shared_ptr<InHandle> closed = std::move(it->second);
  // With the map entry gone and open_handle back at 0, Listening turns away messages still on
  // their way to this port and counts them as dropped. The port can be opened again from here on,
  // even before MIM_CLOSE has been delivered.
  in_handles_.erase(it);
  closed->port->open_handle = 0;
  ++closed->port->counts.closes;
  Log(SimCallKind::kInClose, closed->device, MMSYSERR_NOERROR);
  lock.unlock();
  // Running MIM_CLOSE on the dispatcher also waits out any callback still in
  // progress; later deliveries no longer find the handle.
  if (closed->input.HasCallback()) timeline_->RunNow([&] { closed->input.Notify(MIM_CLOSE); });
  return MMSYSERR_NOERROR;
}

// ---------------------------------------------------------------- outputs

MidiResult SimMidiServices::midiOutOpen(HMIDIOUT* phmo, std::uint32_t device) {
  timeline_->NoteActing();
  std::lock_guard<std::mutex> lock(mutex_);
  OutPort* port = ListedOut(device);
  const MidiResult result = OpenRefusal(phmo, port);
  Log(SimCallKind::kOutOpen, device, result);
  if (result != MMSYSERR_NOERROR) return result;
  const std::uintptr_t id = next_handle_++;
  // The opening thread is recorded because it is how an output is matched with its sender's
  // inputs: InputsOfOpener picks the inputs opened by the same thread. A program that opens the
  // two on different threads counts as not listening.
  out_handles_[id] =
      std::make_unique<OutHandle>(OutHandle{port, device, std::this_thread::get_id(), {}});
  port->open_handle = id;
  ++port->counts.opens;
  *phmo = reinterpret_cast<HMIDIOUT>(id);
  return MMSYSERR_NOERROR;
}

MidiResult SimMidiServices::midiOutPrepareHeader(HMIDIOUT hmo, MidiHeader* header) {
  std::lock_guard<std::mutex> lock(mutex_);
  OutHandle* handle = FindOut(hmo);
  MidiResult result = MMSYSERR_NOERROR;
  if (handle == nullptr) {
    result = MMSYSERR_INVALHANDLE;
  } else if (header == nullptr || header->lpData == nullptr) {
    result = MMSYSERR_INVALPARAM;
  } else {
    OutPort& port = *handle->port;
    // Attempts are numbered from 0 over the port's whole life, not per handle, so closing and
    // reopening does not restart a refusal window set by RefuseOutputPrepares. Calls with a bad
    // handle or header are not counted.
    const std::uint64_t attempt = port.prepares++;
    if (attempt >= port.refuse_from && attempt < port.refuse_until) {
      result = port.refuse_result;
    } else {
      header->dwFlags |= MHDR_PREPARED;
    }
  }
  Log(SimCallKind::kOutPrepareHeader, handle ? handle->device : kSimNoDevice, result);
  return result;
}

MidiResult SimMidiServices::midiOutLongMsg(HMIDIOUT hmo, MidiHeader* header) {
  timeline_->NoteActing();
  std::lock_guard<std::mutex> lock(mutex_);
  OutHandle* handle = FindOut(hmo);
  MidiResult result = MMSYSERR_NOERROR;
  std::vector<std::uint8_t> bytes;
  if (handle == nullptr) {
    result = MMSYSERR_INVALHANDLE;
  } else if (header == nullptr || header->lpData == nullptr) {
    result = MMSYSERR_INVALPARAM;
  } else if ((header->dwFlags & MHDR_PREPARED) == 0) {
    // A header stays in in_flight until midiOutUnprepareHeader or midiOutReset removes it, so a
    // second send before that is refused even if its wire time has passed.
    result = MIDIERR_UNPREPARED;
  } else if (handle->in_flight.count(header) != 0) {
    result = MIDIERR_STILLPLAYING;
  } else {
    // The bytes are copied, since the message arrives later and the caller may reuse its buffer
    // once the header is done.
    bytes.assign(header->lpData, header->lpData + header->dwBufferLength);
    OutPort* port = handle->port;
    if (port->gone) {
      // The message goes nowhere, and at once.
      ++dropped_.output_unheard;
      MarkHeaderDone(*header);
    } else {
      const Duration arrival = Transmit(port->wire_free, port->latency, bytes.size(), Duration{0});
      // The header is busy until its last byte has left, which is the wire_free that Transmit has
      // just moved on, not until the arrival, which is one_way later. A stalled output gets an end
      // that is never reached, though its message is still delivered.
      handle->in_flight[header] = port->stalled ? Duration::max() : port->wire_free;
      header->dwFlags = (header->dwFlags | MHDR_INQUEUE) & ~MHDR_DONE;
      // The sender's inputs are taken now, at the moment of sending, so an input opened or closed
      // while the message travels does not change the answer SenderListensOn gives the peer.
      timeline_->ScheduleAt(arrival, [this, port, bytes, inputs = InputsOfOpener(*handle)] {
        HearOnOutput(port, bytes, inputs);
      });
    }
  }
  Log(SimCallKind::kOutLongMsg, handle ? handle->device : kSimNoDevice, result, std::move(bytes));
  return result;
}

MidiResult SimMidiServices::midiOutUnprepareHeader(HMIDIOUT hmo, MidiHeader* header) {
  std::unique_lock<std::mutex> lock(mutex_);
  OutHandle* handle = FindOut(hmo);
  MidiResult result = MMSYSERR_NOERROR;
  Duration wire_end{0};
  if (handle == nullptr) {
    result = MMSYSERR_INVALHANDLE;
  } else if (header == nullptr) {
    result = MMSYSERR_INVALPARAM;
  } else if ((header->dwFlags & MHDR_PREPARED) != 0) {
    const auto flight = handle->in_flight.find(header);
    // The header is free at exactly its end time. One with no entry in in_flight, because it was
    // never sent or went to a vanished port, is unprepared at once; one that is not prepared
    // succeeds with nothing changed.
    if (flight != handle->in_flight.end() && timeline_->Now() < flight->second) {
      result = MIDIERR_STILLPLAYING;
      wire_end = flight->second;
    } else {
      if (flight != handle->in_flight.end()) handle->in_flight.erase(flight);
      header->dwFlags &= ~(MHDR_PREPARED | MHDR_INQUEUE);
      header->dwFlags |= MHDR_DONE;
    }
  }
  Log(SimCallKind::kOutUnprepareHeader, handle ? handle->device : kSimNoDevice, result);
  lock.unlock();
  // In virtual time nothing would ever finish the message while the worker
  // spins here, so the spin itself lets the wire time pass: one "still
  // playing", then done.
  if (result == MIDIERR_STILLPLAYING && timeline_->mode() == SimTimeMode::kVirtual) {
    // A stalled output never finishes: time still passes while one spins.
    timeline_->AdvanceTo(
        wire_end == Duration::max() ? timeline_->Now() + std::chrono::milliseconds(1) : wire_end);
  }
  return result;
}

MidiResult SimMidiServices::midiOutReset(HMIDIOUT hmo) {
  std::lock_guard<std::mutex> lock(mutex_);
  OutHandle* handle = FindOut(hmo);
  MidiResult result = MMSYSERR_NOERROR;
  if (handle == nullptr) {
    result = MMSYSERR_INVALHANDLE;
  } else {
    // What is still on the wire is cut short; every header is done.
    for (auto& [header, until] : handle->in_flight) MarkHeaderDone(*header);
    // Emptying the list is what lets midiOutClose go through on a stalled output, whose entries
    // would otherwise never run out. The loop above writes into the callers' headers, so a header
    // must stay valid for as long as it is in flight.
    handle->in_flight.clear();
  }
  Log(SimCallKind::kOutReset, handle ? handle->device : kSimNoDevice, result);
  return result;
}

MidiResult SimMidiServices::midiOutClose(HMIDIOUT hmo) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = out_handles_.find(IdOf(hmo));
  if (it == out_handles_.end()) {
    Log(SimCallKind::kOutClose, kSimNoDevice, MMSYSERR_INVALHANDLE);
    return MMSYSERR_INVALHANDLE;
  }
  OutHandle& handle = *it->second;
  const Duration now = timeline_->Now();
  // Only wire time counts: a header that was sent but not yet unprepared does not hold up the
  // close once its end has passed, and its entry goes with the handle.
  const bool playing = std::any_of(handle.in_flight.begin(), handle.in_flight.end(),
                                   [now](const auto& flight) { return now < flight.second; });
  if (playing) {
    Log(SimCallKind::kOutClose, handle.device, MIDIERR_STILLPLAYING);
    return MIDIERR_STILLPLAYING;
  }
  handle.port->open_handle = 0;
  ++handle.port->counts.closes;
  Log(SimCallKind::kOutClose, handle.device, MMSYSERR_NOERROR);
  out_handles_.erase(it);
  return MMSYSERR_NOERROR;
}

// ---------------------------------------------------------------- the wire

SimMidiServices::Duration SimMidiServices::Transmit(Duration& wire_free, const SimLatency& latency,
                                                    std::size_t bytes, Duration delay) const {
  // A message starts after its delay or when the wire is free, whichever is later, so messages on
  // a port queue up and never overlap. At 320 microseconds a byte and 1 ms one way, two 3-byte
  // messages sent at 0 leave the wire at 960 and 1920 microseconds and arrive at 1960 and 2920.
  // The caller holds mutex_, which guards wire_free.
  const Duration start = std::max(timeline_->Now() + delay, wire_free);
  wire_free = start + latency.per_byte * static_cast<Duration::rep>(bytes);
  return wire_free + latency.one_way;
}

std::vector<const SimMidiServices::InPort*> SimMidiServices::InputsOfOpener(
    const OutHandle& output) const {
  std::vector<const InPort*> inputs;
  for (const auto& [id, handle] : in_handles_) {
    if (handle->opener == output.opener) inputs.push_back(handle->port);
  }
  return inputs;
}

SimMidiServices::Duration SimMidiServices::SendToInput(InPort* port, Incoming message,
                                                       Duration delay) {
  // The length is taken before the message is moved into the task. A short message is packed in
  // one integer with its status in the low byte, and that status decides how many bytes it
  // occupies on the wire.
  const std::size_t length =
      message.is_sysex ? message.sysex.size()
                       : ShortMessageLength(static_cast<std::uint8_t>(message.short_message));
  const Duration arrival = Transmit(port->wire_free, port->latency, length, delay);
  timeline_->ScheduleAt(arrival,
                        [this, port, message = std::move(message)] { Deliver(port, message); });
  return arrival;
}

std::shared_ptr<SimMidiServices::InHandle> SimMidiServices::Listening(InPort* port) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Whether anybody listens is decided on arrival, not on sending: an input closed or vanished in
  // the meantime loses the message, and one opened in the meantime gets it.
  const auto it = in_handles_.find(port->open_handle);
  if (port->gone || it == in_handles_.end()) {
    ++dropped_.input_not_listening;
    return nullptr;
  }
  return it->second;
}

void SimMidiServices::Deliver(InPort* port, const Incoming& message) {
  const std::shared_ptr<InHandle> handle = Listening(port);
  if (!handle) return;
  const SysExPieces pieces{options_.sysex_chunk, message.breaks};
  // Delivery runs without mutex_, because the callback may call back into the services, for
  // instance to add a buffer again; the shared pointer holds the handle if another thread closes
  // it. The lock is taken again only to count a message that was lost.
  const DeliverOutcome outcome = message.is_sysex
                                     ? handle->input.Deliver(message.sysex, pieces)
                                     : handle->input.DeliverShort(message.short_message);
  std::lock_guard<std::mutex> lock(mutex_);
  if (outcome == DeliverOutcome::kNotStarted) ++dropped_.input_not_listening;
  if (outcome == DeliverOutcome::kNoBuffer) ++dropped_.sysex_without_buffer;
}

void SimMidiServices::HearOnOutput(OutPort* port, const std::vector<std::uint8_t>& bytes,
                                   const std::vector<const InPort*>& sender_inputs) {
  std::vector<std::pair<SimAttachmentId, SimPeer*>> listeners;
  {
    // The listeners are collected under the lock and called outside it, as a peer answers through
    // PeerSendShort or PeerSendSysEx, which lock again. hearing_sender_inputs_ is set just for the
    // span of these calls, so SenderListensOn is meaningful only from within OnSysEx.
    std::lock_guard<std::mutex> lock(mutex_);
    hearing_sender_inputs_ = sender_inputs;
    if (!port->gone) {
      for (const auto& [id, attachment] : attachments_) {
        if (attachment.output == port) listeners.emplace_back(id, attachment.peer);
      }
    }
    if (listeners.empty()) ++dropped_.output_unheard;
  }
  for (const auto& [id, peer] : listeners) peer->OnSysEx(id, bytes);
  std::lock_guard<std::mutex> lock(mutex_);
  hearing_sender_inputs_.clear();
}

// ---------------------------------------------------------------- ports and faults

std::uint32_t SimMidiServices::AddInput(std::string name) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Each port is allocated on its own, so the pointers held by handles, attachments and scheduled
  // messages stay good when the vector grows. The returned number is the port's place now and may
  // drop when an earlier port is unlisted.
  in_ports_.push_back(std::make_unique<InPort>());
  in_ports_.back()->name = std::move(name);
  in_ports_.back()->latency = options_.latency;
  in_listed_.push_back(in_ports_.back().get());
  return static_cast<std::uint32_t>(in_listed_.size() - 1);
}

std::uint32_t SimMidiServices::AddOutput(std::string name) {
  std::lock_guard<std::mutex> lock(mutex_);
  out_ports_.push_back(std::make_unique<OutPort>());
  out_ports_.back()->name = std::move(name);
  out_ports_.back()->latency = options_.latency;
  out_listed_.push_back(out_ports_.back().get());
  return static_cast<std::uint32_t>(out_listed_.size() - 1);
}

void SimMidiServices::VanishInput(std::uint32_t device, SimPortRemoval removal) {
  std::lock_guard<std::mutex> lock(mutex_);
  InPort* port = ListedIn(device);
  if (port == nullptr) return;
  // The port is marked but not destroyed, so an open handle can still be stopped, reset and
  // closed, while nothing reaches it any more. Unlisting also renumbers: with inputs 0, 1 and 2,
  // removing 1 makes the old 2 the new 1.
  port->gone = true;
  if (removal == SimPortRemoval::kUnlisted) in_listed_.erase(in_listed_.begin() + device);
}

void SimMidiServices::VanishOutput(std::uint32_t device, SimPortRemoval removal) {
  std::lock_guard<std::mutex> lock(mutex_);
  OutPort* port = ListedOut(device);
  if (port == nullptr) return;
  port->gone = true;
  if (removal == SimPortRemoval::kUnlisted) out_listed_.erase(out_listed_.begin() + device);
}

void SimMidiServices::FailInputOpen(std::uint32_t device, MidiResult result) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The fault lasts until it is set back to MMSYSERR_NOERROR, and it belongs to the port, not the
  // number, so it moves along when the listing shifts.
  if (InPort* port = ListedIn(device)) port->open_fault = result;
}

void SimMidiServices::FailOutputOpen(std::uint32_t device, MidiResult result) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (OutPort* port = ListedOut(device)) port->open_fault = result;
}

void SimMidiServices::StallOutput(std::uint32_t device) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Applies to messages sent from now on; those already in flight keep the end time they were
  // given.
  if (OutPort* port = ListedOut(device)) port->stalled = true;
}

void SimMidiServices::FailInputPrepare(std::uint32_t device, MidiResult result) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (InPort* port = ListedIn(device)) port->prepare_fault = result;
}

void SimMidiServices::RefuseOutputPrepares(std::uint32_t device, std::uint32_t first,
                                           std::uint32_t count, MidiResult result) {
  std::lock_guard<std::mutex> lock(mutex_);
  OutPort* port = ListedOut(device);
  if (port == nullptr) return;
  // first counts from the next prepare, starting at 0. After 4 prepares, first 2 and count 3
  // refuse attempts 6 to 8, so two more succeed before the first refusal. A count of kSimNoDevice
  // refuses without end, and a new call replaces the earlier window.
  port->refuse_from = port->prepares + first;
  port->refuse_until = count == kSimNoDevice ? UINT64_MAX : port->refuse_from + count;
  port->refuse_result = result;
}

SimMidiServices::Duration SimMidiServices::InjectShort(std::uint32_t input, std::uint32_t message,
                                                       Duration delay) {
  std::lock_guard<std::mutex> lock(mutex_);
  InPort* port = ListedIn(input);
  // With no such input nothing is sent, and the current time comes back, which a caller cannot
  // tell from an immediate arrival.
  if (port == nullptr) return timeline_->Now();
  return SendToInput(port, Incoming{false, message, {}, {}}, delay);
}

SimMidiServices::Duration SimMidiServices::InjectSysEx(std::uint32_t input,
                                                       std::vector<std::uint8_t> bytes,
                                                       Duration delay,
                                                       std::vector<std::size_t> breaks) {
  std::lock_guard<std::mutex> lock(mutex_);
  InPort* port = ListedIn(input);
  if (port == nullptr) return timeline_->Now();
  return SendToInput(port, Incoming{true, 0, std::move(bytes), std::move(breaks)}, delay);
}

// ---------------------------------------------------------------- peers

SimAttachmentId SimMidiServices::Attach(SimPeer& peer, std::uint32_t output, std::uint32_t input) {
  std::lock_guard<std::mutex> lock(mutex_);
  OutPort* out = ListedOut(output);
  InPort* in = ListedIn(input);
  // 0 means that nothing was attached. The attachment holds the ports themselves, so it stays on
  // the same pair when their numbers shift.
  if (out == nullptr || in == nullptr) return 0;
  const SimAttachmentId id = next_attachment_++;
  attachments_[id] = Attachment{&peer, out, in};
  return id;
}

// Stops new messages only: the peer's timers keep running and a call into it may still be in
// progress. A peer about to be destroyed needs Forget instead.
void SimMidiServices::Detach(SimAttachmentId id) {
  std::lock_guard<std::mutex> lock(mutex_);
  attachments_.erase(id);
}

// The steps go from the source inwards: no attachment, so no new message finds the peer; no
// timers; then an empty task that waits out a call already begun. As it waits for the dispatcher,
// the caller must not hold a lock that the peer's own handlers take.
void SimMidiServices::Forget(SimPeer& peer) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::erase_if(attachments_, [&peer](const auto& entry) { return entry.second.peer == &peer; });
  }
  timeline_->Cancel(&peer);
  // Whatever the dispatcher is running now (perhaps this peer's code) ends
  // before this returns.
  timeline_->RunNow([] {});
}

SimMidiServices::Duration SimMidiServices::PeerSendShort(SimAttachmentId id, std::uint32_t message,
                                                         Duration delay) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = attachments_.find(id);
  if (it == attachments_.end()) return timeline_->Now();
  return SendToInput(it->second.input, Incoming{false, message, {}, {}}, delay);
}

SimMidiServices::Duration SimMidiServices::PeerSendSysEx(SimAttachmentId id,
                                                         std::vector<std::uint8_t> bytes,
                                                         Duration delay,
                                                         std::vector<std::size_t> breaks) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = attachments_.find(id);
  if (it == attachments_.end()) return timeline_->Now();
  return SendToInput(it->second.input, Incoming{true, 0, std::move(bytes), std::move(breaks)},
                     delay);
}

void SimMidiServices::PeerTimer(SimPeer& peer, Duration delay, std::function<void()> task) {
  // The peer's address tags the task so that Forget can cancel it. The timer belongs to the peer
  // and not to an attachment, so it outlives a Detach.
  timeline_->Schedule(delay, std::move(task), &peer);
}

std::uint32_t SimMidiServices::AttachedInput(SimAttachmentId id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = attachments_.find(id);
  if (it == attachments_.end()) return kSimNoDevice;
  // Searched afresh each time because numbers shift. An unlisted port has no number and gives
  // kSimNoDevice, while one that vanished but kept its place still gives its own.
  const auto found = std::find(in_listed_.begin(), in_listed_.end(), it->second.input);
  return found == in_listed_.end() ? kSimNoDevice
                                   : static_cast<std::uint32_t>(found - in_listed_.begin());
}

std::uint32_t SimMidiServices::AttachedOutput(SimAttachmentId id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = attachments_.find(id);
  if (it == attachments_.end()) return kSimNoDevice;
  const auto found = std::find(out_listed_.begin(), out_listed_.end(), it->second.output);
  return found == out_listed_.end() ? kSimNoDevice
                                    : static_cast<std::uint32_t>(found - out_listed_.begin());
}

void SimMidiServices::SetLatency(SimAttachmentId id, SimLatency latency) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = attachments_.find(id);
  if (it == attachments_.end()) return;
  // The latency is set on the ports, so it also holds for injected messages and for other peers on
  // the same pair, and it stays after a Detach. Messages already scheduled keep their arrival
  // time.
  it->second.input->latency = latency;
  it->second.output->latency = latency;
}

bool SimMidiServices::SenderListensOn(SimAttachmentId id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = attachments_.find(id);
  return it != attachments_.end() &&
         std::find(hearing_sender_inputs_.begin(), hearing_sender_inputs_.end(),
                   it->second.input) != hearing_sender_inputs_.end();
}

// ---------------------------------------------------------------- read-back

std::vector<SimCall> SimMidiServices::CallLog() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return log_;
}

void SimMidiServices::ClearCallLog() {
  std::lock_guard<std::mutex> lock(mutex_);
  log_.clear();
}

std::uint32_t SimMidiServices::PortsOpen() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Counts open handles, including those left on vanished ports, so it drops to zero only when
  // each one has been closed.
  return static_cast<std::uint32_t>(in_handles_.size() + out_handles_.size());
}

SimPortCounts SimMidiServices::InputCounts(std::uint32_t device) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // The number is read against the present listing: after an unlisting it may give another port's
  // counts, and an unlisted port's own can no longer be reached this way. An unknown number gives
  // default counts.
  const InPort* port = ListedIn(device);
  return port ? port->counts : SimPortCounts{};
}

SimPortCounts SimMidiServices::OutputCounts(std::uint32_t device) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const OutPort* port = ListedOut(device);
  return port ? port->counts : SimPortCounts{};
}

SimDropCounts SimMidiServices::Dropped() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dropped_;
}

}  // namespace torvane
