// The block-by-block transfer of a packed firmware payload to a device that
// discovery has taken.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "protocol/clock.h"
#include "protocol/midi_link.h"
#include "protocol/upgrade_reporter.h"

namespace torvane {

inline constexpr std::uint32_t BLOCK_TRIES = 4;

// How long the tool waits for answers, and how it treats an output that
// refuses a block's header. A loader may erase its flash when the start
// message arrives, hence the generous start limit.
struct TransferLimits {
  Clock::Duration startReplyLimit = std::chrono::seconds(30);
  Clock::Duration blockReplyLimit = std::chrono::seconds(3);
  Clock::Duration startPollPeriod = std::chrono::milliseconds(10);
  Clock::Duration blockPollPeriod = std::chrono::milliseconds(1);
  int headerRefusalsAllowed = 50;  // per block, before the run gives up
  Clock::Duration headerRefusalPause = std::chrono::milliseconds(10);
  // Answers carry no block number, so a reply note that comes twice (or a
  // straggler) would be taken as the answer to the next block, even one the
  // device refused or never got. A note that comes within this long of the
  // previous answer, and in under a quarter of the link's round trip (the
  // quickest block's of this transfer, less blockPollPeriod), is let go by as
  // a repeat. Until two blocks have been answered the tool instead waits this
  // long before arming, and where that round trip is under 0.5 ms it waits
  // four block round trips (at most this long), so that a repeat arrives
  // first and arming discards it.
  // Two back-to-back notes on a 31,250-baud cable are under a millisecond
  // apart; USB delivers them together.
  Clock::Duration answerSettle = std::chrono::milliseconds(2);
};

enum class TransferOutcome {
  NotStarted,     // no device recorded, a port did not open, or no image
  SendFailed,     // the output refused the start message
  StartRefused,   // the device answered the start message with a refusal
  NoAnswer,       // an answer did not come within its limit
  BlockRefused,   // a block was refused four times
  OutputRefused,  // the output kept refusing a block's header
  Complete,
};

// Loads and packs the image: returns the packed length (0 when there is
// nothing to send) and hands the packed bytes over in `packed`.
using ImageLoader = std::function<std::uint64_t(std::unique_ptr<std::uint8_t[]>& packed)>;

// Opens the recorded ports, loads the image, announces the block count and
// sends every block. Leaves the input open and the output closed.
TransferOutcome RunTransfer(MidiLink& link, UpgradeReporter& reporter, const ImageLoader& load,
                            const TransferLimits& limits);

// Sends the packed payload from `link.state().remaining` down to 0.
TransferOutcome SendBlocks(MidiLink& link, UpgradeReporter& reporter, const std::uint8_t* packed,
                           const TransferLimits& limits);

// Picks the smallest shift that brings `count` into 16 bits, stores it in
// progressShift and posts the range 0..count>>shift.
void PostProgressRange(MidiLinkState& state, UpgradeReporter& reporter, std::uint32_t count);

}  // namespace torvane
