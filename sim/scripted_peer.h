// A peer for link-level tests: each message the tool sends is handed to a
// script, and whatever the script returns goes back on the input.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <vector>

#include "sim/sim_midi_services.h"
#include "sim/sim_peer.h"

namespace torvane {

// One answer: a short message, or a SysEx when `sysex` is not empty, sent
// `delay` after the message that asked for it.
struct SimReply {
  std::uint32_t short_message = 0;
  std::vector<std::uint8_t> sysex;
  Clock::Duration delay{0};

  static SimReply Short(std::uint32_t message, Clock::Duration delay = Clock::Duration{0}) {
    return {message, {}, delay};
  }
  static SimReply SysEx(std::span<const std::uint8_t> bytes,
                        Clock::Duration delay = Clock::Duration{0}) {
    return {0, {bytes.begin(), bytes.end()}, delay};
  }
};

class ScriptedPeer final : public SimPeer {
 public:
  // Runs on the dispatcher thread.
  using Script = std::function<std::vector<SimReply>(std::span<const std::uint8_t> message)>;

  ScriptedPeer(SimMidiServices& services, std::uint32_t output, std::uint32_t input, Script script);
  ~ScriptedPeer() override;
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  void OnSysEx(SimAttachmentId from, std::span<const std::uint8_t> message) override;

  struct Heard {
    std::vector<std::uint8_t> message;
    Clock::Duration at;
  };
  std::vector<Heard> Received() const;

 private:
  SimMidiServices& services_;
  Script script_;
  SimAttachmentId attachment_;
  mutable std::mutex mutex_;
  std::vector<Heard> received_;
};

}  // namespace torvane
