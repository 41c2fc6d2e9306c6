/*
 * Plays a MIDI device that goes from its application into a loader and takes a firmware image in
 * numbered blocks, with faults injected as the options ask. Messages enter through OnSysEx, which
 * sorts them by the current mode; verdicts leave as notes through Answer, probe replies as SysEx
 * through AnswerSysEx, and both ask PlanAnswer what the fault rules do to them. Both return when
 * the answer arrives, and later events (mode switch, restart, vanishing) are timed from that.
 * Entry points and timer callbacks that change the mode or transfer take mutex_, and the helpers
 * they call expect it to be held. AnswerAhead is a shortcut for blocks whose acknowledgement is
 * certain beforehand, and ArmAnswersAhead works out which those are.
 */
#include "sim/sim_device.h"

#include <algorithm>
#include <utility>

#include "sim/loader_codec.h"

namespace torvane {
namespace {

using Duration = Clock::Duration;

constexpr std::uint8_t kProbe1Reply[8] = {0xF0, 0x7E, 0x00, 0x00, 0x01, 0x01, 0x00, 0xF7};
constexpr std::uint8_t kProbe2Reply[8] = {0xF0, 0x7E, 0x00, 0x00, 0x02, 0x01, 0x00, 0xF7};
// Realtime messages are a single status byte, so the packed short message is just that byte.
constexpr std::uint32_t kMidiClock = 0xF8;
constexpr std::uint32_t kActiveSensing = 0xFE;
constexpr std::uint8_t kNonCommercialId = 0x7D;

// Builds at least 3 bytes, enough for start, ID and end. The counting bytes are masked to 7 bits
// because a byte of 0x80 or more would be a status byte and end the SysEx early. Length 6 gives F0
// 7D 02 03 04 F7, or 05 in the last place when unterminated.
std::vector<std::uint8_t> FillerSysEx(std::size_t length, bool terminated) {
  std::vector<std::uint8_t> bytes(std::max<std::size_t>(length, 3), 0);
  bytes[0] = 0xF0;
  bytes[1] = kNonCommercialId;
  for (std::size_t i = 2; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i & 0x7F);
  if (terminated) bytes.back() = 0xF7;
  return bytes;
}

}  // namespace

// A `through` of 0 means a single number, not a range down to 0. The ends may be given in either
// order: message 9 through 4 covers 4 to 9, both included.
std::uint32_t SimReplyFaultRule::Low() const {
  return through == 0 ? message : std::min(message, through);
}

std::uint32_t SimReplyFaultRule::High() const {
  return through == 0 ? message : std::max(message, through);
}

// `received` is the running message number, counted from 1. `first_offer` is the block number the
// first time a block is offered and 0 otherwise, so a block rule spares the block when it is sent
// again.
bool SimReplyFaultRule::Covers(std::uint32_t received, std::uint32_t first_offer,
                               bool start) const {
  switch (target) {
    case SimFaultTarget::kMessage:
      return received >= Low() && received <= High();
    case SimFaultTarget::kBlock:
      return first_offer != 0 && first_offer >= Low() && first_offer <= High();
    case SimFaultTarget::kStart:
      return start;
  }
  return false;
}

SimDevice::SimDevice(SimMidiServices& services, SimDeviceOptions options)
    : services_(services), options_(std::move(options)) {
  for (const SimBlockRefusal& refusal : options_.refuse_blocks) {
    // Added up, so a block listed twice is refused for the sum of both entries.
    refusals_left_[refusal.block] += refusal.times;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Whichever event comes first tells the starting state. Plug at 2 s and unplug at 5 s starts
  // absent; unplug at 2 s and plug at 5 s starts attached, leaves and comes back. Equal times
  // start absent.
  const bool plugged_later =
      options_.plug_at && (!options_.unplug_at || *options_.plug_at <= *options_.unplug_at);
  if (plugged_later) {
    mode_ = SimDeviceMode::kGone;
  } else {
    mode_ = options_.start_in_loader ? SimDeviceMode::kLoader : SimDeviceMode::kApplication;
    attachment_ = services_.Attach(*this, options_.output, options_.input);
    if (options_.link) services_.SetLatency(attachment_, *options_.link);
  }
  if (options_.plug_at) {
    // The options hold points in time, while PeerTimer takes a delay from now.
    services_.PeerTimer(*this, *options_.plug_at - services_.Now(), [this] { Plug(); });
  }
  if (options_.unplug_at) {
    services_.PeerTimer(*this, *options_.unplug_at - services_.Now(), [this] { Unplug(); });
  }
}

// Pending timers hold a bare `this`, so the services must be told before the object goes, and must
// themselves still be alive here.
SimDevice::~SimDevice() { services_.Forget(*this); }

SimDeviceReport SimDevice::Report() const {
  std::lock_guard<std::mutex> lock(mutex_);
  SimDeviceReport report = report_;
  // Mode and ports are read at the moment of the call, since report_ does not keep them up to
  // date.
  report.mode = mode_;
  report.input = services_.AttachedInput(attachment_);
  report.output = services_.AttachedOutput(attachment_);
  return report;
}

void SimDevice::OnSysEx(SimAttachmentId from, std::span<const std::uint8_t> message) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Ports left behind by a re-enumeration may still carry messages.
  if (from != attachment_) return;
  // Recorded and counted in every mode, even when no answer follows, so the message numbers in
  // fault rules count what arrived and not what was answered.
  report_.received.emplace_back(message.begin(), message.end());
  ++messages_;
  // Cleared before the dispatch because Answer reads both: a note sent for a probe would otherwise
  // match the rules meant for the block or start before it.
  first_offer_ = 0;
  start_message_ = false;
  sender_listens_ = services_.SenderListensOn(from);
  const LoaderMessageKind kind = ClassifyLoaderMessage(message);
  if (kind == LoaderMessageKind::kStart || kind == LoaderMessageKind::kDataBlock) {
    // Answered probes are remembered per attachment, so after a move to new ports this shows
    // whether the sender probed again there before transferring.
    report_.transfer_heard.push_back(
        {kind == LoaderMessageKind::kStart, answered_on_.count(attachment_) != 0, sender_listens_});
  }
  switch (mode_) {
    case SimDeviceMode::kApplication:
      // The application knows only the first probe.
      if (kind == LoaderMessageKind::kProbe1) {
        const Duration answered = AnswerSysEx(kProbe1Reply);
        ProbeAnswered();
        mode_ = SimDeviceMode::kSwitching;
        // The delay counts from the arrival of the reply: a reply due in 3 ms and a switch_delay
        // of 200 ms make a timer of 203 ms. A dropped reply counts as arriving now, so the device
        // switches all the same.
        services_.PeerTimer(*this, answered - services_.Now() + options_.switch_delay,
                            [this] { SwitchToLoader(); });
      }
      break;
    case SimDeviceMode::kLoader:
      OnLoaderMessage(message);
      break;
    case SimDeviceMode::kSwitching:
    case SimDeviceMode::kSilent:
    case SimDeviceMode::kGone:
      break;
  }
}

void SimDevice::OnLoaderMessage(std::span<const std::uint8_t> message) {
  const LoaderMessageKind kind = ClassifyLoaderMessage(message);
  // Anything but a block breaks the run of blocks answered ahead; counted
  // in messages_, it would also shift the fault rules' numbering.
  if (kind != LoaderMessageKind::kDataBlock) ahead_.Disarm();
  if (kind == LoaderMessageKind::kProbe1 || kind == LoaderMessageKind::kProbe2) {
    switch (options_.loader_probe_answer) {
      case SimProbeAnswer::kReply:
        // With this setting the loader leaves the first probe unanswered; the two note settings
        // answer either probe.
        if (kind == LoaderMessageKind::kProbe2) {
          AnswerSysEx(kProbe2Reply);
          ProbeAnswered();
        }
        break;
      case SimProbeAnswer::kAckNote:
        Answer(options_.ack_note);
        ProbeAnswered();
        break;
      case SimProbeAnswer::kNakNote:
        Answer(options_.nak_note);
        ProbeAnswered();
        break;
      case SimProbeAnswer::kSilent:
        break;
    }
    return;
  }
  if (kind == LoaderMessageKind::kStart) {
    // Must be set before OnStart, whose answer is matched against the rules for starts.
    start_message_ = true;
    OnStart(message);
  } else if (kind == LoaderMessageKind::kDataBlock) {
    OnBlock(message);
  } else {
    report_.errors.push_back("unrecognised message of " + std::to_string(message.size()) +
                             " bytes");
  }
}

// Both refusals return before anything is reset, so a refused start leaves the state of a running
// transfer as it was. An accepted one does not reset refusals_left_, offered_ or blocks_received_:
// these run on across starts.
void SimDevice::OnStart(std::span<const std::uint8_t> message) {
  const ParsedStart start = ParseStartMessage(message);
  if (!start.ok) {
    Refuse(start.error);
    return;
  }
  if (options_.refuse_start) {
    Refuse({});
    return;
  }
  // A new start begins the transfer afresh, as a loader that erased its
  // flash again would.
  report_.announced_blocks = start.block_count;
  report_.blocks_accepted = 0;
  report_.completed = false;
  report_.payload.clear();
  // Blocks are numbered downwards: three blocks arrive as 3, 2, 1, and 0 means that none is left.
  expected_block_ = start.block_count;
  packed_.clear();
  // Otherwise a one-block image sent a second time would look like a repeat of its own block and
  // be acknowledged without being kept.
  last_accepted_.clear();
  transferring_ = true;
  // Makes the tickers of an earlier start stop at their next tick, so two starts do not tick twice
  // as fast.
  ++transfer_generation_;
  if (options_.clock_interval.count() > 0) {
    StartTicking(kMidiClock, options_.clock_interval, transfer_generation_);
  }
  if (options_.active_sensing_interval.count() > 0) {
    StartTicking(kActiveSensing, options_.active_sensing_interval, transfer_generation_);
  }
  ++report_.acks_sent;
  Answer(options_.ack_note);
  // Comes last because it reads the transfer state set above.
  ArmAnswersAhead();
}

void SimDevice::OnBlock(std::span<const std::uint8_t> message) {
  ++blocks_received_;
  const ParsedBlock block = ParseDataBlock(message);
  // The insert succeeds only for a number not seen before, so first_offer_ stays 0 when a block is
  // sent again.
  if (block.ok && offered_.insert(block.number).second) first_offer_ = block.number;
  const bool answered_ahead = ahead_.Heard(block.ok ? block.number : 0);
  if (answered_ahead) ++report_.answered_ahead;
  // Tested before the number and completion checks, which would refuse a repeat: once block 5 is
  // accepted, block 4 is expected, and a repeated block 1 comes after completion. The whole
  // message must match, not just the number.
  const bool repeat =
      !last_accepted_.empty() &&
      std::equal(message.begin(), message.end(), last_accepted_.begin(), last_accepted_.end());
  if (!block.ok) {
    Refuse(block.error);
  } else if (repeat) {
    // Our acknowledgement was lost and the tool sent the block again: it is
    // already kept, so acknowledge it once more without keeping it twice.
    ++report_.repeats_acknowledged;
    ++report_.acks_sent;
    Answer(options_.ack_note);
  } else if (report_.announced_blocks == 0) {
    Refuse("block " + std::to_string(block.number) + " before any start message");
  } else if (report_.completed) {
    Refuse("block " + std::to_string(block.number) + " after the last block");
  } else if (block.number != expected_block_) {
    Refuse("block number " + std::to_string(block.number) + ", expected " +
           std::to_string(expected_block_));
  } else if (block.number > 1 && block.data.size() != kLoaderBlockData) {
    Refuse("block " + std::to_string(block.number) + " carries " +
           std::to_string(block.data.size()) + " bytes; only the last may carry fewer than " +
           std::to_string(kLoaderBlockData));
  } else if (auto left = refusals_left_.find(block.number);
             left != refusals_left_.end() && left->second > 0) {
    // Used up only by a block that passed every other check. With two refusals left, the block is
    // refused twice and accepted at the third offer.
    --left->second;
    Refuse({});
  } else {
    Accept(block.data, message);
  }
  if (ahead_.Settle()) {
    // The verdict above answered nothing: it was a refusal.
    report_.errors.push_back("block " + std::to_string(block.number) +
                             " was acknowledged ahead, but the loader refused it");
  }
  AfterBlock();
  // A block answered here, not ahead, ends the run: a new one starts from
  // the next block expected.
  if (!answered_ahead) ArmAnswersAhead();
}

void SimDevice::Accept(const std::vector<std::uint8_t>& data,
                       std::span<const std::uint8_t> message) {
  packed_.insert(packed_.end(), data.begin(), data.end());
  last_accepted_.assign(message.begin(), message.end());
  --expected_block_;
  ++report_.blocks_accepted;
  if (expected_block_ == 0) {
    // Unpacked in one go after the last block. A payload that fails to unpack is reported as an
    // error, but the transfer still completes and the block is acknowledged.
    const Unpacked unpacked = LoaderUnpack7Bit(packed_);
    if (!unpacked.ok) report_.errors.push_back("payload: " + unpacked.error);
    report_.payload = unpacked.bytes;
    report_.completed = true;
    // Stops the ticking. Answer still sends the noise with this last acknowledgement, because
    // `completed` is already set.
    transferring_ = false;
  }
  ++report_.acks_sent;
  const Duration answered = Answer(options_.ack_note);
  if (expected_block_ == 0 && options_.restart_after_update) {
    // A restart planned before an unplug is not the next plug's.
    const std::uint32_t plug = report_.plugs;
    services_.PeerTimer(*this, answered - services_.Now() + *options_.restart_after_update,
                        [this, plug] { RestartIntoApplication(plug); });
  }
}

// Leaves expected_block_ and the collected data alone, so the sender can offer the same block
// again.
void SimDevice::Refuse(std::string error) {
  // An injected refusal carries no error: the message itself was fine.
  if (!error.empty()) report_.errors.push_back(std::move(error));
  ++report_.refusals_sent;
  Answer(options_.nak_note);
}

// Runs after the block was answered, so the block that reaches the limit still gets its answer:
// silent after 5 means the fifth is answered and the sixth is not. Refused and repeated blocks
// count too.
void SimDevice::AfterBlock() {
  if (options_.silent_after_block != 0 && blocks_received_ >= options_.silent_after_block) {
    mode_ = SimDeviceMode::kSilent;
    transferring_ = false;
  }
  if (options_.vanish_after_block != 0 && blocks_received_ >= options_.vanish_after_block &&
      mode_ != SimDeviceMode::kGone) {
    mode_ = SimDeviceMode::kGone;
    transferring_ = false;
    // The answer to this block is on its way; the ports go once it is in.
    // Its delivery was scheduled first, so at the same instant it runs first.
    services_.PeerTimer(*this, last_arrival_ - services_.Now(), [this] { VanishNow(); });
  }
}

// All matching rules combine: a reply_delay of 10 ms and late rules of 50 and 30 ms give 90 ms,
// while a drop overrides the rest in the callers. It changes nothing, so ProbeAnswered can ask
// again and get the same plan for the same message.
SimDevice::AnswerPlan SimDevice::PlanAnswer(std::uint32_t first_offer, bool start) const {
  AnswerPlan plan;
  plan.delay = options_.reply_delay;
  for (const SimReplyFaultRule& rule : options_.reply_faults) {
    if (!rule.Covers(messages_, first_offer, start)) continue;
    if (rule.fault == SimReplyFault::kDrop) plan.dropped = true;
    if (rule.fault == SimReplyFault::kLate) plan.delay += rule.late_by;
    if (rule.fault == SimReplyFault::kDuplicate) plan.copies = 2;
    // The second copy is late relative to the first: a delay of 10 ms and late_by of 500 ms put
    // the copies at 10 and 510 ms.
    if (rule.fault == SimReplyFault::kRepeatLate) plan.copies = 2, plan.repeat_after = rule.late_by;
  }
  return plan;
}

// Returns the arrival of the last copy, so whatever is timed from the answer waits for the repeat
// as well.
Duration SimDevice::SendCopies(const AnswerPlan& plan,
                               const std::function<Duration(Duration)>& send) {
  last_arrival_ = services_.Now();
  for (int i = 0; i < plan.copies; ++i) {
    last_arrival_ = send(plan.delay + (i == 0 ? Duration{0} : plan.repeat_after));
  }
  return last_arrival_;
}

Duration SimDevice::Answer(std::uint32_t note) {
  // The acknowledgement for this block has already gone out, so no note of either kind follows; a
  // refusal can then only be recorded as an error.
  if (ahead_.Settle()) {
    if (note != options_.ack_note) {
      report_.errors.push_back("a block was acknowledged ahead, but the loader refused it");
    }
    return last_arrival_ = services_.Now();
  }
  const AnswerPlan plan = PlanAnswer(first_offer_, start_message_);
  if (plan.dropped) return last_arrival_ = services_.Now();
  // Queued ahead of the answer with the same delay, so the sender has to pick the answer out from
  // behind it. A dropped answer brings no noise.
  if (transferring_ || report_.completed) SendTransferNoise(plan.delay);
  return SendCopies(plan, [this, note](Duration after) {
    return services_.PeerSendShort(attachment_, note, after);
  });
}

Duration SimDevice::AnswerSysEx(std::span<const std::uint8_t> bytes) {
  // Probe replies: the rules that name a block or a start are not for them.
  const AnswerPlan plan = PlanAnswer(0, false);
  if (plan.dropped) return last_arrival_ = services_.Now();
  std::vector<std::size_t> breaks;
  // Breaks the 8-byte reply in the middle, so the receiver has to join two pieces.
  if (options_.split_probe_reply) breaks.push_back(4);
  return SendCopies(plan, [this, bytes, &breaks](Duration after) {
    return services_.PeerSendSysEx(attachment_, {bytes.begin(), bytes.end()}, after, breaks);
  });
}

void SimDevice::SendTransferNoise(Duration delay) {
  if (options_.stray_note != 0) services_.PeerSendShort(attachment_, options_.stray_note, delay);
  if (options_.long_sysex_length != 0) {
    services_.PeerSendSysEx(attachment_, FillerSysEx(options_.long_sysex_length, true), delay);
  }
  if (options_.unterminated_sysex) {
    services_.PeerSendSysEx(attachment_, FillerSysEx(6, false), delay);
  }
}

// Each tick schedules the next, the first coming one interval from now. The callback takes mutex_
// itself; this function must not, since both its callers already hold it.
void SimDevice::StartTicking(std::uint32_t message, Duration interval, std::uint32_t generation) {
  services_.PeerTimer(*this, interval, [this, message, interval, generation] {
    std::lock_guard<std::mutex> lock(mutex_);
    // A new start, the end of the transfer or silence stops the ticking.
    if (!transferring_ || generation != transfer_generation_) return;
    services_.PeerSendShort(attachment_, message, Duration{0});
    StartTicking(message, interval, generation);
  });
}

// Gives the acknowledgement before the loader has judged the block, without taking mutex_, and
// relies on ahead_ yielding only numbers from the armed run. When the block then reaches OnBlock,
// Answer finds it settled and sends no second note. On false, `note` is left untouched.
bool SimDevice::AnswerAhead(std::span<const std::uint8_t> message, std::uint32_t& note) {
  const std::uint32_t number = WellFormedBlockNumber(message);
  // Only the last block (number 1) may carry fewer than a whole block's data.
  if (number > 1 && message.size() != kLoaderBlockLength) return false;
  if (!ahead_.Take(number)) return false;
  note = options_.ack_note;
  return true;
}

void SimDevice::ArmAnswersAhead() {
  ahead_.Disarm();
  // An answer given ahead is one bare note at once, so a reply delay or accompanying noise rules
  // it out.
  const bool noise =
      options_.stray_note != 0 || options_.long_sysex_length != 0 || options_.unterminated_sysex;
  if (mode_ != SimDeviceMode::kLoader || !transferring_ || report_.completed ||
      options_.reply_delay != Duration{0} || noise || expected_block_ == 0) {
    return;
  }
  // The i-th block from here (i = 1 for the next) carries the number
  // expected_block_ - i + 1, is message messages_ + i and block
  // blocks_received_ + i. The run holds the blocks before the first that
  // something is planned for.
  std::uint64_t limit = std::uint64_t{expected_block_} + 1;
  const auto before = [&limit](std::uint64_t i) { limit = std::min(limit, i); };
  for (const auto& [number, left] : refusals_left_) {
    // With block 10 expected and a refusal left for block 7, this is i = 4: blocks 10, 9 and 8 may
    // be answered ahead.
    if (left > 0 && number >= 1 && number <= expected_block_) before(expected_block_ - number + 1);
  }
  for (const SimReplyFaultRule& rule : options_.reply_faults) {
    if (rule.target == SimFaultTarget::kMessage && rule.High() > messages_) {
      // Takes the first message of the range still to come. After 20 messages, a rule for 23 to 30
      // gives i = 3, and one for 15 to 30 is already in force and gives i = 1.
      before(std::max(rule.Low(), messages_ + 1) - messages_);
    }
    // Blocks not offered yet are those numbered expected_block_ and below.
    const std::uint32_t hit = std::min(rule.High(), expected_block_);
    // Blocks come in falling order, so the highest number of the range still ahead is met first.
    // With block 10 expected, a rule for 3 to 6 gives hit = 6 and i = 5, leaving 10 to 7; a range
    // wholly above 10 is past.
    if (rule.target == SimFaultTarget::kBlock && hit >= rule.Low() && hit != 0) {
      before(expected_block_ - hit + 1);
    }
  }
  for (const std::uint32_t after : {options_.silent_after_block, options_.vanish_after_block}) {
    // The block that reaches the count is left out of the run, since it changes the mode: a limit
    // of 12 after 9 blocks gives i = 3.
    if (after > blocks_received_) before(after - blocks_received_);
  }
  // Something is planned for the very next block, so there is no run.
  if (limit <= 1) return;
  // The run has limit - 1 blocks: expecting 10 with a limit of 4 gives 8, so 10 to 8 are armed.
  // With nothing planned the limit is 11 and the run reaches down to block 1.
  const auto lowest = static_cast<std::uint32_t>(expected_block_ - (limit - 1) + 1);
  ahead_.Arm(expected_block_, lowest);
}

void SimDevice::SwitchToLoader() {
  std::lock_guard<std::mutex> lock(mutex_);
  // An unplug during the delay has already changed the mode, and this timer must not bring the
  // device back.
  if (mode_ != SimDeviceMode::kSwitching) return;
  mode_ = SimDeviceMode::kLoader;
  if (options_.reenumerate) MoveTo(options_.loader_input_name, options_.loader_output_name);
}

void SimDevice::RestartIntoApplication(std::uint32_t plug) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The mode alone is not enough: a device unplugged and plugged in again with start_in_loader is
  // back in the loader, but its plug count has moved on, so the old timer does nothing.
  if (mode_ != SimDeviceMode::kLoader || plug != report_.plugs) return;
  mode_ = SimDeviceMode::kApplication;
  if (options_.reenumerate) MoveTo(options_.input_name, options_.output_name);
}

// Stands for a re-enumeration. The old port numbers are read first, while the attachment still
// leads to them. The new attachment makes OnSysEx ignore whatever still arrives through the old
// one, and the latency has to be set again because it belongs to an attachment.
void SimDevice::MoveTo(const std::string& in, const std::string& out) {
  const std::uint32_t old_in = services_.AttachedInput(attachment_);
  const std::uint32_t old_out = services_.AttachedOutput(attachment_);
  switch (options_.old_ports) {
    case SimOldPorts::kVanish:
      services_.VanishInput(old_in);
      services_.VanishOutput(old_out);
      break;
    case SimOldPorts::kUnlist:
      services_.VanishInput(old_in, SimPortRemoval::kUnlisted);
      services_.VanishOutput(old_out, SimPortRemoval::kUnlisted);
      break;
    // The old ports stay in place, but the Detach below leaves no device behind them.
    case SimOldPorts::kStayQuiet:
      break;
  }
  const std::uint32_t new_in = services_.AddInput(in);
  const std::uint32_t new_out = services_.AddOutput(out);
  services_.Detach(attachment_);
  attachment_ = services_.Attach(*this, new_out, new_in);
  if (options_.link) services_.SetLatency(attachment_, *options_.link);
}

// Counts a probe only if the sender could hear the answer: not when a rule drops it or when the
// sender has no listening input.
void SimDevice::ProbeAnswered() {
  if (PlanAnswer(0, false).dropped || !sender_listens_) return;
  answered_on_.insert(attachment_);
  ++report_.probes_answered;
}

void SimDevice::Plug() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (mode_ != SimDeviceMode::kGone) return;
  const std::uint32_t in = services_.AddInput(options_.input_name);
  const std::uint32_t out = services_.AddOutput(options_.output_name);
  services_.Detach(attachment_);
  attachment_ = services_.Attach(*this, out, in);
  if (options_.link) services_.SetLatency(attachment_, *options_.link);
  mode_ = options_.start_in_loader ? SimDeviceMode::kLoader : SimDeviceMode::kApplication;
  transferring_ = false;
  // Also marks restarts planned before this plug as outdated.
  ++report_.plugs;
}

void SimDevice::Unplug() {
  std::lock_guard<std::mutex> lock(mutex_);
  // A device vanishing after a block is kGone while its ports remain until VanishNow, so the mode
  // alone does not show that there is nothing left to unplug.
  if (mode_ == SimDeviceMode::kGone && services_.AttachedInput(attachment_) == kSimNoDevice) return;
  mode_ = SimDeviceMode::kGone;
  transferring_ = false;
  // Without this, blocks of the armed run could still be acknowledged for a device that is gone.
  ahead_.Disarm();
  if (const std::uint32_t in = services_.AttachedInput(attachment_); in != kSimNoDevice) {
    services_.VanishInput(in, SimPortRemoval::kUnlisted);
  }
  if (const std::uint32_t out = services_.AttachedOutput(attachment_); out != kSimNoDevice) {
    services_.VanishOutput(out, SimPortRemoval::kUnlisted);
  }
  ++report_.unplugs;
}

// AfterBlock has already set the mode to kGone; only the ports are left to remove.
void SimDevice::VanishNow() {
  std::lock_guard<std::mutex> lock(mutex_);
  services_.VanishInput(services_.AttachedInput(attachment_));
  services_.VanishOutput(services_.AttachedOutput(attachment_));
}

}  // namespace torvane
