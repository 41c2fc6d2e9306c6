// Something at the far end of a simulated cable pair: a device (or a test's
// stand-in for one) that hears what the tool sends on an output and answers
// on an input. It is attached with SimMidiServices::Attach and talks back
// through the services' Peer... calls.
#pragma once

#include <cstdint>
#include <span>

namespace torvane {

using SimAttachmentId = std::uint32_t;

class SimPeer {
 public:
  virtual ~SimPeer() = default;

  // One long message the tool sent on the attached output, handed over once
  // it has crossed the wire. Runs on the services' dispatcher thread; it
  // must not wait for the worker.
  virtual void OnSysEx(SimAttachmentId from, std::span<const std::uint8_t> message) = 0;
};

}  // namespace torvane
