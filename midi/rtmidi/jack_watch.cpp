#include "midi/rtmidi/jack_watch.h"

#include <cstdint>
#include <cstdlib>
#include <thread>

#include <jack/jack.h>
#include <jack/midiport.h>
#include <jack/ringbuffer.h>

namespace torvane {
namespace {

void Quiet(const char*) {}

// Room for what the other side has not taken yet: the link has one message
// in flight at a time, unrelated traffic adds a little, 64 KiB is plenty.
constexpr std::size_t kRingBytes = 1 << 16;

// The common part of an input's and an output's opening: a ring buffer, a
// client of its own with one MIDI port, `process` running from now on, and
// the port connected to `peer` (a full "client:port" name) unless it is
// empty. What it made is left in `ring`, `client` and `port` for the owner's
// destructor to take down, whether it succeeded or not.
bool OpenPort(const std::string& client_name, const std::string& port_name, unsigned long direction,
              const std::string& peer, JackProcessCallback process, void* self, void*& ring, void*& client,
              void*& port, std::string& error) {
  ring = jack_ringbuffer_create(kRingBytes);
  if (ring == nullptr) {
    error = "out of memory";
    return false;
  }
  jack_status_t status{};
  auto* jack_client = jack_client_open(client_name.c_str(), JackNoStartServer, &status);
  if (jack_client == nullptr) {
    error = "cannot open a JACK client";
    return false;
  }
  client = jack_client;
  auto* jack_port = jack_port_register(jack_client, port_name.c_str(), JACK_DEFAULT_MIDI_TYPE, direction, 0);
  if (jack_port == nullptr) {
    error = "cannot make a JACK port";
    return false;
  }
  port = jack_port;
  jack_set_process_callback(jack_client, process, self);
  if (jack_activate(jack_client) != 0) {
    error = "cannot activate a JACK client";
    return false;
  }
  if (peer.empty()) return true;
  const bool receives = direction == JackPortIsInput;
  const char* ours = jack_port_name(jack_port);
  if (jack_connect(jack_client, receives ? peer.c_str() : ours, receives ? ours : peer.c_str()) != 0) {
    error = "cannot connect to " + peer;
    return false;
  }
  return true;
}

}  // namespace

std::unique_ptr<JackWatch> JackWatch::Open(std::string_view client_name, std::string& error) {
  // libjack reports a missing server on stderr by default; the caller says
  // it in its own words instead.
  jack_set_error_function(Quiet);
  jack_set_info_function(Quiet);
  jack_status_t status{};
  const std::string name(client_name);
  jack_client_t* client = jack_client_open(name.c_str(), JackNoStartServer, &status);
  if (client == nullptr) {
    const char* server = std::getenv("JACK_DEFAULT_SERVER");
    error = "no JACK server is running";
    if (server != nullptr && *server != '\0') error += std::string(" (server '") + server + "')";
    error += ": start one (jackd, or PipeWire's JACK) or choose another --midi";
    return nullptr;
  }
  return std::unique_ptr<JackWatch>(new JackWatch(client));
}

JackWatch::~JackWatch() { jack_client_close(static_cast<jack_client_t*>(client_)); }

std::chrono::microseconds JackWatch::Period() const {
  auto* client = static_cast<jack_client_t*>(client_);
  const jack_nframes_t rate = jack_get_sample_rate(client);
  const jack_nframes_t frames = jack_get_buffer_size(client);
  if (rate == 0) return std::chrono::milliseconds(10);
  return std::chrono::microseconds(static_cast<long long>(frames) * 1000000 / rate);
}

std::vector<std::string> JackWatch::MidiPorts(bool sources) const {
  std::vector<std::string> names;
  const char** ports = jack_get_ports(static_cast<jack_client_t*>(client_), nullptr, JACK_DEFAULT_MIDI_TYPE,
                                      sources ? JackPortIsOutput : JackPortIsInput);
  if (ports == nullptr) return names;
  for (const char** p = ports; *p != nullptr; ++p) names.emplace_back(*p);
  jack_free(ports);
  return names;
}

bool JackWatch::IsConnected(const std::string& port, std::string_view peer_port) const {
  auto* client = static_cast<jack_client_t*>(client_);
  jack_port_t* handle = jack_port_by_name(client, port.c_str());
  if (handle == nullptr) return false;
  const char** connections = jack_port_get_all_connections(client, handle);
  if (connections == nullptr) return false;
  bool found = false;
  for (const char** c = connections; *c != nullptr && !found; ++c) {
    const std::string_view full(*c);
    const auto colon = full.find(':');
    found = colon != std::string_view::npos && full.substr(colon + 1) == peer_port;
  }
  jack_free(connections);
  return found;
}

bool JackWatch::WaitConnected(const std::string& port, std::string_view peer_port,
                              std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!IsConnected(port, peer_port)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Connected in the server's books; the running graph follows within a
  // cycle or two.
  std::this_thread::sleep_for(2 * Period() + std::chrono::milliseconds(1));
  return true;
}

std::unique_ptr<JackInput> JackInput::Open(const std::string& client_name, const std::string& port_name,
                                           const std::string& source, Doorbell& bell, std::string& error) {
  std::unique_ptr<JackInput> input(new JackInput());
  input->bell_ = &bell;
  if (!OpenPort(client_name, port_name, JackPortIsInput, source, &JackInput::Process, input.get(), input->ring_,
                input->client_, input->port_, error)) {
    return nullptr;
  }
  return input;
}

JackInput::~JackInput() {
  if (client_ != nullptr) {
    auto* client = static_cast<jack_client_t*>(client_);
    // Stops the process callback; only then do the port, client and ring go.
    jack_deactivate(client);
    jack_client_close(client);
  }
  if (ring_ != nullptr) jack_ringbuffer_free(static_cast<jack_ringbuffer_t*>(ring_));
}

int JackInput::Process(unsigned frames, void* self_pointer) {
  // JACK's real-time thread: no lock, no allocation, no wait.
  auto* self = static_cast<JackInput*>(self_pointer);
  auto* ring = static_cast<jack_ringbuffer_t*>(self->ring_);
  void* buffer = jack_port_get_buffer(static_cast<jack_port_t*>(self->port_), frames);
  const std::uint32_t count = jack_midi_get_event_count(buffer);
  bool wrote = false;
  for (std::uint32_t i = 0; i < count; ++i) {
    jack_midi_event_t event;
    if (jack_midi_event_get(&event, buffer, i) != 0 || event.size == 0) continue;
    const auto length = static_cast<std::uint32_t>(event.size);
    if (jack_ringbuffer_write_space(ring) < sizeof length + length) {
      self->dropped_.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    // The length goes in first, but the reader takes a message only once
    // all of it is there.
    jack_ringbuffer_write(ring, reinterpret_cast<const char*>(&length), sizeof length);
    jack_ringbuffer_write(ring, reinterpret_cast<const char*>(event.buffer), length);
    wrote = true;
  }
  if (wrote) self->bell_->Ring();
  return 0;
}

bool JackInput::Read(std::vector<std::uint8_t>& message) {
  auto* ring = static_cast<jack_ringbuffer_t*>(ring_);
  std::uint32_t length = 0;
  const std::size_t available = jack_ringbuffer_read_space(ring);
  if (available < sizeof length) return false;
  jack_ringbuffer_peek(ring, reinterpret_cast<char*>(&length), sizeof length);
  if (available < sizeof length + length) return false;
  jack_ringbuffer_read_advance(ring, sizeof length);
  message.resize(length);
  jack_ringbuffer_read(ring, reinterpret_cast<char*>(message.data()), length);
  return true;
}

std::unique_ptr<JackOutput> JackOutput::Open(const std::string& client_name, const std::string& port_name,
                                             const std::string& destination, std::string& error) {
  std::unique_ptr<JackOutput> output(new JackOutput());
  if (!OpenPort(client_name, port_name, JackPortIsOutput, destination, &JackOutput::Process, output.get(),
                output->ring_, output->client_, output->port_, error)) {
    return nullptr;
  }
  return output;
}

JackOutput::~JackOutput() {
  auto* ring = static_cast<jack_ringbuffer_t*>(ring_);
  if (client_ != nullptr) {
    auto* client = static_cast<jack_client_t*>(client_);
    // What is still queued goes out in the next cycle or two; a server that
    // no longer runs cycles is not waited for long.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    while (jack_ringbuffer_read_space(ring) > 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    jack_deactivate(client);
    jack_client_close(client);
  }
  if (ring != nullptr) jack_ringbuffer_free(ring);
}

bool JackOutput::Send(const unsigned char* data, std::size_t size) {
  auto* ring = static_cast<jack_ringbuffer_t*>(ring_);
  const auto length = static_cast<std::uint32_t>(size);
  if (size == 0 || jack_ringbuffer_write_space(ring) < sizeof length + size) return false;
  // The length goes in first but the reader takes a message only once all of
  // it is there.
  jack_ringbuffer_write(ring, reinterpret_cast<const char*>(&length), sizeof length);
  jack_ringbuffer_write(ring, reinterpret_cast<const char*>(data), size);
  return true;
}

int JackOutput::Process(unsigned frames, void* self_pointer) {
  auto* self = static_cast<JackOutput*>(self_pointer);
  auto* ring = static_cast<jack_ringbuffer_t*>(self->ring_);
  void* buffer = jack_port_get_buffer(static_cast<jack_port_t*>(self->port_), frames);
  jack_midi_clear_buffer(buffer);
  for (;;) {
    std::uint32_t length = 0;
    const std::size_t available = jack_ringbuffer_read_space(ring);
    if (available < sizeof length) break;
    jack_ringbuffer_peek(ring, reinterpret_cast<char*>(&length), sizeof length);
    if (available < sizeof length + length) break;
    jack_midi_data_t* slot = jack_midi_event_reserve(buffer, 0, length);
    if (slot == nullptr) break;  // the cycle's buffer is full: the rest goes next cycle
    jack_ringbuffer_read_advance(ring, sizeof length);
    jack_ringbuffer_read(ring, reinterpret_cast<char*>(slot), length);
  }
  return 0;
}

}  // namespace torvane
