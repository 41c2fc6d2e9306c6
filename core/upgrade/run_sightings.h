// What a run saw on its way, as values: the ports that would not open and
// why, how many ports the MIDI system listed, whether a device was asked to
// switch to its loader, what was wrong with the image, how far the blocks
// came. Whoever tells the user what went wrong and what to do next reads
// these (core/upgrade/guidance.h) instead of the status lines' words.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/link/midi_services.h"

namespace torvane {

enum class PortSide { kInput, kOutput };

// A port that would not open, named as the MIDI system listed it then.
struct PortOpenFailure {
  PortSide side = PortSide::kInput;
  std::uint32_t port = 0;
  std::string name;  // UTF-8; empty when the system gave none
  MidiResult reason = MMSYSERR_ERROR;

  bool operator==(const PortOpenFailure&) const = default;
};

// Why the image could not be sent, when that was the reason.
enum class ImageProblem {
  kNone,
  kNoProgramFile,   // the running program's own file could not be found
  kCannotRead,      // the file could not be read
  kNoImage,         // no packed image in the file
  kLengthMismatch,  // the header's length and the file disagree
  kTooLarge,        // more blocks than the block numbers can count
  kNoMemory,
  kEmpty,  // an image of 0 bytes: nothing to send
};

struct RunSightings {
  // Each port once, in the order they first failed.
  std::vector<PortOpenFailure> open_failures;
  // As the last discovery pass counted them (0 and 0 when none ran).
  std::uint32_t inputs = 0;
  std::uint32_t outputs = 0;
  bool too_many_ports = false;
  // How many of either the pass that refused them takes.
  std::uint32_t port_limit = 0;
  // A device answered as an application and was asked to restart into its
  // loader.
  bool switch_started = false;
  ImageProblem image = ImageProblem::kNone;
  // Blocks the device accepted, of how many; 0 of 0 before a transfer began.
  std::uint32_t blocks_done = 0;
  std::uint32_t blocks_total = 0;
  // Answers that refused the start message or a block, each offer counted.
  std::uint32_t refusals = 0;

  // Records a port that would not open, once per port.
  void AddOpenFailure(PortOpenFailure failure) {
    for (const PortOpenFailure& known : open_failures) {
      if (known.side == failure.side && known.port == failure.port) return;
    }
    open_failures.push_back(std::move(failure));
  }
};

}  // namespace torvane
