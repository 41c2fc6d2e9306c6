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

// What the block loop knows about the answers so far, to tell a second copy
// of the previous answer from the answer to the block just sent.
struct AnswerTiming {
  Clock::Duration quickest = Clock::Duration::max();  // shortest round trip of a block so far
  Clock::Duration previous{0};                         // when the previous answer was taken
  int measured = 0;                                    // round trips taken into `quickest`
  // One late answer must not stand for the link's round trip: the filter
  // below trusts `quickest` once two blocks have been answered.
  bool Known() const { return measured >= 2; }
};

// The link's own round trip, as far as the worker can tell: the quickest
// block's, less the poll period (a worker that polls sees an answer up to a
// period after it came). Zero while nothing is known.
Clock::Duration LinkRoundTrip(const AnswerTiming& timing, const TransferLimits& limits) {
  if (!timing.Known() || timing.quickest <= limits.blockPollPeriod) return Clock::Duration{0};
  return timing.quickest - limits.blockPollPeriod;
}

// Round trips from this long up are told from a repeat of the previous
// answer by their timing. A quicker link's round trip varies too much with
// the machine's scheduling for that; there a short settle before arming, a
// few round trips long, lets a repeat (which such links deliver together
// with the answer it repeats) arrive first.
constexpr Clock::Duration kTimedRepeatFloor = std::chrono::microseconds(500);

bool TimedRepeats(const AnswerTiming& timing, const TransferLimits& limits) {
  return LinkRoundTrip(timing, limits) >= kTimedRepeatFloor;
}

// Waits for the answer to the block armed at `armed`. A note that comes
// within answerSettle of the previous answer, and in under a quarter of the
// link's round trip, cannot be this block's answer: it is a repeat of the
// previous one. It is let go by (the
// slot re-armed unless something newer is already in it) and the wait goes
// on, within the same limit.
bool AwaitBlockAnswer(MidiLink& link, const TransferLimits& limits, Clock::Duration armed,
                      AnswerTiming& timing) {
  Clock& clock = link.clock();
  std::atomic<std::int32_t>& reply = link.state().reply;
  const Clock::Duration deadline = clock.Now() + limits.blockReplyLimit;
  for (;;) {
    const Clock::Duration now = clock.Now();
    const Clock::Duration left = deadline > now ? deadline - now : Clock::Duration{0};
    if (!clock.WaitWhileEquals(reply, REPLY_PENDING, limits.blockPollPeriod, left)) return false;
    const Clock::Duration at = clock.Now();
    const bool repeat = TimedRepeats(timing, limits) && at - armed < LinkRoundTrip(timing, limits) / 4 &&
                        at - timing.previous < limits.answerSettle;
    if (!repeat) {
      timing.quickest = std::min(timing.quickest, at - armed);
      timing.previous = at;
      ++timing.measured;
      return true;
    }
    std::int32_t seen = reply.load(std::memory_order_seq_cst);
    reply.compare_exchange_strong(seen, REPLY_PENDING, std::memory_order_seq_cst);
  }
}

}  // namespace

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

  std::unique_ptr<std::uint8_t[]> packed;
  s.remaining = load(packed);
  if (!packed || s.remaining == 0) {
    s.remaining = 0;
    link.CloseMidiOutput();
    return TransferOutcome::NotStarted;
  }

  PostProgressRange(s, reporter, static_cast<std::uint32_t>(s.remaining));
  reporter.PostProgressPos(0);
  s.blockNumber = BlockCount(s.remaining);
  const auto start = BuildStartMessage(s.blockNumber);

  link.ArmReply();
  if (link.SendSysEx(start.data(), static_cast<std::uint32_t>(start.size())) != 0) {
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
  const TransferOutcome outcome = SendBlocks(link, reporter, packed.get(), limits);
  link.CloseMidiOutput();
  return outcome;
}

TransferOutcome SendBlocks(MidiLink& link, UpgradeReporter& reporter, const std::uint8_t* packed,
                           const TransferLimits& limits) {
  MidiLinkState& s = link.state();
  std::array<std::uint8_t, 64> block{};
  std::uint64_t offset = 0;
  int header_refusals = 0;
  AnswerTiming timing;

  while (s.remaining != 0) {
    const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(s.remaining, BLOCK_SIZE));
    const auto length = static_cast<std::uint32_t>(
        BuildDataBlock(s.blockNumber, std::span<const std::uint8_t>(packed + offset, n), block.data()));
    std::uint32_t tries_left = BLOCK_TRIES - 1;

    for (;;) {
      // Every block follows an answer (the start message's, or the last
      // block's), and a second copy of it must not be taken for this block's
      // answer. Once the blocks' round trip is known such a copy is
      // recognised by its timing (AwaitBlockAnswer); before that, and on
      // links too quick for it, the tool lets the copy arrive first, so that
      // arming discards it. A full settle before every block would cost as
      // much as a whole USB round trip per block.
      if (!timing.Known()) {
        if (limits.answerSettle.count() > 0) link.clock().Sleep(limits.answerSettle);
      } else if (!TimedRepeats(timing, limits)) {
        link.clock().Sleep(std::min(limits.answerSettle, 4 * timing.quickest));
      }
      link.ArmReply();
      const Clock::Duration armed = link.clock().Now();
      if (link.SendSysEx(block.data(), length) != 0) {
        // The output would not take the header: offer the block again after
        // a pause, a bounded number of times, with its tries restored.
        if (++header_refusals > limits.headerRefusalsAllowed) {
          reporter.PostStatus(status::kError);
          return TransferOutcome::OutputRefused;
        }
        link.clock().Sleep(limits.headerRefusalPause);
        tries_left = BLOCK_TRIES - 1;
        continue;
      }
      if (!AwaitBlockAnswer(link, limits, armed, timing)) {
        reporter.PostStatus(status::kNoAnswer);
        return TransferOutcome::NoAnswer;
      }
      if (s.reply.load(std::memory_order_seq_cst) == REPLY_ACK) break;
      if (tries_left == 0) {
        reporter.PostStatus(status::kError);
        return TransferOutcome::BlockRefused;
      }
      --tries_left;
    }

    header_refusals = 0;
    offset += n;
    s.remaining -= n;
    --s.blockNumber;
    reporter.PostProgressPos(static_cast<std::uint32_t>(offset) >> s.progressShift);
  }

  reporter.PostStatus(status::kComplete);
  return TransferOutcome::Complete;
}

}  // namespace torvane
