// What an upgrade run tells whoever shows it: status lines, how far the
// transfer has come, and how the run ended. Discovery, the image loader and
// the transfer report through UpgradeReporter (upgrade_reporter.h), which
// hands every event to one RunEvents; the front ends implement RunEvents and
// never see a window message: the dialog's worker turns the events into the
// dialog's messages, the terminal into its lines, JSON and progress bar.
//
// Events come on the thread that runs the upgrade, in the order they
// happen. A RunEvents never pauses and never waits: the run's own timing
// (the pause after every status line) is the reporter's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/link/midi_link.h"
#include "core/upgrade/run_sightings.h"

namespace torvane {

enum class TransferOutcome {
  kNotStarted,      // no device recorded, a port did not open, or no image
  kSendFailed,      // the output refused the start message
  kStartRefused,    // the device answered the start message with a refusal
  kNoAnswer,        // an answer did not come within its limit
  kBlockRefused,    // a block was refused four times
  kOutputRefused,   // the output kept refusing a block's header
  kAnswerRepeated,  // more answers came than messages asked for: one was a repeat
  kComplete,
};

// How a run ended, for front ends that turn it into an exit status. kNone
// and kRunning are what a worker says before its first run and during one.
enum class RunOutcome { kNone, kRunning, kComplete, kFailed };

// How far a transfer has come. The first event of a transfer (nothing
// accepted yet) comes once its ports are open and the image is loaded; one
// follows every accepted block. `range` and `position` are the packed byte
// counts scaled into 16 bits, as a progress bar takes them; the block and
// byte counts are exact (bytes are firmware payload bytes, before packing).
struct RunProgress {
  MidiPortPair ports;  // the device's, which the transfer has open
  std::uint32_t range = 0;
  std::uint32_t position = 0;
  std::uint32_t blocks_done = 0;
  std::uint32_t blocks_total = 0;
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;

  bool begins() const { return blocks_done == 0; }
};

// The end of a run, as a value.
struct RunResult {
  RunOutcome outcome = RunOutcome::kFailed;  // kComplete or kFailed
  TransferOutcome transfer = TransferOutcome::kNotStarted;
  // The ports of the device the run took; none when it found no device.
  std::optional<MidiPortPair> ports;
  // What the run saw on its way, for telling the user what to do next.
  RunSightings seen{};
  // The device taken had answered from its application first and was
  // switched to its loader; false for one found as a loader.
  bool switched = false;
};

class RunEvents {
 public:
  virtual ~RunEvents() = default;

  // One status line, word for word as the dialog lists it.
  virtual void OnStatus(const std::wstring& line) = 0;
  virtual void OnProgress(const RunProgress& progress) = 0;
  // The run is over; the last event of a run.
  virtual void OnEnd(const RunResult& result) = 0;
};

}  // namespace torvane
