// The other MIDI program on the JACK server, as the tests make it: one JACK
// client (plain libjack, none of the code under test) with MIDI ports that
// send and ports that receive.
//
// Whole messages, SysEx included, go out from any thread through a ring that
// the process callback drains into the output ports, at the start of the
// next cycle (or of the ones after, when a cycle's buffer is full). What the
// input ports receive, the process callback puts into a ring that the test
// reads, with the frame time of the cycle it arrived in. Both rings are
// framed by ring_frames.h. The process callback takes no lock, allocates
// nothing and never waits.
#pragma once

#include <jack/jack.h>
#include <jack/ringbuffer.h>

#include <atomic>
#include <chrono>
#include <initializer_list>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace torvane {

// A message an output sends in every cycle, `at` of the way into the period
// (0 at its first frame; below 1).
struct JackPeerCycleMessage {
  int output = 0;
  std::vector<std::uint8_t> bytes;
  double at = 0.0;
};

struct JackPeerOptions {
  std::string name;                  // the client's; JACK appends "-NN" when taken
  bool exact_name = false;           // fail instead when the name is taken
  std::vector<std::string> outputs;  // ports that send, numbered from 0
  std::vector<std::string> inputs;   // ports that receive, numbered from 0
  // The inputs on a client of their own, "<name>-in". JACK orders clients by
  // their connections: that client runs after a program that the outputs
  // feed, so what the program answers can arrive in the cycle that sent the
  // question.
  bool inputs_apart = false;
  std::vector<JackPeerCycleMessage> every_cycle;
  std::size_t ring_bytes = 1u << 16;  // each direction
};

class JackPeer {
 public:
  struct Message {
    int input = 0;
    std::vector<std::uint8_t> bytes;
    jack_nframes_t cycle = 0;  // the frame time of the cycle it arrived in
  };

  // Opens the client(s) on the server JACK_DEFAULT_SERVER names (never
  // starting one), registers the ports and activates; null with the reason
  // in `error`.
  static std::unique_ptr<JackPeer> Open(const JackPeerOptions& options, std::string& error);
  ~JackPeer();
  JackPeer(const JackPeer&) = delete;
  JackPeer& operator=(const JackPeer&) = delete;

  std::string ClientName() const;
  std::string OutputName(int output) const;  // "client:port"
  std::string InputName(int input) const;

  // Queues one whole message for `output`; false, with nothing queued, when
  // the ring has no room for it. Any thread.
  bool Send(int output, std::span<const std::uint8_t> bytes);
  bool Send(int output, std::initializer_list<std::uint8_t> bytes) {
    return Send(output, std::span<const std::uint8_t>(bytes.begin(), bytes.size()));
  }

  // The next message the inputs received, when one is there. Any thread.
  std::optional<Message> Receive();
  // Messages as they arrive, until `count` have come or `limit` has passed.
  std::vector<Message> ReceiveUpTo(std::size_t count, std::chrono::milliseconds limit);

  // Sleeps for `cycles` of the server's periods.
  void SleepCycles(int cycles) const;
  bool RealTime() const { return jack_is_realtime(client_) != 0; }
  // The cycles in which the outputs sent something from the ring, and the
  // frame time of the latest.
  int CyclesSending() const { return cycles_sending_.load(std::memory_order_relaxed); }
  jack_nframes_t LastSendingCycle() const { return last_sending_cycle_.load(); }
  // Messages lost: received with the ring full, or too long for a cycle.
  std::uint64_t Dropped() const { return dropped_.load(); }

  // The full names of the server's MIDI ports that send (`flags`
  // JackPortIsOutput) or receive (JackPortIsInput), as the server lists them.
  std::vector<std::string> ServerPorts(unsigned long flags) const;
  // The full names of the ports connected to `port`.
  std::vector<std::string> ConnectedTo(const std::string& port) const;

 private:
  JackPeer() = default;
  static int Process(jack_nframes_t frames, void* self);
  static int ProcessInputsApart(jack_nframes_t frames, void* self);
  void SendOutputs(jack_nframes_t frames);
  void ReceiveInputs(jack_nframes_t frames);

  jack_client_t* client_ = nullptr;
  jack_client_t* inputs_client_ = nullptr;  // client_, or the inputs' own
  bool activated_ = false;
  bool inputs_activated_ = false;
  std::vector<jack_port_t*> outputs_;
  std::vector<jack_port_t*> inputs_;
  std::vector<JackPeerCycleMessage> every_cycle_;  // in the order of `at`
  jack_ringbuffer_t* outgoing_ = nullptr;
  jack_ringbuffer_t* incoming_ = nullptr;
  std::mutex send_mutex_;     // one writer of outgoing_ at a time
  std::mutex receive_mutex_;  // one reader of incoming_ at a time
  std::atomic<int> cycles_sending_{0};
  std::atomic<jack_nframes_t> last_sending_cycle_{0};
  std::atomic<std::uint64_t> dropped_{0};
};

}  // namespace torvane
