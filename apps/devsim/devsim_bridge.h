// The device simulator's bridge: the simulated device, plugged into a
// SimMidiServices of its own in real time, on a pair of real ports.
//
// The bridge sits where the tool would be on the simulated cable and
// carries every message across to a pair of ports of ours named like the
// simulated ones: what arrives on the real input is sent on the simulated
// output the device listens to, and what the device answers on its
// simulated input goes out of the real output. When the model re-enumerates
// into its loader, the owner closes the bridge (the application's ports go)
// and opens it again under the loader's names, as a USB device does. All
// ports are opened through one MidiPorts, that is one client of the MIDI
// system, for the program's whole life. The bridge's thread runs real-time
// when the MIDI system does (MidiPorts::RaiseThreadPriority).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/ports/doorbell.h"
#include "platform/ports/midi_ports.h"
#include "sim/sim_device.h"
#include "sim/sim_midi_services.h"

namespace torvane {

// One line at a time from several threads.
class Printer {
 public:
  explicit Printer(bool quiet) : quiet_(quiet) {}
  void Line(const std::string& text);

 private:
  const bool quiet_;
  std::mutex mutex_;
};

// What a line of the message trace says: "<- block 12 (32 bytes)",
// "-> ack", "-> probe 1 reply".
std::string DescribeFromTool(std::span<const std::uint8_t> message);
std::string DescribeToTool(std::span<const std::uint8_t> message, const SimDeviceOptions& device);

// A block the device acknowledges ahead (SimDevice::AnswerAhead) is
// answered by the MIDI system's own thread in the cycle that brought it,
// where the system can (MidiPorts::AnswerInCycle); everything else crosses
// the simulated cable and back.
class Bridge final : public MidiResponder {
 public:
  // `model` (null: no device) is the device plugged into `sim`.
  Bridge(MidiPorts& ports, SimMidiServices& sim, SimDevice* model, const SimDeviceOptions& device,
         Printer& printer);
  ~Bridge() override;
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Opens the simulated ports numbered 0 (the model's) and real ports named
  // like them. False, with `error`, when the MIDI system refused.
  bool Open(std::string& error);
  void Close();
  bool IsOpen() const { return sim_in_ != nullptr; }

  // From the latest start message to the last block after it, as seen here:
  // the tool's pace, one round trip per block.
  struct Timing {
    std::uint32_t blocks = 0;
    std::chrono::steady_clock::duration span{};
  };
  Timing TransferTiming();
  // True when the model's ports now carry other names: it re-enumerated.
  bool PortsRenamed();

  // The MIDI system's thread: the model's acknowledgement, when it gave
  // one ahead for this message.
  std::size_t Respond(std::span<const std::uint8_t> message,
                      std::span<std::uint8_t> reply) override;

 private:
  bool NextFromTool(std::vector<std::uint8_t>& message);
  void ForwardLoop();
  void NoteTiming(std::span<const std::uint8_t> message);
  static void FromDevice(void* context, HMIDIIN, std::uint32_t wMsg, std::uintptr_t,
                         std::uintptr_t param1, std::uintptr_t);
  void ToTool(std::span<const std::uint8_t> message);

  MidiPorts& ports_;
  SimMidiServices& sim_;
  SimDevice* const model_;
  const SimDeviceOptions device_;
  Printer& printer_;

  std::string in_name_;
  std::string out_name_;
  HMIDIIN sim_in_ = nullptr;
  std::mutex sim_out_mutex_;
  HMIDIOUT sim_out_ = nullptr;
  // Several buffers, so that a long SysEx of the model's noise never finds
  // the queue empty; SysEx is put back together before it goes out.
  std::array<MidiHeader, 4> headers_{};
  std::array<std::array<std::uint8_t, 1024>, 4> buffers_{};
  std::vector<std::uint8_t> sysex_;  // the services' thread only

  std::mutex real_out_mutex_;
  std::unique_ptr<MidiPortOut> real_out_;
  std::mutex real_in_mutex_;
  std::unique_ptr<MidiPortIn> real_in_;

  // When each probe last came in, in steady_clock ticks.
  std::array<std::atomic<std::chrono::steady_clock::rep>, 2> probe_at_{};
  std::mutex timing_mutex_;
  std::chrono::steady_clock::time_point start_at_{};
  std::chrono::steady_clock::time_point last_block_at_{};
  std::uint32_t blocks_since_start_ = 0;

  // The numbers of the blocks Respond acknowledged, for the trace: written
  // by the MIDI system's thread, read by the forwarder (one each, no lock).
  std::array<std::uint32_t, 64> answered_{};
  std::atomic<std::uint32_t> answered_written_{0};
  std::atomic<std::uint32_t> answered_read_{0};

  Doorbell bell_;  // rung by the real input
  std::atomic<bool> stopping_{false};
  std::thread forwarder_;  // last: starts once everything above exists
};

}  // namespace torvane
