/*
 * Opens and closes the MIDI ports, sends SysEx messages and sorts what the inputs deliver into the
 * shared state. The worker resets the state, opens ports, then sends; input comes back on the
 * callback thread through MidiInProc and OnInput, which joins SysEx fragments and marks the
 * answer. A short note is either the awaited reply or a discovery finding, depending on whether
 * ArmReply ran before it. Atomics carry the results to the worker, and Clock::Wake ends its wait.
 */
#include "core/link/midi_link.h"

#include <chrono>
#include <cstring>
#include <utility>

#include "core/wire/message_formats.h"

namespace torvane {

// Fragments of 3 and 5 bytes fill the 8-byte store and are compared when the end byte arrives; 5
// and then 4 would exceed it, so that message yields kNone. Bytes that arrive with no start byte
// before them are not collected.
Reply SysExAssembler::Take(const std::uint8_t* data, std::uint32_t length) {
  if (data == nullptr || length == 0) return Reply::kNone;
  if (data[0] == kSysExStart) {
    length_ = 0;
    active_ = true;
    overflow_ = false;
  }
  if (active_ && !overflow_) {
    // The fragment is dropped whole, and the flag keeps later ones out until the message ends or a
    // new start byte comes.
    if (length_ + length > bytes_.size()) {
      overflow_ = true;
    } else {
      std::memcpy(bytes_.data() + length_, data, length);
      length_ += length;
    }
  }
  // Only the last byte of a buffer is tested for the end of the message.
  if (data[length - 1] != kSysExEnd) return Reply::kNone;
  const Reply reply = active_ && !overflow_ ? RecognizeSysEx(bytes_.data(), length_) : Reply::kNone;
  Clear();
  return reply;
}

MidiLink::MidiLink(MidiServices& services, Clock& clock, std::uint32_t ports)
    : services_(services),
      clock_(clock),
      ports_(ports),
      state_(ports),
      assembly_(ports),
      listening_(ports, false) {}

MidiLink::~MidiLink() {
  // Callbacks may still be running for an input a transfer left open; they
  // must be over before the state they write goes away.
  CloseMidiPorts();
}

// Leaves loader_answers, probe_answer_count and sent_probes as they are, so counts taken before a
// reset can still be compared with later ones.
void MidiLink::ResetMidiState() {
  for (std::uint32_t slot = 0; slot < ports_; ++slot) {
    MidiHeader& header = state_.inHeader[slot];
    header.lpData = state_.inBuffer[slot].data();
    header.dwBufferLength = MIDI_BUFFER_SIZE;
    header.dwFlags = MHDR_ISSTRM;
  }
  state_.probe1In.store(0);
  state_.loaderIn.store(0);
  state_.loaderOut = 0;
  state_.noteIn.store(0);
  for (std::atomic<std::uint32_t>& kinds : state_.probe_answers) kinds.store(0);
  state_.probe_sent = false;
  state_.reply.store(0);
  state_.awaitingReply.store(0);
  state_.answers.Reset();
  state_.probeFlags = 0;
}

MidiResult MidiLink::OpenMidiInput(std::uint32_t device) {
  if (device >= ports_) return MMSYSERR_BADDEVICEID;  // no slot for it
  HMIDIIN handle = nullptr;
  // Must precede the open: from then on the assembler belongs to the callback thread.
  assembly_[device].Clear();
  const MidiResult result =
      services_.midiInOpen(&handle, device, &MidiLink::MidiInProc, this, device);
  if (result != MMSYSERR_NOERROR) return result;
  // Publish the slot before the input starts, so that the callback finds the
  // handle it must re-queue the buffer on.
  state_.hMidiIn[device].store(handle, std::memory_order_release);
  MidiHeader* header = &state_.inHeader[device];
  // If the prepare fails, the open's success is still returned and the handle stays in its slot,
  // so that CloseMidiPorts closes it; InputListening tells the two cases apart.
  if (services_.midiInPrepareHeader(handle, header) == MMSYSERR_NOERROR) {
    services_.midiInAddBuffer(handle, header);
    services_.midiInStart(handle);
    listening_[device] = true;
  }
  return result;
}

// Expects the previous output to be closed, because a successful open overwrites its handle. The
// identity is taken now, since port numbers may later move; NoteProbeSent copies it into each
// record.
MidiResult MidiLink::OpenMidiOutput(std::uint32_t device) {
  HMIDIOUT handle = nullptr;
  const MidiResult result = services_.midiOutOpen(&handle, device);
  if (result == MMSYSERR_NOERROR) {
    state_.hMidiOut = handle;
    open_out_ = device;
    open_out_identity_ = services_.midiOutIdentity(device);
  }
  return result;
}

void MidiLink::CloseMidiOutput() {
  if (state_.hMidiOut == nullptr) return;
  services_.midiOutClose(state_.hMidiOut);
  state_.hMidiOut = nullptr;
}

// The slot is emptied only after the close, so callbacks run by the reset still find a handle
// there; it is the 0-byte test in OnInput that stops them from queuing the buffer again. Calling
// this with nothing open does nothing.
void MidiLink::CloseMidiPorts() {
  for (std::uint32_t slot = 0; slot < ports_; ++slot) {
    HMIDIIN handle = state_.hMidiIn[slot].load(std::memory_order_acquire);
    if (handle == nullptr) continue;
    services_.midiInStop(handle);
    services_.midiInReset(handle);
    services_.midiInClose(handle);
    state_.hMidiIn[slot].store(nullptr, std::memory_order_release);
    listening_[slot] = false;
  }
  CloseMidiOutput();
}

int MidiLink::SendSysEx(const std::uint8_t* data, std::uint32_t length) {
  return TrySendSysEx(data, length) == SendOutcome::kSent ? 0 : -1;
}

// The header points straight at the caller's bytes, so `data` must stay valid until this returns.
// There is one outHeader, so only one message can be in flight.
SendOutcome MidiLink::TrySendSysEx(const std::uint8_t* data, std::uint32_t length) {
  MidiHeader& header = state_.outHeader;
  header.lpData = const_cast<std::uint8_t*>(data);
  header.dwBufferLength = length;
  header.dwBytesRecorded = length;
  header.dwFlags = MHDR_ISSTRM;
  if (services_.midiOutPrepareHeader(state_.hMidiOut, &header) != MMSYSERR_NOERROR) {
    return SendOutcome::kNotSent;
  }
  services_.midiOutLongMsg(state_.hMidiOut, &header);
  // At most 42 bytes: even a 31,250-baud cable takes 14 ms. An output that
  // holds the header for seconds is stuck; it is reset, which hands the
  // header back. Part of the message, or all of it, may have left by then.
  const Clock::Duration deadline = clock_.Now() + kSendLimit;
  // Unprepare doubles as the test for completion. The deadline is looked at only after a "still
  // playing" result, so a message that finishes late but before the next look counts as sent.
  while (services_.midiOutUnprepareHeader(state_.hMidiOut, &header) == MIDIERR_STILLPLAYING) {
    if (clock_.Now() < deadline) continue;
    services_.midiOutReset(state_.hMidiOut);
    services_.midiOutUnprepareHeader(state_.hMidiOut, &header);
    return SendOutcome::kTimedOut;
  }
  return SendOutcome::kSent;
}

// `message` must hold kProbeLength bytes. A failed send is neither recorded nor followed by the
// pause.
int MidiLink::SendProbe(const std::uint8_t* message) {
  const int result = SendSysEx(message, kProbeLength);
  if (result == 0) {
    NoteProbeSent();
    clock_.Sleep(kProbePause);
  }
  return result;
}

void MidiLink::NoteProbeSent() {
  const Clock::Duration now = clock_.Now();
  state_.probe_sent = true;
  state_.last_probe_sent = now;
  std::vector<SentProbe>& sent = state_.sent_probes;
  // Records are in time order, so the expired ones form a prefix. At 12 s, probes sent at 1 s and
  // 4 s are 11 s and 8 s old: the first goes, the second stays. One exactly kSentProbesKept old is
  // kept too.
  std::size_t old = 0;
  while (old < sent.size() && now - sent[old].at > kSentProbesKept) ++old;
  sent.erase(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(old));
  sent.push_back({open_out_, open_out_identity_, now});
}

// Call this before sending, or a quick answer would be filed as a discovery note. A note landing
// between the two stores is counted in answers, but its value is overwritten by kReplyPending.
void MidiLink::ArmReply() {
  state_.awaitingReply.store(1, std::memory_order_seq_cst);
  state_.reply.store(kReplyPending, std::memory_order_seq_cst);
}

void MidiLink::RearmReply() { state_.reply.store(kReplyPending, std::memory_order_seq_cst); }

// Once awaitingReply is 0, further notes go to noteIn and the probe answers instead.
void MidiLink::ClearReply() {
  state_.reply.store(0, std::memory_order_seq_cst);
  state_.awaitingReply.store(0, std::memory_order_seq_cst);
}

void MidiLink::CountPorts() {
  state_.numIn = services_.midiInGetNumDevs();
  state_.numOut = services_.midiOutGetNumDevs();
}

void MidiLink::RecordLoaderIn(std::uint32_t port_plus_one) {
  state_.loaderIn.store(port_plus_one, std::memory_order_seq_cst);
}

void MidiLink::RecordLoaderOut(std::uint32_t port_plus_one) { state_.loaderOut = port_plus_one; }

void MidiLink::ClearNoteIn() { state_.noteIn.store(0, std::memory_order_seq_cst); }

std::uint32_t MidiLink::TakeNoteIn() {
  // Reading and clearing in one step keeps a note that arrives in between from being lost.
  return state_.noteIn.exchange(0, std::memory_order_seq_cst);
}

ProbeAnswers MidiLink::ClearProbeAnswers(const ProbeAnswers& bits) {
  std::vector<std::uint32_t> were(ports_);
  for (std::uint32_t in = 0; in < ports_; ++in) {
    // Clears only the requested bits: if an input has kinds A and B and A is passed, both are
    // returned and B stays set. A bit the callback sets afterwards survives for the next look.
    were[in] = state_.probe_answers[in].fetch_and(~bits.KindsOf(in), std::memory_order_seq_cst);
  }
  return ProbeAnswers::FromKinds(std::move(were));
}

// Each word is read atomically, but the set is not one instant: an answer may arrive while the
// loop runs.
ProbeAnswers MidiLink::ProbeAnswersNow() const {
  std::vector<std::uint32_t> kinds(ports_);
  for (std::uint32_t in = 0; in < ports_; ++in) {
    kinds[in] = state_.probe_answers[in].load(std::memory_order_seq_cst);
  }
  return ProbeAnswers::FromKinds(std::move(kinds));
}

void MidiLink::SetTransferCounts(std::uint64_t remaining, std::uint32_t block_number) {
  state_.remaining = remaining;
  state_.blockNumber = block_number;
}

// Both counters are unsigned, so `carried` must not exceed what remains and a block must be left.
// From 1000 bytes and block 3, accepting 256 leaves 744 and block 2.
void MidiLink::CountBlockAccepted(std::uint32_t carried) {
  state_.remaining -= carried;
  --state_.blockNumber;
}

void MidiLink::RecordProbeAnswer(std::uint32_t in, std::uint32_t kind) {
  // After the port field: a worker woken by the mark finds the field stored.
  // Counted after the mark: a worker that read the count before looking at
  // the marks either saw the mark or sees the count move.
  state_.probe_answers[in].fetch_or(kind, std::memory_order_seq_cst);
  state_.probe_answer_count.fetch_add(1, std::memory_order_seq_cst);
  clock_.Wake(state_.probe_answer_count);
}

void MidiLink::MidiInProc(void* context, HMIDIIN /*hMidiIn*/, std::uint32_t wMsg,
                          std::uintptr_t dwInstance, std::uintptr_t dwParam1,
                          std::uintptr_t /*dwParam2*/) {
  static_cast<MidiLink*>(context)->OnInput(wMsg, dwInstance, dwParam1);
}

// Runs on the callback thread. An instance value outside the slots is dropped before it can index
// anything.
void MidiLink::OnInput(std::uint32_t wMsg, std::uintptr_t dwInstance, std::uintptr_t dwParam1) {
  if (dwInstance >= ports_) return;
  const auto port_plus_one = static_cast<std::uint32_t>(dwInstance + 1);
  if (wMsg == MIM_DATA) {
    const Reply note = RecognizeShort(static_cast<std::uint32_t>(dwParam1));
    if (note == Reply::kNone) return;
    if (state_.awaitingReply.load(std::memory_order_seq_cst) == 1) {
      state_.answers.Stored();
      // Any recognized note other than kNak is stored as an acknowledgement.
      state_.reply.store(note == Reply::kNak ? kReplyNak : kReplyAck, std::memory_order_seq_cst);
      clock_.Wake(state_.reply);
    } else {
      state_.noteIn.store(port_plus_one, std::memory_order_seq_cst);
      state_.loader_answers[dwInstance].fetch_add(1, std::memory_order_seq_cst);
      RecordProbeAnswer(port_plus_one - 1, kAnswerNote);
    }
    return;
  }
  // Open, close and error notices carry nothing to handle here.
  if (wMsg != MIM_LONGDATA) return;
  auto* header = reinterpret_cast<MidiHeader*>(dwParam1);
  if (header == nullptr) return;
  // A 0-byte buffer gives kNone and leaves a partly collected message untouched.
  switch (assembly_[dwInstance].Take(header->lpData, header->dwBytesRecorded)) {
    case Reply::kProbe1Reply:
      state_.probe1In.store(port_plus_one, std::memory_order_seq_cst);
      RecordProbeAnswer(port_plus_one - 1, kAnswerProbe1Reply);
      break;
    case Reply::kProbe2Reply:
      state_.loaderIn.store(port_plus_one, std::memory_order_seq_cst);
      state_.loader_answers[dwInstance].fetch_add(1, std::memory_order_seq_cst);
      RecordProbeAnswer(port_plus_one - 1, kAnswerProbe2Reply);
      break;
    default:
      break;
  }
  // A buffer handed back by a reset carries 0 bytes; putting it back while the
  // input closes is a known way to crash drivers.
  if (header->dwBytesRecorded != 0) {
    HMIDIIN handle = state_.hMidiIn[dwInstance].load(std::memory_order_acquire);
    // Queued again only after Take has copied the bytes, since the driver may then refill the
    // buffer. This also happens for unrecognized messages; otherwise the input would run out of
    // buffers and fall silent for SysEx.
    if (handle != nullptr) services_.midiInAddBuffer(handle, &state_.inHeader[dwInstance]);
  }
}

}  // namespace torvane
