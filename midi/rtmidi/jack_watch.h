// A plain libjack client beside RtMidi's, for what RtMidi does not offer:
// finding out, without starting one, whether a JACK server is running, and
// waiting until a connection RtMidi made really carries messages. JACK
// applies a new connection only once the process graph has been rebuilt, a
// cycle or two later; a message sent at once after connecting can be lost.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace torvane {

class JackWatch {
 public:
  // Null, with one line in `error`, when no JACK server is running. Never
  // starts a server and never prints.
  static std::unique_ptr<JackWatch> Open(std::string_view client_name, std::string& error);
  ~JackWatch();
  JackWatch(const JackWatch&) = delete;
  JackWatch& operator=(const JackWatch&) = delete;

  // Waits, up to `limit`, until `port` (a full "client:port" name) is
  // connected to a port whose own name (after the colon) is `peer_port`,
  // then lets the graph settle for two process periods. False when the
  // connection never appeared (the port went, or connecting failed).
  bool WaitConnected(const std::string& port, std::string_view peer_port, std::chrono::milliseconds limit);

  std::chrono::microseconds Period() const;

 private:
  explicit JackWatch(void* client) : client_(client) {}
  bool IsConnected(const std::string& port, std::string_view peer_port) const;
  void* client_;  // jack_client_t
};

}  // namespace torvane
