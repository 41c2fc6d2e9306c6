// The block-by-block transfer of a packed firmware payload to a device that
// discovery has taken.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <span>

#include "core/link/clock.h"
#include "core/link/midi_link.h"
#include "core/upgrade/run_events.h"
#include "core/upgrade/upgrade_reporter.h"
#include "core/wire/message_formats.h"

namespace torvane {

inline constexpr std::uint32_t BLOCK_TRIES = 4;

// How long the tool waits for answers, and how it treats an output that
// refuses a block's header. A loader may erase flash as the image arrives:
// one 128 KB sector of a common Cortex-M4 part takes 1-2 s (up to 4 s), a
// whole 2 MB chip 16 s (up to 32 s) when it erases everything at the start,
// which a loader may do on the start message or on the first block. The
// limits leave such a loader room and still end a run whose device has gone;
// the terminal tool can change them.
struct TransferLimits {
  // For the start message's answer, and for every try of the first block.
  Clock::Duration start_reply_limit = std::chrono::seconds(120);
  Clock::Duration block_reply_limit = std::chrono::seconds(10);
  Clock::Duration start_poll_period = std::chrono::milliseconds(10);
  Clock::Duration block_poll_period = std::chrono::milliseconds(1);
  int header_refusals_allowed = 50;  // per block, before the run gives up
  Clock::Duration header_refusal_pause = std::chrono::milliseconds(10);
  // The closing quiet period: before the last block goes out, and again
  // after its answer, the tool waits this many of the slowest block round
  // trips, at least closing_quiet_floor and at most block_reply_limit, for an
  // answer beyond the number asked for (see SendBlocks for why).
  int closing_quiet_round_trips = 2;
  Clock::Duration closing_quiet_floor = std::chrono::milliseconds(250);
};

// The longest a healthy run can go without a status line or a progress step:
// a block offered BLOCK_TRIES times, each send held up to the send limit and
// each answer taking up to the longest limit, the header refusals' pauses,
// and the closing quiet periods. A front end that hears nothing for longer
// may take the run for stuck.
Clock::Duration LongestSilentStretch(const TransferLimits& limits);

// A packed firmware payload, ready to be cut into blocks: `length` bytes at
// `bytes`. Nothing to send when `bytes` is null or `length` is 0.
struct PackedFirmware {
  std::unique_ptr<std::uint8_t[]> bytes;
  std::uint64_t length = 0;
};

// Loads and packs the image, reporting as it goes.
using ImageLoader = std::function<PackedFirmware()>;

// Opens the device's `ports`, loads the image, announces the block count and
// sends every block. The loaded length is the transfer's `remaining`, stored
// here and nowhere else. Leaves the input open and the output closed.
TransferOutcome RunTransfer(MidiLink& link, UpgradeReporter& reporter, const MidiPortPair& ports,
                            const ImageLoader& load, const TransferLimits& limits);

// RunTransfer's two halves. The first closes every port, clears the reply
// state and opens the device's input and output; when a port does not open
// it returns the status line that says so (the input may stay open). The
// second runs the transfer on the ports the first opened.
std::optional<std::wstring> OpenTransferPorts(MidiLink& link, const MidiPortPair& ports);
TransferOutcome TransferOnOpenPorts(MidiLink& link, UpgradeReporter& reporter,
                                    const MidiPortPair& ports, const ImageLoader& load,
                                    const TransferLimits& limits);

// One DATA_BLOCK as the transfer offers it.
struct OfferedBlock {
  std::array<std::uint8_t, kMaxDataBlockLength> bytes{};
  std::uint32_t length = 0;   // of the message
  std::uint32_t carried = 0;  // packed payload bytes in it
};

// The block the transfer offers next, numbered `number`: the first of the
// `remaining` packed bytes at `packed`, BLOCK_SIZE of them or the rest.
OfferedBlock NextBlock(const std::uint8_t* packed, std::uint64_t remaining, std::uint32_t number);

// Every message the transfer of `packed` sends to a device that accepts each
// at once, in order: START_MESSAGE, then the blocks numbered from the block
// count down to 1. `emit` takes each; when it returns false this stops and
// returns false.
bool ForEachFirstOffer(std::span<const std::uint8_t> packed,
                       const std::function<bool(std::span<const std::uint8_t>)>& emit);

// Sends the packed payload from `link.state().remaining` down to 0 to the
// device on `ports` (open already), reporting every accepted block.
TransferOutcome SendBlocks(MidiLink& link, UpgradeReporter& reporter, const MidiPortPair& ports,
                           const std::uint8_t* packed, const TransferLimits& limits);

// The smallest shift that brings `count` into 16 bits: a progress bar's
// range is 0..count>>shift, its position the count so far shifted alike.
std::uint32_t ProgressShift(std::uint32_t count);

// The longest a run may go without an event before a front end takes it for
// stuck: well beyond LongestSilentStretch, and beyond the few seconds a
// discovery pass takes.
Clock::Duration RunSilenceLimit(const TransferLimits& limits);

}  // namespace torvane
