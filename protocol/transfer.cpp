#include "protocol/transfer.h"

#include <algorithm>
#include <array>
#include <atomic>

#include "protocol/message_formats.h"
#include "protocol/status_lines.h"

namespace torvane {

namespace {

// Waits for the armed answer; the poll period is the longest the worker goes
// without looking, and the callback wakes it as soon as the answer is stored.
bool AwaitReply(MidiLink& link, Clock::Duration period, Clock::Duration limit) {
  return link.clock().WaitWhileEquals(link.state().reply, REPLY_PENDING, period, limit);
}

// True when more answers came than the messages sent asked for. Answers carry
// no block number: a repeat of one answer is taken for the next message's,
// and every answer after it belongs to the message before the one it is
// taken for. Nothing tells which answer was the repeat, so the run cannot go
// on as if the device held what it acknowledged.
bool AnswerRepeated(const MidiLinkState& s) {
  return s.answersStored.load(std::memory_order_seq_cst) > s.answersAsked;
}

// Arms the reply and sends one message that asks for an answer; counts it
// when the output took it. Returns SendSysEx's result.
int SendAsking(MidiLink& link, const std::uint8_t* data, std::uint32_t length) {
  link.ArmReply();
  const int result = link.SendSysEx(data, length);
  if (result == 0) ++link.state().answersAsked;
  return result;
}

// Waits up to `wait` for an answer too many; true when it came.
bool AnswerTooMany(MidiLink& link, const TransferLimits& limits, Clock::Duration wait) {
  MidiLinkState& s = link.state();
  const Clock::Duration deadline = link.clock().Now() + wait;
  // Polled like an answer; the count is not a word the callback wakes on.
  while (!AnswerRepeated(s)) {
    const Clock::Duration now = link.clock().Now();
    if (now >= deadline) return false;
    link.clock().Sleep(std::min(limits.blockPollPeriod, deadline - now));
  }
  return true;
}

// What the block loop knows of the answers' timing. It never decides which
// answer is taken (every answer counts, in order); it only says when one
// looks like a repeat, so that the run looks for proof before it goes on.
struct AnswerTiming {
  Clock::Duration quickest = Clock::Duration::max();  // shortest send-to-answer of a block
  Clock::Duration slowest{0};                         // longest
  Clock::Duration previous{0};                        // when the previous answer was taken
  int measured = 0;

  // Takes the answer to a message sent at `sent`; true when it came far
  // sooner after the previous answer than any block has ever taken to be
  // answered. A genuine answer cannot come before its block went out, and
  // the block went out only after the previous answer; a repeat comes right
  // behind the answer it repeats.
  bool Took(Clock::Duration sent, Clock::Duration now) {
    const bool early = measured >= 2 && now - previous < quickest / 4;
    quickest = std::min(quickest, now - sent);
    slowest = std::max(slowest, now - sent);
    previous = now;
    ++measured;
    return early;
  }

  // How long an answer too many may take to follow the one it repeats.
  Clock::Duration RepeatWait(const TransferLimits& limits) const {
    return std::min(std::max(limits.repeatWaitRoundTrips * slowest, limits.repeatWaitFloor),
                    limits.blockReplyLimit);
  }
};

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

void PostProgressRange(MidiLinkState& state, UpgradeReporter& reporter, std::uint32_t count) {
  std::uint32_t shift = 0;
  while (count > 0xFFFF) {
    count >>= 1;
    ++shift;
  }
  state.progressShift = shift;
  reporter.PostProgressRange(0, count);
}

TransferOutcome RunTransfer(MidiLink& link, UpgradeReporter& reporter, const ImageLoader& load,
                            const TransferLimits& limits) {
  MidiLinkState& s = link.state();
  s.reply.store(0, std::memory_order_seq_cst);
  s.awaitingReply.store(0, std::memory_order_seq_cst);
  link.CloseMidiPorts();
  // No input is open now, so no callback can count meanwhile.
  s.answersStored.store(0, std::memory_order_seq_cst);
  s.answersAsked = 0;

  const std::uint32_t loaderIn = s.loaderIn.load(std::memory_order_seq_cst);
  if (loaderIn == 0 || s.loaderOut == 0) return TransferOutcome::NotStarted;

  if (link.OpenMidiInput(loaderIn - 1) != MMSYSERR_NOERROR || !link.InputListening(loaderIn - 1)) {
    // Without the input (or with one whose buffer could not be prepared, so
    // that it was never started) no answer can ever arrive: end here instead
    // of announcing a transfer, which may set the loader erasing, that
    // nobody will hear the device accept.
    reporter.PostStatus(status::OpenInError(loaderIn - 1));
    return TransferOutcome::NotStarted;
  }
  if (link.OpenMidiOutput(s.loaderOut - 1) != MMSYSERR_NOERROR) {
    reporter.PostStatus(status::OpenOutError(s.loaderOut - 1));
    return TransferOutcome::NotStarted;
  }

  const PackedFirmware packed = load();
  if (!packed.bytes || packed.length == 0) {
    s.remaining = 0;
    link.CloseMidiOutput();
    return TransferOutcome::NotStarted;
  }
  s.remaining = packed.length;

  PostProgressRange(s, reporter, static_cast<std::uint32_t>(s.remaining));
  reporter.PostProgressPos(0);
  s.blockNumber = BlockCount(s.remaining);
  const auto start = BuildStartMessage(s.blockNumber);

  if (SendAsking(link, start.data(), static_cast<std::uint32_t>(start.size())) != 0) {
    link.CloseMidiOutput();
    return TransferOutcome::SendFailed;
  }
  if (!AwaitReply(link, limits.startPollPeriod, limits.startReplyLimit)) {
    reporter.PostStatus(status::kNoAnswer);
    link.CloseMidiOutput();
    return TransferOutcome::NoAnswer;
  }
  if (s.reply.load(std::memory_order_seq_cst) != REPLY_ACK) {
    link.CloseMidiOutput();
    return TransferOutcome::StartRefused;
  }

  reporter.PostStatus(status::kSending);
  const TransferOutcome outcome = SendBlocks(link, reporter, packed.bytes.get(), limits);
  link.CloseMidiOutput();
  return outcome;
}

TransferOutcome SendBlocks(MidiLink& link, UpgradeReporter& reporter, const std::uint8_t* packed,
                           const TransferLimits& limits) {
  MidiLinkState& s = link.state();
  Clock& clock = link.clock();
  std::uint64_t offset = 0;
  int header_refusals = 0;
  AnswerTiming timing;
  timing.previous = clock.Now();
  bool last_early = false;  // the answer taken last looked like a repeat

  while (s.remaining != 0) {
    const OfferedBlock block = NextBlock(packed + offset, s.remaining, s.blockNumber);
    std::uint32_t tries_left = BLOCK_TRIES - 1;

    for (;;) {
      // A repeat that came before this block was armed was discarded by the
      // arming, but it still proves the device answers twice: nothing more
      // is sent to it.
      if (AnswerRepeated(s)) {
        reporter.PostStatus(status::kError);
        return TransferOutcome::AnswerRepeated;
      }
      const Clock::Duration sent_at = clock.Now();
      if (SendAsking(link, block.bytes.data(), block.length) != 0) {
        // The output would not take the header: offer the block again after
        // a pause, a bounded number of times, with its tries restored.
        if (++header_refusals > limits.headerRefusalsAllowed) {
          reporter.PostStatus(status::kError);
          return TransferOutcome::OutputRefused;
        }
        clock.Sleep(limits.headerRefusalPause);
        tries_left = BLOCK_TRIES - 1;
        continue;
      }
      if (!AwaitReply(link, limits.blockPollPeriod, limits.blockReplyLimit)) {
        reporter.PostStatus(status::kNoAnswer);
        return TransferOutcome::NoAnswer;
      }
      // An answer that looks like a repeat is still taken, but the next
      // message waits until the answer it would be one too many with has
      // had time to come: sent on a repeat, a block reaches a device that
      // expects another one.
      last_early = timing.Took(sent_at, clock.Now());
      if (AnswerRepeated(s) ||
          (last_early && AnswerTooMany(link, limits, timing.RepeatWait(limits)))) {
        reporter.PostStatus(status::kError);
        return TransferOutcome::AnswerRepeated;
      }
      if (s.reply.load(std::memory_order_seq_cst) == REPLY_ACK) break;
      if (tries_left == 0) {
        reporter.PostStatus(status::kError);
        return TransferOutcome::BlockRefused;
      }
      --tries_left;
    }

    header_refusals = 0;
    offset += block.carried;
    s.remaining -= block.carried;
    --s.blockNumber;
    reporter.PostProgressPos(static_cast<std::uint32_t>(offset) >> s.progressShift);
  }

  // A repeat shows itself one answer late: the answer taken for the last
  // block may have been a repeat of the one before, with the last block's
  // own still on its way. Wait a couple of round trips for it. When the last
  // answer itself looked like a repeat, wait a block's whole limit: without
  // an answer too many by then, the device has not answered the last block.
  const Clock::Duration wait = last_early ? limits.blockReplyLimit : timing.RepeatWait(limits);
  if (AnswerTooMany(link, limits, wait) || last_early) {
    reporter.PostStatus(status::kError);
    return TransferOutcome::AnswerRepeated;
  }
  reporter.PostStatus(status::kComplete);
  return TransferOutcome::Complete;
}

}  // namespace torvane
