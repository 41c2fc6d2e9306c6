// The MIDI port set and the reply monitor: every handle the tool opens, the
// input buffers, the discovery findings and the reply slot that the input
// callback fills, with the operations on them.
//
// Threads: ResetMidiState runs before any port is open; MidiInProc runs on the
// MIDI services' callback thread; every other operation on the worker thread.
// Every field the callback shares with the worker is an atomic; the callback
// never blocks, never allocates and never takes a lock.
#pragma once

#include <array>
#include <atomic>
#include <compare>
#include <cstdint>
#include <string>
#include <vector>

#include "core/link/clock.h"
#include "core/link/midi_services.h"
#include "core/link/probe_answers.h"
#include "core/wire/message_formats.h"

namespace torvane {

// The ports a link handles unless it is made for more: what the dialog and a
// one-device run accept.
inline constexpr std::uint32_t MAX_MIDI_PORTS = 10;
inline constexpr std::uint32_t MIDI_BUFFER_SIZE = 256;
// Longest the services may hold one outgoing message before SendSysEx gives up.
inline constexpr Clock::Duration kSendLimit = std::chrono::seconds(2);
// The pause after each probe that was sent.
inline constexpr Clock::Duration kProbePause = std::chrono::milliseconds(10);
// How long the probes sent are remembered.
inline constexpr Clock::Duration kSentProbesKept = std::chrono::seconds(10);

// probeFlags bits.
inline constexpr std::uint32_t kProbeFlagSwitchStarted = 1;
inline constexpr std::uint32_t kProbeFlagDeviceTaken = 2;
inline constexpr std::uint32_t kProbeFlagNoteRule = 4;

// A device's input and output, numbered from 0 as the MIDI services count them.
struct MidiPortPair {
  std::uint32_t in = 0;
  std::uint32_t out = 0;
  auto operator<=>(const MidiPortPair&) const = default;
};

// A probe that went out: to which output (its number, and what the system
// said of it when it was opened), and when.
struct SentProbe {
  std::uint32_t out = 0;
  std::string out_identity;
  Clock::Duration at{0};
};

enum class SendOutcome {
  kSent,
  kNotSent,   // the output refused the header: nothing left
  kTimedOut,  // held past kSendLimit and the output reset: it may have left
};

// The count that proves a repeated answer. Answers carry no block number: a
// repeat of one answer is taken for the next message's, and every answer
// after it belongs to the message before the one it is taken for. Nothing
// tells which answer was the repeat, so more answers than the messages sent
// asked for is the only proof, and it ends the run.
//
// The callback counts every answer it stores; the worker counts the
// messages that ask for one and asks whether a repeat came.
class AnswerCount {
 public:
  // Worker, while no input is open, so that no callback counts meanwhile.
  void Reset() {
    stored_.store(0, std::memory_order_seq_cst);
    asked_ = 0;
  }
  // Worker: a message that asks for an answer was offered. One the services
  // held past the send limit may have left, so it is counted too: a genuine
  // late answer to it is never taken for one too many.
  void Asked(SendOutcome sent) {
    if (sent != SendOutcome::kNotSent) ++asked_;
  }
  // Callback: an answer is about to be stored. Counted before the store, so
  // that a worker woken by the answer finds it counted.
  void Stored() { stored_.fetch_add(1, std::memory_order_seq_cst); }
  // Worker: more answers came than were asked for.
  bool Repeated() const { return stored_.load(std::memory_order_seq_cst) > asked_; }

 private:
  std::atomic<std::uint32_t> stored_{0};
  std::uint32_t asked_ = 0;  // worker only
};

struct MidiLinkState {
  // `ports` input slots, each with its buffer. Slots never move once made:
  // the services hold pointers to the headers and buffers.
  explicit MidiLinkState(std::uint32_t ports)
      : hMidiIn(ports),
        inHeader(ports),
        inBuffer(ports),
        probe_answers(ports),
        loader_answers(ports) {}

  // Ports and buffers. An open input sits in the slot of its device number.
  std::vector<std::atomic<HMIDIIN>> hMidiIn;
  std::vector<MidiHeader> inHeader;
  std::vector<std::array<std::uint8_t, MIDI_BUFFER_SIZE>> inBuffer;
  HMIDIOUT hMidiOut = nullptr;
  MidiHeader outHeader{};

  // Discovery state; port fields hold the device number + 1, 0 for none.
  std::uint32_t numIn = 0;
  std::uint32_t numOut = 0;
  std::uint32_t probeFlags = 0;
  std::atomic<std::uint32_t> probe1In{0};
  std::atomic<std::uint32_t> loaderIn{0};
  std::uint32_t loaderOut = 0;
  std::atomic<std::uint32_t> noteIn{0};
  // Every input that answered, with the kinds of its answers (kAnswer...
  // bits), one word per input: the fields before keep only the latest
  // input, and several devices may answer in one pass. The callback only
  // ever sets bits; discovery clears those it has dealt with (read them as
  // one set with MidiLink::ProbeAnswersNow).
  std::vector<std::atomic<std::uint32_t>> probe_answers;
  // Counts every answer marked above, after its mark: the word a worker
  // waits on (Clock::WaitWhileEquals) for any new answer.
  std::atomic<std::int32_t> probe_answer_count{0};
  // When the latest probe went out, if any did (worker only): an answer to
  // an earlier pass's probe may still be on its way for a while.
  bool probe_sent = false;
  Clock::Duration last_probe_sent{0};
  // Every loader answer (PROBE_2_REPLY, or a reply note while no answer was
  // awaited) on each input, counted by the callback and never cleared: a
  // pairing compares the counts with the probes that may still be answered.
  std::vector<std::atomic<std::uint32_t>> loader_answers;
  // The probes of the last kSentProbesKept (worker only), oldest first.
  std::vector<SentProbe> sent_probes;

  // Reply state.
  std::atomic<std::int32_t> awaitingReply{0};
  std::atomic<std::int32_t> reply{0};
  AnswerCount answers;

  // Transfer counters, worker only.
  std::uint64_t remaining = 0;
  std::uint32_t blockNumber = 0;
  std::uint32_t progressShift = 0;
};

// Puts a SysEx message back together when the services hand it over in more
// than one buffer (some USB MIDI stacks do). A message is compared only once
// it is complete, and only when it is exactly one reply's length. Touched by
// the callback thread alone, while the input is open.
class SysExAssembler {
 public:
  // Takes one returned buffer; returns the reply it completes, if any.
  Reply Take(const std::uint8_t* data, std::uint32_t length);
  void Clear() {
    length_ = 0;
    active_ = false;
    overflow_ = false;
  }

 private:
  std::array<std::uint8_t, kProbeLength> bytes_{};
  std::uint32_t length_ = 0;
  bool active_ = false;
  bool overflow_ = false;
};

class MidiLink {
 public:
  // A link for ports numbered below `ports` (inputs and outputs each).
  MidiLink(MidiServices& services, Clock& clock, std::uint32_t ports = MAX_MIDI_PORTS);
  ~MidiLink();
  MidiLink(const MidiLink&) = delete;
  MidiLink& operator=(const MidiLink&) = delete;

  // Read-only: the state is written by the link's operations below and by
  // its callback, nowhere else.
  const MidiLinkState& state() const { return state_; }
  MidiServices& services() { return services_; }
  // How many inputs and outputs it handles: port numbers below this.
  std::uint32_t ports() const { return ports_; }
  Clock& clock() { return clock_; }

  // Binds each input header to its buffer and clears the discovery and reply
  // fields. Expects no port to be open.
  void ResetMidiState();

  // Opens input `device` into its slot, prepares its header and, when the
  // prepare succeeded, queues it and starts the input. Returns the open's result.
  MidiResult OpenMidiInput(std::uint32_t device);
  // Whether input `device` is open and started: false when its header could
  // not be prepared, so that it delivers nothing.
  bool InputListening(std::uint32_t device) const { return listening_[device]; }
  // Opens output `device` into hMidiOut. Returns the open's result.
  MidiResult OpenMidiOutput(std::uint32_t device);
  void CloseMidiOutput();
  // Stops, resets and closes every open input, then closes the output.
  void CloseMidiPorts();

  // Sends one whole SysEx message and returns once the services are done with
  // it: 0, or -1 when the header could not be prepared (nothing sent) or the
  // services held it past kSendLimit (the output is reset).
  int SendSysEx(const std::uint8_t* data, std::uint32_t length);
  // The same send, saying which of the two failures it was: a message the
  // services held past kSendLimit may have left before the reset.
  SendOutcome TrySendSysEx(const std::uint8_t* data, std::uint32_t length);
  // SendSysEx of an 8-byte probe, then kProbePause when it was sent.
  int SendProbe(const std::uint8_t* message);
  // Records that a probe went out now on the open output (last_probe_sent,
  // sent_probes).
  void NoteProbeSent();

  // Stores 1 in awaitingReply, then -1 in reply: done before each message
  // whose answer the worker waits for.
  void ArmReply();
  // Stores -1 in reply, leaving awaitingReply as it is: whatever the slot
  // held is overwritten, and the next answer wakes a wait on it.
  void RearmReply();
  // Stores 0 in reply, then in awaitingReply: no answer awaited.
  void ClearReply();
  // The count that proves a repeated answer, back to 0. Only while no input
  // is open, so that no callback counts meanwhile.
  void ResetAnswerCounts() { state_.answers.Reset(); }
  // A message that asks for an answer was offered, with this outcome.
  void CountAsked(SendOutcome sent) { state_.answers.Asked(sent); }

  // Discovery's findings. Port values are device number + 1, 0 for none.
  // Counts the inputs and outputs into numIn and numOut.
  void CountPorts();
  void RecordLoaderIn(std::uint32_t port_plus_one);
  void RecordLoaderOut(std::uint32_t port_plus_one);
  void SetProbeFlags(std::uint32_t flags) { state_.probeFlags = flags; }
  void AddProbeFlags(std::uint32_t flags) { state_.probeFlags |= flags; }
  void ClearNoteIn();
  // noteIn as it was, leaving 0.
  std::uint32_t TakeNoteIn();
  // Clears `bits` of probe_answers; returns the answers as they were.
  ProbeAnswers ClearProbeAnswers(const ProbeAnswers& bits);
  // The answers marked in probe_answers now.
  ProbeAnswers ProbeAnswersNow() const;

  // The transfer's counters.
  void SetTransferCounts(std::uint64_t remaining, std::uint32_t block_number);
  void SetProgressShift(std::uint32_t shift) { state_.progressShift = shift; }
  // A block carrying `carried` packed bytes was accepted.
  void CountBlockAccepted(std::uint32_t carried);

  // The header of input `slot` as the services hold it once it is queued:
  // what a driver fills in before handing it back through the callback.
  // For tests that stand in for the driver.
  MidiHeader* QueuedInputHeader(std::uint32_t slot) { return &state_.inHeader[slot]; }

  // The input callback, with the services' parameters; `context` is the link.
  static void MidiInProc(void* context, HMIDIIN hMidiIn, std::uint32_t wMsg,
                         std::uintptr_t dwInstance, std::uintptr_t dwParam1,
                         std::uintptr_t dwParam2);

 private:
  void OnInput(std::uint32_t wMsg, std::uintptr_t dwInstance, std::uintptr_t dwParam1);
  // Callback thread: marks `kind` on input `in` and wakes a waiting worker.
  void RecordProbeAnswer(std::uint32_t in, std::uint32_t kind);

  MidiServices& services_;
  Clock& clock_;
  const std::uint32_t ports_;
  MidiLinkState state_;
  std::vector<SysExAssembler> assembly_;
  std::vector<bool> listening_;  // worker only
  // The open output's number and identity (worker only).
  std::uint32_t open_out_ = 0;
  std::string open_out_identity_;
};

}  // namespace torvane
