// A plain libjack client beside RtMidi's, for what RtMidi does not offer:
// finding out, without starting one, whether a JACK server is running, and
// waiting until a connection RtMidi made really carries messages. JACK
// applies a new connection only once the process graph has been rebuilt, a
// cycle or two later; a message sent at once after connecting can be lost.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "midi/rtmidi/doorbell.h"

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

  // Every MIDI port that sends (`sources`) or receives, in the order RtMidi
  // lists them, so that an index here is an index there. Listing from this
  // client, which is never activated, keeps RtMidi's listing clients out of
  // the process graph: each active client is one more wake-up per cycle, and
  // on a busy machine those add up against discovery's 10 ms.
  std::vector<std::string> MidiPorts(bool sources) const;

 private:
  explicit JackWatch(void* client) : client_(client) {}
  bool IsConnected(const std::string& port, std::string_view peer_port) const;
  void* client_;  // jack_client_t
};

// An input on JACK of our own rather than RtMidi's: RtMidi's JACK input
// unregisters its port while its client is still active, and its process
// callback tests the port pointer and then uses it, so a close that lands
// between the two crashes the process (seen when closing every input at the
// end of a pass). Deactivating the client first stops the callback before
// anything goes away.
//
// The process callback runs on JACK's real-time thread: it only copies each
// event into a lock-free ring buffer and rings `bell`; the owner takes the
// messages out on a thread of its own with Read.
class JackInput {
 public:
  // Connected to `source` (a full "client:port" name) once it returns
  // non-null; `error` says why not otherwise. An empty `source` leaves the
  // port for others to connect to (a virtual port). `bell` must outlive the
  // input.
  static std::unique_ptr<JackInput> Open(const std::string& client_name, const std::string& port_name,
                                         const std::string& source, Doorbell& bell, std::string& error);
  ~JackInput();
  JackInput(const JackInput&) = delete;
  JackInput& operator=(const JackInput&) = delete;

  // Takes the oldest whole message into `message`; false when none is
  // waiting. One reading thread at a time.
  bool Read(std::vector<std::uint8_t>& message);
  // Messages the ring buffer had no room for (the reader fell behind).
  std::uint32_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  JackInput() = default;
  static int Process(unsigned frames, void* self);
  void* client_ = nullptr;  // jack_client_t
  void* port_ = nullptr;    // jack_port_t
  void* ring_ = nullptr;    // jack_ringbuffer_t
  Doorbell* bell_ = nullptr;
  std::atomic<std::uint32_t> dropped_{0};
};

// An output on JACK of our own, for the same reason: RtMidi's JACK output
// frees its ring buffer before closing its client, while the process
// callback may still be reading it.
class JackOutput {
 public:
  // Connected to `destination` once it returns non-null; an empty
  // `destination` leaves the port for others to connect to.
  static std::unique_ptr<JackOutput> Open(const std::string& client_name, const std::string& port_name,
                                          const std::string& destination, std::string& error);
  // Waits (briefly) for what was sent to leave, then closes.
  ~JackOutput();
  JackOutput(const JackOutput&) = delete;
  JackOutput& operator=(const JackOutput&) = delete;

  // One whole message, out in the next process cycle. False when the ring
  // buffer is full. One sending thread at a time.
  bool Send(const unsigned char* data, std::size_t size);

 private:
  JackOutput() = default;
  static int Process(unsigned frames, void* self);
  void* client_ = nullptr;  // jack_client_t
  void* port_ = nullptr;    // jack_port_t
  void* ring_ = nullptr;    // jack_ringbuffer_t
};

}  // namespace torvane
