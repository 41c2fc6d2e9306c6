/*
 * Attaches itself to a port pair when built and has the services forget it when destroyed. In
 * between, each message is recorded with its time and then handed to the script, whose replies go
 * back to the sender.
 */
#include "sim/scripted_peer.h"

#include <utility>

namespace torvane {

ScriptedPeer::ScriptedPeer(SimMidiServices& services, std::uint32_t output, std::uint32_t input,
                           Script script)
    : services_(services), script_(std::move(script)) {
  attachment_ = services_.Attach(*this, output, input);
}

ScriptedPeer::~ScriptedPeer() { services_.Forget(*this); }

void ScriptedPeer::OnSysEx(SimAttachmentId from, std::span<const std::uint8_t> message) {
  {
    // Released before the script runs, so a script may call Received() without locking up.
    std::lock_guard<std::mutex> lock(mutex_);
    received_.push_back(Heard{{message.begin(), message.end()}, services_.Now()});
  }
  if (!script_) return;
  for (SimReply& reply : script_(message)) {
    if (reply.sysex.empty()) {
      services_.PeerSendShort(from, reply.short_message, reply.delay);
    } else {
      services_.PeerSendSysEx(from, std::move(reply.sysex), reply.delay);
    }
  }
}

std::vector<ScriptedPeer::Heard> ScriptedPeer::Received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

}  // namespace torvane
