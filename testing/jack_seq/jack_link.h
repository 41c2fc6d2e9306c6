// One sequencer handle's JACK client: its MIDI ports, and the two lock-free
// ring buffers between the callers' threads and JACK's process thread, framed
// as the tests' JACK peer frames its own (testing/jack_peer/ring_frames.h).
//
// The process callback only copies: incoming JACK events into the input
// ring (then counts them into the handle's eventfd, which is what poll()
// watches), and outgoing messages from the output ring into the output
// ports' buffers. It takes no lock, allocates nothing and never waits.
#pragma once

#include <jack/jack.h>
#include <jack/ringbuffer.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace jackseq {

class JackLink {
 public:
  static constexpr int kSlots = 256;  // JACK ports of one handle, lanes included

  // What the process callback puts before each incoming event's bytes.
  struct InHeader {
    std::uint32_t size;
    std::uint32_t slot;
    std::uint64_t usec;  // JACK's clock when the event's frame was due
  };

  // Opens and activates a client named `name` (JACK may append "-NN").
  // `event_fd` is an eventfd in semaphore mode: the callback adds one per
  // event it puts into the input ring. Null with -errno in `error`.
  static std::unique_ptr<JackLink> Open(const std::string& name, int event_fd, int& error);
  ~JackLink();
  JackLink(const JackLink&) = delete;
  JackLink& operator=(const JackLink&) = delete;

  jack_client_t* client() const { return client_; }
  std::string name() const;
  bool alive() const { return !shut_down_.load(); }

  // A MIDI port named `short_name`; its slot, or -errno.
  int AddPort(const std::string& short_name, bool output);
  // Unregisters only once no process cycle can still be using the port.
  void RemovePort(int slot);
  std::string PortName(int slot) const;  // "client:port"
  jack_port_t* Port(int slot) const { return ports_[slot].load(); }
  int Rename(int slot, const std::string& short_name);

  // One whole message for the output port in `slot`, out in the next cycle.
  // -EAGAIN while the ring is full. One writing thread at a time.
  int Send(int slot, const std::uint8_t* data, std::size_t size);

  // Takes the next incoming event; only after its count was taken from the
  // eventfd, which guarantees that it is whole in the ring. One reading
  // thread at a time.
  bool Take(InHeader& header, std::vector<std::uint8_t>& bytes);

  // Waits, up to `limit`, until `cycles` process cycles have ended: JACK
  // applies a new connection only once it has rebuilt its graph.
  bool WaitCycles(int cycles, std::chrono::milliseconds limit) const;

  // Events the callback had to drop because the input ring was full.
  std::uint64_t TakeDropped() { return dropped_.exchange(0); }

 private:
  JackLink() = default;
  static int Process(jack_nframes_t frames, void* self);
  static void ShutDown(void* self);
  void ProcessInputs(jack_nframes_t frames);
  void ProcessOutputs(jack_nframes_t frames);

  jack_client_t* client_ = nullptr;
  bool activated_ = false;
  int event_fd_ = -1;
  jack_ringbuffer_t* in_ring_ = nullptr;
  jack_ringbuffer_t* out_ring_ = nullptr;
  std::array<std::atomic<jack_port_t*>, kSlots> ports_{};
  std::array<std::atomic<bool>, kSlots> is_output_{};
  std::atomic<int> slot_end_{0};  // one past the highest slot in use
  std::atomic<std::uint64_t> cycles_entered_{0};
  std::atomic<std::uint64_t> cycles_left_{0};
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<bool> shut_down_{false};
  std::mutex slots_mutex_;  // callers' side of the slots
  int next_slot_ = 0;
  std::array<bool, kSlots> reserved_{};  // a port that could not be unregistered
};

}  // namespace jackseq
