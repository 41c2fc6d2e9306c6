#include "core/upgrade/transfer.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <optional>
#include <string>

#include "core/upgrade/status_lines.h"
#include "core/wire/message_formats.h"

namespace torvane {

namespace {

// Waits for the armed answer; the poll period is the longest the worker goes
// without looking, and the callback wakes it as soon as the answer is stored.
bool AwaitReply(MidiLink& link, Clock::Duration period, Clock::Duration limit) {
  return link.clock().WaitWhileEquals(link.state().reply, kReplyPending, period, limit);
}

// Arms the reply and sends one message that asks for an answer, counting it
// as asked when it may have left.
SendOutcome SendAsking(MidiLink& link, const std::uint8_t* data, std::uint32_t length) {
  link.ArmReply();
  const SendOutcome outcome = link.TrySendSysEx(data, length);
  link.CountAsked(outcome);
  return outcome;
}

// Waits up to `wait` for an answer beyond the number asked for; true when
// one came. Every message has had its answer, so any answer now is one too
// many: the reply slot is armed again (what it held is overwritten), and the
// callback wakes the wait at once.
bool AnswerTooMany(MidiLink& link, const TransferLimits& limits, Clock::Duration wait) {
  const MidiLinkState& s = link.state();
  link.RearmReply();
  // Counted before the slot was armed, or while it was.
  if (s.answers.Repeated()) return true;
  link.clock().WaitWhileEquals(s.reply, kReplyPending, limits.block_poll_period, wait);
  return s.answers.Repeated();
}

// What the block loop knows of the answers' timing. It never decides the
// verdict and never fails a run; it only says when an answer in mid-transfer
// looks like a repeat, so that the next block waits for proof (an answer too
// many) before it goes out: sent on a repeat, a block would reach a device
// that expects another one.
struct AnswerTiming {
  Clock::Duration quickest = Clock::Duration::max();  // shortest send-to-answer of a block
  Clock::Duration slowest{0};   // longest, the first block's aside unless it is the last
  Clock::Duration previous{0};  // when the previous answer was taken
  int measured = 0;

  // Takes the answer to a message sent at `sent`; true when it came far
  // sooner after the previous answer than any block has ever taken to be
  // answered. A genuine answer cannot come before its block went out, and
  // the block went out only after the previous answer; a repeat comes right
  // behind the answer it repeats.
  bool Took(Clock::Duration sent, Clock::Duration now, bool counts_for_slowest) {
    const bool early = measured >= 2 && now - previous < quickest / 4;
    quickest = std::min(quickest, now - sent);
    if (counts_for_slowest) slowest = std::max(slowest, now - sent);
    previous = now;
    ++measured;
    return early;
  }

  // How long an answer too many may take to follow the one it repeats.
  Clock::Duration RepeatWait(const TransferLimits& limits) const {
    return std::min(std::max(limits.closing_quiet_round_trips * slowest, limits.block_poll_period),
                    limits.block_reply_limit);
  }
};

// The closing quiet period: twice the slowest block round trip of the run,
// within [closing_quiet_floor, block_reply_limit]. The first block's round trip
// counts only when it is also the last: a loader may erase its whole flash
// over the first block, which says nothing of how late any later answer or
// repeat comes.
Clock::Duration ClosingQuiet(const TransferLimits& limits, Clock::Duration slowest) {
  const Clock::Duration ceiling = std::max(limits.closing_quiet_floor, limits.block_reply_limit);
  return std::clamp(limits.closing_quiet_round_trips * slowest, limits.closing_quiet_floor,
                    ceiling);
}

}  // namespace

OfferedBlock NextBlock(const std::uint8_t* packed, std::uint64_t remaining, std::uint32_t number) {
  OfferedBlock block;
  block.carried = static_cast<std::uint32_t>(std::min<std::uint64_t>(remaining, BLOCK_SIZE));
  block.length = static_cast<std::uint32_t>(BuildDataBlock(
      number, std::span<const std::uint8_t>(packed, block.carried), block.bytes.data()));
  return block;
}

bool ForEachFirstOffer(std::span<const std::uint8_t> packed,
                       const std::function<bool(std::span<const std::uint8_t>)>& emit) {
  std::uint32_t number = BlockCount(packed.size());
  if (!emit(BuildStartMessage(number))) return false;
  std::uint64_t offset = 0;
  for (std::uint64_t remaining = packed.size(); remaining != 0; --number) {
    const OfferedBlock block = NextBlock(packed.data() + offset, remaining, number);
    if (!emit(std::span<const std::uint8_t>(block.bytes.data(), block.length))) return false;
    offset += block.carried;
    remaining -= block.carried;
  }
  return true;
}

std::uint32_t ProgressShift(std::uint32_t count) {
  std::uint32_t shift = 0;
  while (count > 0xFFFF) {
    count >>= 1;
    ++shift;
  }
  return shift;
}

std::optional<PortOpenFailure> OpenTransferPorts(MidiLink& link, const MidiPortPair& ports) {
  link.ClearReply();
  link.CloseMidiPorts();
  // No input is open now, so no callback can count meanwhile.
  link.ResetAnswerCounts();

  const MidiResult in_opened = link.OpenMidiInput(ports.in);
  if (in_opened != MMSYSERR_NOERROR || !link.InputListening(ports.in)) {
    // Without the input (or with one whose buffer could not be prepared, so
    // that it was never started) no answer can ever arrive: end here instead
    // of announcing a transfer, which may set the loader erasing, that
    // nobody will hear the device accept.
    return PortOpenFailure{PortSide::kInput, ports.in, link.services().midiInName(ports.in),
                           in_opened != MMSYSERR_NOERROR ? in_opened : MMSYSERR_ERROR};
  }
  const MidiResult out_opened = link.OpenMidiOutput(ports.out);
  if (out_opened != MMSYSERR_NOERROR) {
    return PortOpenFailure{PortSide::kOutput, ports.out, link.services().midiOutName(ports.out),
                           out_opened};
  }
  return std::nullopt;
}

TransferOutcome RunTransfer(MidiLink& link, UpgradeReporter& reporter, const MidiPortPair& ports,
                            const ImageLoader& load, const TransferLimits& limits) {
  if (std::optional<PortOpenFailure> failure = OpenTransferPorts(link, ports)) {
    reporter.PostOpenFailure(std::move(*failure));
    return TransferOutcome::kNotStarted;
  }
  return TransferOnOpenPorts(link, reporter, ports, load, limits);
}

TransferOutcome TransferOnOpenPorts(MidiLink& link, UpgradeReporter& reporter,
                                    const MidiPortPair& ports, const ImageLoader& load,
                                    const TransferLimits& limits) {
  const MidiLinkState& s = link.state();
  const PackedFirmware packed = load();
  if (!packed.bytes || packed.length == 0) {
    link.SetTransferCounts(0, s.blockNumber);
    link.CloseMidiOutput();
    return TransferOutcome::kNotStarted;
  }

  link.SetTransferCounts(packed.length, BlockCount(packed.length));
  const std::uint32_t count = static_cast<std::uint32_t>(s.remaining);
  link.SetProgressShift(ProgressShift(count));
  RunProgress begin;
  begin.ports = ports;
  begin.range = count >> s.progressShift;
  begin.blocks_total = s.blockNumber;
  begin.bytes_total = UnpackedLength(s.remaining);
  reporter.PostProgress(begin);
  const auto start = BuildStartMessage(s.blockNumber);

  if (SendAsking(link, start.data(), static_cast<std::uint32_t>(start.size())) ==
      SendOutcome::kNotSent) {
    link.CloseMidiOutput();
    return TransferOutcome::kSendFailed;
  }
  if (!AwaitReply(link, limits.start_poll_period, limits.start_reply_limit)) {
    reporter.PostStatus(status::kNoAnswer);
    link.CloseMidiOutput();
    return TransferOutcome::kNoAnswer;
  }
  if (s.reply.load(std::memory_order_seq_cst) != kReplyAck) {
    ++reporter.seen().refusals;
    link.CloseMidiOutput();
    return TransferOutcome::kStartRefused;
  }

  reporter.PostStatus(status::kSending);
  const TransferOutcome outcome = SendBlocks(link, reporter, ports, packed.bytes.get(), limits);
  link.CloseMidiOutput();
  return outcome;
}

// The verdict. Answers carry no block number: the first answer after a
// message is taken for its answer, so a repeated answer would be taken for
// the next message's and hide what the device did with that one. The rule:
//   - every answer is counted (the callback) against the messages that
//     asked for one (a send that may have left included), in AnswerCount;
//     more answers than questions, at any time, ends the run "ERROR!!!":
//     some answer was a repeat, and nothing tells which;
//   - a repeat makes the answers run one ahead of the messages, and the one
//     too many shows itself once the last message's own answer comes. Only
//     at the end can it be absorbed: a device that repeated an answer and
//     then gave none to the last block would look complete. So the last
//     block is sent only after a quiet period Q (ClosingQuiet) without an
//     answer too many, and
//   - "Complete!!!" only when every block had an ACK taken as its answer and
//     no answer beyond the count has come by the end of a second period Q
//     after the last one;
//   - timing alone never fails a run: an answer that comes suspiciously soon
//     after the one before makes the next block wait for proof (AnswerTiming),
//     and without proof the run goes on; only a counted surplus proves a
//     repeat.
// The guarantee: the verdict is right whenever every answer and every repeat
// arrives within Q. Without a repeat, each answer taken is its own message's,
// in order. With one, the count is one too many before the last block goes
// out, or by the end of the closing period. An answer or repeat that comes
// later than every wait cannot be told from a genuine answer by any rule.
TransferOutcome SendBlocks(MidiLink& link, UpgradeReporter& reporter, const MidiPortPair& ports,
                           const std::uint8_t* packed, const TransferLimits& limits) {
  const MidiLinkState& s = link.state();
  Clock& clock = link.clock();
  const std::uint32_t first_block = s.blockNumber;
  RunProgress progress;
  progress.ports = ports;
  progress.range = static_cast<std::uint32_t>(s.remaining) >> s.progressShift;
  progress.blocks_total = first_block;
  progress.bytes_total = UnpackedLength(s.remaining);
  std::uint64_t offset = 0;
  int header_refusals = 0;
  AnswerTiming timing;
  timing.previous = clock.Now();

  while (s.remaining != 0) {
    const OfferedBlock block = NextBlock(packed + offset, s.remaining, s.blockNumber);
    const bool first = s.blockNumber == first_block;
    const bool last = s.remaining == block.carried;
    // The loader may erase its flash as the first block arrives.
    const Clock::Duration reply_limit =
        first ? std::max(limits.start_reply_limit, limits.block_reply_limit)
              : limits.block_reply_limit;
    std::uint32_t tries_left = BLOCK_TRIES - 1;
    if (last && AnswerTooMany(link, limits, ClosingQuiet(limits, timing.slowest))) {
      reporter.PostStatus(status::kError);
      return TransferOutcome::kAnswerRepeated;
    }

    for (;;) {
      // A repeat that came before this block was armed was discarded by the
      // arming, but it still proves the device answers twice: nothing more
      // is sent to it.
      if (s.answers.Repeated()) {
        reporter.PostStatus(status::kError);
        return TransferOutcome::kAnswerRepeated;
      }
      const Clock::Duration sent_at = clock.Now();
      if (SendAsking(link, block.bytes.data(), block.length) == SendOutcome::kNotSent) {
        // The output would not take the header: offer the block again after
        // a pause, a bounded number of times, with its tries restored.
        if (++header_refusals > limits.header_refusals_allowed) {
          reporter.PostStatus(status::kError);
          return TransferOutcome::kOutputRefused;
        }
        clock.Sleep(limits.header_refusal_pause);
        tries_left = BLOCK_TRIES - 1;
        continue;
      }
      if (!AwaitReply(link, limits.block_poll_period, reply_limit)) {
        reporter.PostStatus(status::kNoAnswer);
        return TransferOutcome::kNoAnswer;
      }
      const std::int32_t answer = s.reply.load(std::memory_order_seq_cst);
      // The first block's round trip says nothing of the others' when the
      // loader erased its flash over it.
      const bool early = timing.Took(sent_at, clock.Now(), !first || last);
      if (s.answers.Repeated() ||
          (early && !last && AnswerTooMany(link, limits, timing.RepeatWait(limits)))) {
        reporter.PostStatus(status::kError);
        return TransferOutcome::kAnswerRepeated;
      }
      if (answer == kReplyAck) break;
      ++reporter.seen().refusals;
      if (tries_left == 0) {
        reporter.PostStatus(status::kError);
        return TransferOutcome::kBlockRefused;
      }
      --tries_left;
    }

    header_refusals = 0;
    offset += block.carried;
    link.CountBlockAccepted(block.carried);
    progress.position = static_cast<std::uint32_t>(offset) >> s.progressShift;
    ++progress.blocks_done;
    progress.bytes_done = UnpackedLength(offset);
    reporter.PostProgress(progress);
  }

  if (AnswerTooMany(link, limits, ClosingQuiet(limits, timing.slowest))) {
    reporter.PostStatus(status::kError);
    return TransferOutcome::kAnswerRepeated;
  }
  reporter.PostStatus(status::kComplete);
  return TransferOutcome::kComplete;
}

Clock::Duration RunSilenceLimit(const TransferLimits& limits) {
  return LongestSilentStretch(limits) + std::chrono::seconds(60);
}

Clock::Duration LongestSilentStretch(const TransferLimits& limits) {
  const Clock::Duration longest_answer =
      std::max(limits.start_reply_limit, limits.block_reply_limit);
  return static_cast<int>(BLOCK_TRIES) * (kSendLimit + longest_answer) +
         limits.header_refusals_allowed * limits.header_refusal_pause +
         2 * std::max(limits.closing_quiet_floor, limits.block_reply_limit);
}

}  // namespace torvane
