/*
 * Opens one or two JACK clients and moves MIDI messages between ordinary threads and their process
 * callbacks. Open builds everything the callbacks touch, then activates, since cycles can start at
 * once from there. Send fills outgoing_, which SendOutputs empties into the port buffers;
 * ReceiveInputs fills incoming_, which Receive empties. The mutexes only keep ordinary threads
 * apart at their end of a ring, and the callbacks take neither of them.
 */
#include "testing/jack_peer/jack_peer.h"

#include <jack/midiport.h>

#include <algorithm>
#include <thread>

#include "testing/jack_peer/ring_frames.h"

namespace torvane {

namespace {

// What goes before each message's bytes in either ring: `port` is the
// output it is for, or the input it came from; `cycle` the frame time of the
// cycle it arrived in (incoming only).
struct Frame {
  // The templates in ring_frames.h read this field by name to find where a frame ends.
  std::uint32_t size;
  std::uint32_t port;
  jack_nframes_t cycle;
};

// The reason in `error` carries JACK's status bits as one decimal number, so several causes may be
// added together in it.
jack_client_t* OpenClient(const std::string& name, bool exact, std::string& error) {
  jack_status_t status{};
  const auto options =
      static_cast<jack_options_t>(JackNoStartServer | (exact ? JackUseExactName : 0));
  jack_client_t* client = jack_client_open(name.c_str(), options, &status);
  if (client == nullptr) {
    error = "cannot open JACK client " + name + " (status " +
            std::to_string(static_cast<int>(status)) + ")";
  }
  return client;
}

// Takes over the null-terminated array libjack returned and frees it with jack_free. libjack gives
// null rather than an empty array when nothing matches, so that becomes an empty vector.
std::vector<std::string> Names(const char** list) {
  std::vector<std::string> names;
  if (list == nullptr) return names;
  for (const char** p = list; *p != nullptr; ++p) names.emplace_back(*p);
  jack_free(list);
  return names;
}

}  // namespace

std::unique_ptr<JackPeer> JackPeer::Open(const JackPeerOptions& options, std::string& error) {
  // Owned from the start, so each early return below runs the destructor, which releases whatever
  // had been opened by then.
  std::unique_ptr<JackPeer> peer(new JackPeer());
  peer->client_ = OpenClient(options.name, options.exact_name, error);
  if (peer->client_ == nullptr) return nullptr;
  peer->inputs_client_ = peer->client_;
  if (options.inputs_apart) {
    peer->inputs_client_ = OpenClient(options.name + "-in", options.exact_name, error);
    if (peer->inputs_client_ == nullptr) return nullptr;
  }
  const auto fail = [&](const std::string& why) {
    error = why + " JACK client " + options.name;
    return nullptr;
  };
  for (const std::string& name : options.outputs) {
    jack_port_t* port = jack_port_register(peer->client_, name.c_str(), JACK_DEFAULT_MIDI_TYPE,
                                           JackPortIsOutput, 0);
    if (port == nullptr) return fail("cannot make the ports of");
    peer->outputs_.push_back(port);
  }
  for (const std::string& name : options.inputs) {
    jack_port_t* port = jack_port_register(peer->inputs_client_, name.c_str(),
                                           JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    if (port == nullptr) return fail("cannot make the ports of");
    peer->inputs_.push_back(port);
  }
  // SendOutputs indexes outputs_ with these numbers unchecked, so a bad one has to be refused
  // here. `at` must stay below 1: with 256 frames, 1.0 would give frame 256, one past the last.
  for (const JackPeerCycleMessage& message : options.every_cycle) {
    if (message.output < 0 || static_cast<std::size_t>(message.output) >= peer->outputs_.size() ||
        message.at < 0.0 || message.at >= 1.0 || message.bytes.empty())
      return fail("no output, no bytes or no place in the period for a message every cycle of");
  }
  peer->every_cycle_ = options.every_cycle;
  // JACK wants the events of a MIDI buffer written in time order. The stable sort also keeps
  // messages with the same `at` in the order they were given.
  std::stable_sort(peer->every_cycle_.begin(), peer->every_cycle_.end(),
                   [](const auto& a, const auto& b) { return a.at < b.at; });
  peer->outgoing_ = jack_ringbuffer_create(options.ring_bytes);
  peer->incoming_ = jack_ringbuffer_create(options.ring_bytes);
  if (peer->outgoing_ == nullptr || peer->incoming_ == nullptr) return fail("no ring buffers for");
  jack_set_process_callback(peer->client_, &JackPeer::Process, peer.get());
  if (peer->inputs_client_ != peer->client_)
    jack_set_process_callback(peer->inputs_client_, &JackPeer::ProcessInputsApart, peer.get());
  if (jack_activate(peer->client_) != 0) return fail("cannot activate");
  // Set only after jack_activate has succeeded, so the destructor deactivates just what was
  // running.
  peer->activated_ = true;
  if (peer->inputs_client_ != peer->client_) {
    if (jack_activate(peer->inputs_client_) != 0) return fail("cannot activate");
    peer->inputs_activated_ = true;
  }
  return peer;
}

JackPeer::~JackPeer() {
  // Deactivated first: no process cycle runs once that returns, so the
  // rings can go.
  if (inputs_client_ != nullptr && inputs_client_ != client_) {
    if (inputs_activated_) jack_deactivate(inputs_client_);
    jack_client_close(inputs_client_);
  }
  if (client_ != nullptr) {
    if (activated_) jack_deactivate(client_);
    jack_client_close(client_);
  }
  // Null when Open gave up before making the rings.
  if (outgoing_ != nullptr) jack_ringbuffer_free(outgoing_);
  if (incoming_ != nullptr) jack_ringbuffer_free(incoming_);
}

std::string JackPeer::ClientName() const { return jack_get_client_name(client_); }
// `at` throws for a number out of range, negative ones included, as the cast makes them huge.
std::string JackPeer::OutputName(int output) const {
  return jack_port_name(outputs_.at(static_cast<std::size_t>(output)));
}
std::string JackPeer::InputName(int input) const {
  return jack_port_name(inputs_.at(static_cast<std::size_t>(input)));
}

// `output` is not checked here: -1 becomes 4294967295 in the frame, and SendOutputs later drops it
// and counts it in dropped_. An empty message counts as sent but queues nothing.
bool JackPeer::Send(int output, std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return true;
  const Frame frame{static_cast<std::uint32_t>(bytes.size()), static_cast<std::uint32_t>(output),
                    0};
  std::lock_guard<std::mutex> lock(send_mutex_);
  return ring_frames::WriteFrame(outgoing_, frame, bytes.data());
}

std::optional<JackPeer::Message> JackPeer::Receive() {
  std::lock_guard<std::mutex> lock(receive_mutex_);
  Frame frame{};
  if (!ring_frames::PeekFrame(incoming_, frame)) return std::nullopt;
  // Peeking leaves the frame in the ring, so the vector can be sized before the bytes are taken.
  // The lock spans both steps, or two readers could take the same frame.
  Message message{static_cast<int>(frame.port), std::vector<std::uint8_t>(frame.size), frame.cycle};
  ring_frames::ReadFrameBytes(incoming_, frame, message.bytes.data());
  return message;
}

// May return fewer than `count`. The deadline is checked before each look at the ring, so a limit
// of zero returns nothing even when messages are waiting.
std::vector<JackPeer::Message> JackPeer::ReceiveUpTo(std::size_t count,
                                                     std::chrono::milliseconds limit) {
  std::vector<Message> messages;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (messages.size() < count && std::chrono::steady_clock::now() < deadline) {
    if (auto message = Receive()) {
      messages.push_back(std::move(*message));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return messages;
}

// For example, 3 cycles of 256 frames at 48000 Hz are 768 / 48000 s, or 16 ms. This is wall time
// and is not tied to where a cycle begins.
void JackPeer::SleepCycles(int cycles) const {
  std::this_thread::sleep_for(std::chrono::duration<double>(
      cycles * static_cast<double>(jack_get_buffer_size(client_)) / jack_get_sample_rate(client_)));
}

std::vector<std::string> JackPeer::ServerPorts(unsigned long flags) const {
  return Names(jack_get_ports(client_, nullptr, JACK_DEFAULT_MIDI_TYPE, flags));
}

// An unknown port gives an empty list, just like a port with no connections.
std::vector<std::string> JackPeer::ConnectedTo(const std::string& port) const {
  jack_port_t* handle = jack_port_by_name(client_, port.c_str());
  if (handle == nullptr) return {};
  return Names(jack_port_get_all_connections(client_, handle));
}

int JackPeer::Process(jack_nframes_t frames, void* self) {
  auto* peer = static_cast<JackPeer*>(self);
  peer->SendOutputs(frames);
  if (peer->inputs_client_ == peer->client_) peer->ReceiveInputs(frames);
  return 0;
}

int JackPeer::ProcessInputsApart(jack_nframes_t frames, void* self) {
  static_cast<JackPeer*>(self)->ReceiveInputs(frames);
  return 0;
}

// Ring messages go first, all at frame 0, and the fixed ones follow at their offsets, which keeps
// each buffer in time order. Buffers are cleared even when nothing is queued, as they may still
// hold old events.
void JackPeer::SendOutputs(jack_nframes_t frames) {
  // jack_port_get_buffer gives the same buffer for the whole cycle.
  for (jack_port_t* port : outputs_) jack_midi_clear_buffer(jack_port_get_buffer(port, frames));
  bool sent_any = false;
  Frame frame{};
  while (ring_frames::PeekFrame(outgoing_, frame)) {
    if (frame.port >= outputs_.size()) {
      ring_frames::SkipFrame(outgoing_, frame);
      dropped_.fetch_add(1);
      continue;
    }
    void* buffer = jack_port_get_buffer(outputs_[frame.port], frames);
    jack_midi_data_t* place = jack_midi_event_reserve(buffer, 0, frame.size);
    if (place == nullptr) {
      // An empty buffer that still refuses the message will refuse it in later cycles too, and
      // keeping it would block the ring for good. This test relies on the every-cycle messages not
      // being written yet.
      if (jack_midi_get_event_count(buffer) == 0) {  // could never fit: dropped
        ring_frames::SkipFrame(outgoing_, frame);
        dropped_.fetch_add(1);
        continue;
      }
      // The frame was only peeked at, so it stays first in the ring. Messages behind it wait as
      // well, even those for other outputs, which keeps the sending order.
      break;  // this cycle's buffer is full; the rest goes out in the next
    }
    ring_frames::ReadFrameBytes(outgoing_, frame, place);
    sent_any = true;
  }
  if (sent_any) {
    // Counts the cycle once however many messages it carried; every-cycle messages do not count.
    cycles_sending_.fetch_add(1, std::memory_order_relaxed);
    last_sending_cycle_.store(jack_last_frame_time(client_));
  }
  for (const JackPeerCycleMessage& message : every_cycle_) {
    void* buffer = jack_port_get_buffer(outputs_[static_cast<std::size_t>(message.output)], frames);
    // Rounds down to a frame: 0.5 of 256 frames is 128, and 0.999 of 64 is 63.
    const auto at = static_cast<jack_nframes_t>(message.at * frames);
    jack_midi_event_write(buffer, at, message.bytes.data(), message.bytes.size());
  }
}

// Goes through the inputs one by one, so messages of one cycle are queued by input number, not by
// time across inputs. An event's offset within the cycle is not kept.
void JackPeer::ReceiveInputs(jack_nframes_t frames) {
  const jack_nframes_t cycle = jack_last_frame_time(inputs_client_);
  for (std::size_t input = 0; input < inputs_.size(); ++input) {
    void* buffer = jack_port_get_buffer(inputs_[input], frames);
    const std::uint32_t count = jack_midi_get_event_count(buffer);
    for (std::uint32_t i = 0; i < count; ++i) {
      jack_midi_event_t event;
      if (jack_midi_event_get(&event, buffer, i) != 0) continue;
      const Frame frame{static_cast<std::uint32_t>(event.size), static_cast<std::uint32_t>(input),
                        cycle};
      // A message that does not fit is lost whole, and the test sees it missing.
      if (!ring_frames::WriteFrame(incoming_, frame, event.buffer)) dropped_.fetch_add(1);
    }
  }
}

}  // namespace torvane
