// A model of the hardware at the far end of the cable: an application that
// answers the first probe and then restarts into its loader, and a loader
// that checks every message byte for byte, answers with the reply notes and
// rebuilds the firmware from the blocks it accepted. Faults can be injected
// on both sides of it; what it received and decided can be read back.
//
// The device lives on the services' dispatcher thread (it only ever acts in
// response to a message or a timer); the read-back is safe from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "sim/answer_ahead_run.h"
#include "sim/sim_midi_services.h"
#include "sim/sim_peer.h"

namespace torvane {

// How the loader meets the two probes.
enum class SimProbeAnswer {
  kReply,    // PROBE_2_REPLY to PROBE_2, nothing to PROBE_1
  kAckNote,  // ACK_NOTE to each probe
  kNakNote,  // NAK_NOTE to each probe
  kSilent,
};

enum class SimReplyFault {
  kDrop,        // no answer at all
  kLate,        // the answer comes late_by after it was due
  kDuplicate,   // the answer comes twice
  kRepeatLate,  // the answer comes, and again late_by after it
};

// What a reply fault is addressed to. Message numbers count everything the
// device received, so they shift with what comes before the transfer (a
// device in its application hears more probes); a block's number and the
// start message do not.
enum class SimFaultTarget {
  kMessage,  // the n-th message the device received, from 1
  kBlock,    // the first offer of the DATA_BLOCK carrying the number n
  kStart,    // every START_MESSAGE
};

struct SimReplyFaultRule {
  std::uint32_t message = 0;  // n: a message's or a block's number, as `target` says
  SimReplyFault fault = SimReplyFault::kDrop;
  Clock::Duration late_by = std::chrono::milliseconds(20);
  SimFaultTarget target = SimFaultTarget::kMessage;
  // With a number here, the rule covers every number from `message` to it
  // (in either order); 0: `message` alone.
  std::uint32_t through = 0;

  // Whether the rule is for the message just received: the `received`-th,
  // the first offer of block `first_offer` (0: it is none), a start or not.
  bool Covers(std::uint32_t received, std::uint32_t first_offer, bool start) const;
  // The lowest and highest number the rule covers.
  std::uint32_t Low() const;
  std::uint32_t High() const;
};

struct SimBlockRefusal {
  std::uint32_t block = 0;  // block number as sent
  std::uint32_t times = 1;  // refusals before it is accepted
};

// What becomes of the application's ports when the device re-enumerates.
enum class SimOldPorts {
  kVanish,     // keep their numbers, fail to open
  kUnlist,     // leave the numbering; later ports move down
  kStayQuiet,  // stay and work, but nobody answers there any more
};

// Every knob in one plain struct, so that a front end can fill it from its
// command line.
struct SimDeviceOptions {
  // Where it is plugged in: the output it listens on, the input it answers on.
  std::uint32_t output = 0;
  std::uint32_t input = 0;

  bool start_in_loader = false;
  Clock::Duration reply_delay = std::chrono::milliseconds(1);
  // From the application's answer to PROBE_1 to a loader that answers.
  Clock::Duration switch_delay = std::chrono::milliseconds(300);
  // The loader comes back on new ports, as a USB device re-enumerating does.
  bool reenumerate = false;
  SimOldPorts old_ports = SimOldPorts::kVanish;
  // After the last block, the device restarts into its application this
  // long after its answer (with `reenumerate` on new ports, named as the
  // application's, the loader's going as `old_ports` says); unset: it stays
  // in its loader.
  std::optional<Clock::Duration> restart_after_update;
  std::string loader_input_name = "Sim Loader In";
  std::string loader_output_name = "Sim Loader Out";
  // The link its ports carry messages with; unset: the services' own.
  std::optional<SimLatency> link;

  // Plugging, on the services' timeline. With plug_at and no earlier
  // unplug_at the device is absent at first: `input` and `output` are not
  // used, and at plug_at its ports (named below) join the end of the
  // numbering, as a device plugged into a PC does. At unplug_at its ports
  // leave the numbering and later ones move down, as Windows renumbers when
  // a device goes; a handle still open on them carries nothing. With
  // unplug_at before plug_at the device is there from the start and comes
  // back at plug_at on new ports, in the mode it started in (a power cycle).
  std::optional<Clock::Duration> plug_at;
  std::optional<Clock::Duration> unplug_at;
  std::string input_name = "Sim Device In";
  std::string output_name = "Sim Device Out";

  SimProbeAnswer loader_probe_answer = SimProbeAnswer::kReply;
  // Probe replies handed back in two buffers (split after byte 4).
  bool split_probe_reply = false;

  // Faults in the transfer.
  bool refuse_start = false;
  std::vector<SimBlockRefusal> refuse_blocks;
  std::vector<SimReplyFaultRule> reply_faults;
  // The notes it answers with; change them for another channel or velocity.
  std::uint32_t ack_note = 0x00545190;
  std::uint32_t nak_note = 0x00006190;
  // After answering the k-th data block it received (from 1): no answer to
  // anything any more / its ports vanish. 0: never.
  std::uint32_t silent_after_block = 0;
  std::uint32_t vanish_after_block = 0;

  // Unrelated traffic while a transfer runs.
  Clock::Duration clock_interval{0};           // MIDI clock F8
  Clock::Duration active_sensing_interval{0};  // active sensing FE
  std::uint32_t stray_note = 0;                // sent ahead of every transfer answer
  std::size_t long_sysex_length = 0;           // a SysEx this long ahead of every answer
  bool unterminated_sysex = false;             // F0 ... without F7 ahead of every answer
};

enum class SimDeviceMode { kApplication, kSwitching, kLoader, kSilent, kGone };

// A start message or a block the device received, and where from.
struct SimTransferHeard {
  bool start = false;  // else a DATA_BLOCK
  // The pair it arrived on answered a probe before (see probes_answered).
  bool probed_here = false;
  // Its sender listened on the input of that pair when it sent it.
  bool sender_listens = false;
};

struct SimDeviceReport {
  SimDeviceMode mode = SimDeviceMode::kApplication;
  std::uint32_t input = kSimNoDevice;  // its ports' numbers now
  std::uint32_t output = kSimNoDevice;
  std::uint32_t announced_blocks = 0;
  std::uint32_t blocks_accepted = 0;
  std::uint32_t repeats_acknowledged = 0;  // an accepted block sent again, acknowledged again
  std::uint32_t acks_sent = 0;
  std::uint32_t refusals_sent = 0;
  std::uint32_t answered_ahead = 0;  // acknowledgements given by AnswerAhead
  std::vector<std::string> errors;
  bool completed = false;
  std::vector<std::uint8_t> payload;  // rebuilt when the last block arrived
  std::vector<std::vector<std::uint8_t>> received;
  // Probes the device answered (with a reply or a note, dropped answers
  // not counted) while their sender listened on the input it answers on.
  std::uint32_t probes_answered = 0;
  std::vector<SimTransferHeard> transfer_heard;
  std::uint32_t plugs = 0;    // times it was plugged in after the start
  std::uint32_t unplugs = 0;  // times it was unplugged
};

class SimDevice final : public SimPeer {
 public:
  SimDevice(SimMidiServices& services, SimDeviceOptions options);
  ~SimDevice() override;
  SimDevice(const SimDevice&) = delete;
  SimDevice& operator=(const SimDevice&) = delete;

  void OnSysEx(SimAttachmentId from, std::span<const std::uint8_t> message) override;

  SimDeviceReport Report() const;

  // For a bridge to real ports that can answer in the moment a message
  // arrives (a JACK process callback, which must not lock, allocate or
  // wait): true, with the note to send at once, when `message` is the very
  // block the loader expects next and the loader has said beforehand that
  // it would acknowledge that block at once (no answer delay, no refusal,
  // fault or noise planned for it). The block must still reach the device
  // through its port as usual: the device then keeps it without answering a
  // second time, and records an error should its own verdict differ.
  bool AnswerAhead(std::span<const std::uint8_t> message, std::uint32_t& note);

 private:
  // All with mutex_ held, on the dispatcher.
  void OnLoaderMessage(std::span<const std::uint8_t> message);
  void OnStart(std::span<const std::uint8_t> message);
  void OnBlock(std::span<const std::uint8_t> message);
  void Accept(const std::vector<std::uint8_t>& data, std::span<const std::uint8_t> message);
  void Refuse(std::string error);
  void AfterBlock();
  // What the fault rules make of an answer to the message being handled,
  // taken as the first offer of block `first_offer` (0: none) and as a start
  // or not.
  struct AnswerPlan {
    bool dropped = false;
    Clock::Duration delay{0};
    int copies = 1;
    Clock::Duration repeat_after{0};  // of the second copy, after the first
  };
  AnswerPlan PlanAnswer(std::uint32_t first_offer, bool start) const;
  // Sends the plan's copies through `send`, which takes the delay and returns
  // when that copy arrives; returns (and keeps in last_arrival_) when the
  // last one does.
  Clock::Duration SendCopies(const AnswerPlan& plan,
                             const std::function<Clock::Duration(Clock::Duration)>& send);
  // Sends an answer with the fault chosen for the current message applied;
  // returns (and keeps in last_arrival_) when its last copy arrives.
  Clock::Duration Answer(std::uint32_t note);
  Clock::Duration AnswerSysEx(std::span<const std::uint8_t> bytes);
  void SendTransferNoise(Clock::Duration delay);
  void StartTicking(std::uint32_t message, Clock::Duration interval, std::uint32_t generation);
  // Says which blocks AnswerAhead may acknowledge from here on: the next
  // ones expected, up to the first for which something else is planned.
  void ArmAnswersAhead();
  void SwitchToLoader();
  // `plug`: the plug (report_.plugs) that completed the update.
  void RestartIntoApplication(std::uint32_t plug);
  // Moves the device to new ports named `in` and `out`, the old ones going
  // as options_.old_ports says.
  void MoveTo(const std::string& in, const std::string& out);
  void VanishNow();
  void Plug();
  void Unplug();
  // Counts the answer just sent to a probe, unless a fault dropped it or
  // its sender does not listen where it goes.
  void ProbeAnswered();

  SimMidiServices& services_;
  const SimDeviceOptions options_;

  mutable std::mutex mutex_;
  SimAttachmentId attachment_ = 0;
  // The pairs, by attachment, on which it answered a probe its sender heard.
  std::set<SimAttachmentId> answered_on_;
  bool sender_listens_ = false;  // of the message being handled
  SimDeviceMode mode_ = SimDeviceMode::kApplication;
  std::uint32_t messages_ = 0;  // received so far; numbers the fault rules
  // What the message being handled is to the fault rules: the block number
  // when it is that block's first offer (else 0), and whether it is a start.
  std::uint32_t first_offer_ = 0;
  bool start_message_ = false;
  std::set<std::uint32_t> offered_;    // block numbers received so far
  std::uint32_t blocks_received_ = 0;  // data blocks received so far
  std::map<std::uint32_t, std::uint32_t> refusals_left_;
  bool transferring_ = false;
  std::uint32_t transfer_generation_ = 0;
  std::uint32_t expected_block_ = 0;
  std::vector<std::uint8_t> packed_;
  std::vector<std::uint8_t> last_accepted_;  // the message, for recognising a repeat
  Clock::Duration last_arrival_{0};          // when the latest answer reaches the tool
  SimDeviceReport report_;

  // The blocks AnswerAhead may acknowledge, and those it did that the device
  // has yet to hear.
  AnswerAheadRun ahead_;
};

}  // namespace torvane
