#include "protocol/transfer.h"

#include <algorithm>
#include <array>

#include "protocol/message_formats.h"
#include "protocol/status_lines.h"

namespace torvane {

namespace {

// Waits for the armed answer; the poll period is the longest the worker goes
// without looking, and the callback wakes it as soon as the answer is stored.
bool AwaitReply(MidiLink& link, Clock::Duration period, Clock::Duration limit) {
  return link.clock().WaitWhileEquals(link.state().reply, REPLY_PENDING, period, limit);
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

  while (s.remaining != 0) {
    const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(s.remaining, BLOCK_SIZE));
    const auto length = static_cast<std::uint32_t>(
        BuildDataBlock(s.blockNumber, std::span<const std::uint8_t>(packed + offset, n), block.data()));
    std::uint32_t tries_left = BLOCK_TRIES - 1;

    for (;;) {
      // Every block follows an answer (the start message's, or the last
      // block's): let any second copy of that answer arrive first, so that
      // arming discards it instead of taking it for this block's answer.
      if (limits.answerSettle.count() > 0) link.clock().Sleep(limits.answerSettle);
      link.ArmReply();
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
      if (!AwaitReply(link, limits.blockPollPeriod, limits.blockReplyLimit)) {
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
