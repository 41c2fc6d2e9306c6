#include "jack_link.h"

#include <jack/midiport.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

#include "jack_client.h"
#include "testing/jack_peer/ring_frames.h"

namespace jackseq {

namespace {

namespace ring_frames = torvane::ring_frames;

// Big enough for many whole firmware blocks in either direction.
constexpr std::size_t kRingBytes = 1u << 20;

struct OutHeader {
  std::uint32_t size;
  std::uint32_t slot;
};

}  // namespace

std::unique_ptr<JackLink> JackLink::Open(const std::string& name, int event_fd, int& error) {
  std::unique_ptr<JackLink> link(new JackLink());
  link->client_ = OpenJackClient(name);
  if (link->client_ == nullptr) {
    error = -ENOENT;
    return nullptr;
  }
  link->event_fd_ = event_fd;
  link->in_ring_ = jack_ringbuffer_create(kRingBytes);
  link->out_ring_ = jack_ringbuffer_create(kRingBytes);
  if (link->in_ring_ == nullptr || link->out_ring_ == nullptr) {
    error = -ENOMEM;
    return nullptr;
  }
  jack_set_process_callback(link->client_, &JackLink::Process, link.get());
  jack_on_shutdown(link->client_, &JackLink::ShutDown, link.get());
  if (jack_activate(link->client_) != 0) {
    error = -EIO;
    return nullptr;
  }
  link->activated_ = true;
  return link;
}

JackLink::~JackLink() {
  if (client_ != nullptr) {
    // Deactivating first: no process cycle runs once it returns, so the
    // rings and ports can go.
    if (activated_) jack_deactivate(client_);
    jack_client_close(client_);
  }
  if (in_ring_ != nullptr) jack_ringbuffer_free(in_ring_);
  if (out_ring_ != nullptr) jack_ringbuffer_free(out_ring_);
}

std::string JackLink::name() const { return jack_get_client_name(client_); }

int JackLink::AddPort(const std::string& short_name, bool output) {
  std::lock_guard<std::mutex> lock(slots_mutex_);
  // Slots are handed out in turn rather than lowest first, so that events of
  // a port just removed that still wait in the input ring are not taken for
  // those of a new port in the same slot.
  int slot = -1;
  for (int i = 0; i < kSlots; ++i) {
    const int candidate = (next_slot_ + i) % kSlots;
    if (ports_[candidate].load() == nullptr && !reserved_[candidate]) {
      slot = candidate;
      break;
    }
  }
  if (slot < 0) return -ENOSPC;
  jack_port_t* port = jack_port_register(client_, short_name.c_str(), JACK_DEFAULT_MIDI_TYPE,
                                         output ? JackPortIsOutput : JackPortIsInput, 0);
  if (port == nullptr) return -EBUSY;
  next_slot_ = (slot + 1) % kSlots;
  is_output_[slot].store(output);
  if (slot + 1 > slot_end_.load()) slot_end_.store(slot + 1);
  ports_[slot].store(port);
  return slot;
}

void JackLink::RemovePort(int slot) {
  std::lock_guard<std::mutex> lock(slots_mutex_);
  jack_port_t* port = ports_[slot].exchange(nullptr);
  if (port == nullptr) return;
  // A cycle that began before the exchange may still hold the pointer; the
  // port is unregistered once every such cycle has ended.
  const std::uint64_t entered = cycles_entered_.load();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (cycles_left_.load() < entered && alive() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  if (cycles_left_.load() < entered && alive()) {
    // Still inside that cycle after a second: unregistering could pull the
    // port from under it. It stays registered until the client closes.
    std::fprintf(stderr, "jack-seq: port %s left registered: its process cycle did not end\n",
                 jack_port_name(port));
    reserved_[slot] = true;
    return;
  }
  jack_port_unregister(client_, port);
}

std::string JackLink::PortName(int slot) const {
  jack_port_t* port = ports_[slot].load();
  return port != nullptr ? jack_port_name(port) : std::string();
}

int JackLink::Rename(int slot, const std::string& short_name) {
  jack_port_t* port = ports_[slot].load();
  if (port == nullptr) return -ENOENT;
  return jack_port_rename(client_, port, short_name.c_str()) == 0 ? 0 : -EBUSY;
}

int JackLink::Send(int slot, const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t limit = jack_port_type_get_buffer_size(client_, JACK_DEFAULT_MIDI_TYPE);
  // The port buffer keeps a header and one entry per event besides the bytes.
  if (limit > 0 && size + 64 > limit) return -EMSGSIZE;
  const OutHeader header{static_cast<std::uint32_t>(size), static_cast<std::uint32_t>(slot)};
  return ring_frames::WriteFrame(out_ring_, header, data) ? 0 : -EAGAIN;
}

bool JackLink::Take(InHeader& header, std::vector<std::uint8_t>& bytes) {
  if (!ring_frames::PeekFrame(in_ring_, header)) return false;
  bytes.resize(header.size);
  ring_frames::ReadFrameBytes(in_ring_, header, bytes.data());
  return true;
}

bool JackLink::WaitCycles(int cycles, std::chrono::milliseconds limit) const {
  const std::uint64_t target = cycles_entered_.load() + static_cast<std::uint64_t>(cycles);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (cycles_left_.load() < target) {
    if (!alive() || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return true;
}

int JackLink::Process(jack_nframes_t frames, void* self) {
  auto* link = static_cast<JackLink*>(self);
  link->cycles_entered_.fetch_add(1);
  link->ProcessInputs(frames);
  link->ProcessOutputs(frames);
  link->cycles_left_.fetch_add(1);
  return 0;
}

void JackLink::ShutDown(void* self) { static_cast<JackLink*>(self)->shut_down_.store(true); }

void JackLink::ProcessInputs(jack_nframes_t frames) {
  const int end = slot_end_.load();
  const jack_nframes_t cycle_start = jack_last_frame_time(client_);
  std::uint64_t added = 0;
  for (int slot = 0; slot < end; ++slot) {
    jack_port_t* port = ports_[slot].load();
    if (port == nullptr || is_output_[slot].load()) continue;
    void* buffer = jack_port_get_buffer(port, frames);
    const std::uint32_t count = jack_midi_get_event_count(buffer);
    for (std::uint32_t i = 0; i < count; ++i) {
      jack_midi_event_t event;
      if (jack_midi_event_get(&event, buffer, i) != 0 || event.size == 0) continue;
      const InHeader header{static_cast<std::uint32_t>(event.size),
                            static_cast<std::uint32_t>(slot),
                            jack_frames_to_time(client_, cycle_start + event.time)};
      if (!ring_frames::WriteFrame(in_ring_, header, event.buffer)) {
        dropped_.fetch_add(1);
        continue;
      }
      ++added;
    }
  }
  // The events are whole in the ring before the reader can learn of them.
  // The eventfd is non-blocking and its counter cannot overflow here.
  if (added > 0) {
    const ssize_t written = ::write(event_fd_, &added, sizeof added);
    (void)written;
  }
}

void JackLink::ProcessOutputs(jack_nframes_t frames) {
  const int end = slot_end_.load();
  void* buffers[kSlots];
  for (int slot = 0; slot < end; ++slot) {
    jack_port_t* port = ports_[slot].load();
    buffers[slot] = nullptr;
    if (port == nullptr || !is_output_[slot].load()) continue;
    buffers[slot] = jack_port_get_buffer(port, frames);
    jack_midi_clear_buffer(buffers[slot]);
  }
  for (;;) {
    OutHeader header;
    if (!ring_frames::PeekFrame(out_ring_, header)) break;
    void* buffer = static_cast<int>(header.slot) < end ? buffers[header.slot] : nullptr;
    if (buffer == nullptr) {  // its port was removed meanwhile
      ring_frames::SkipFrame(out_ring_, header);
      continue;
    }
    jack_midi_data_t* place = jack_midi_event_reserve(buffer, 0, header.size);
    if (place == nullptr) {
      if (jack_midi_get_event_count(buffer) == 0) {  // could never fit: drop it
        ring_frames::SkipFrame(out_ring_, header);
        dropped_.fetch_add(1);
        continue;
      }
      break;  // this cycle's buffer is full; the rest goes out in the next
    }
    ring_frames::ReadFrameBytes(out_ring_, header, place);
  }
}

}  // namespace jackseq
