#include "platform/jack/jack_client.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <pthread.h>

#include <jack/jack.h>
#include <jack/thread.h>
#include <jack/midiport.h>
#include <jack/ringbuffer.h>

#include "platform/jack/client_close.h"

namespace torvane {
namespace {

using namespace std::chrono_literals;

void Quiet(const char*) {}

// Room for what the other side has not taken yet: the link has one message
// in flight at a time, unrelated traffic adds a little, 64 KiB is plenty.
constexpr std::size_t kRingBytes = 1 << 16;
// Ports one program can hold at once: the terminal tool holds a pair per
// device it upgrades, the device simulator one pair.
constexpr std::size_t kMaxPorts = 128;
// How long an open waits for JACK to show the new connection.
constexpr auto kConnectLimit = 1000ms;
// How long a closing output waits for what it queued to leave: the next
// cycle or two, unless the server no longer runs cycles. (A slow client, as
// under ThreadSanitizer, can take a few hundred ms over them; giving up early
// would leave the last message in the port's buffer, sent again.)
constexpr auto kDrainLimit = 1000ms;
// How long a client of ours lives at least before it is closed, and the
// pause between closing the two. libjack hands the server's notice that a
// client came or went to a thread of every other client in the process, and
// jack_client_close cancels that thread; cancelled while it handles such a
// notice, it leaves a lock of libjack's taken, and the close (and every
// later one) waits forever. Seen as torvane hanging in jack_client_close
// when it found no ports and closed right after opening its second client.
// The pauses make that rare for our own two clients; client_close.h bounds
// what is left (other programs' clients come and go when they like).
constexpr auto kNoticeSettle = 250ms;
constexpr auto kCloseGap = 50ms;
// Tries at opening a client that the running server refused, and the pause
// between them (see OpenClient).
constexpr int kOpenAttempts = 3;
constexpr auto kOpenRetryPause = 100ms;
// How long a close waits for a cycle in progress to end. A cycle takes a
// period (a few ms); one that takes longer than this is stuck, and the port
// is then left allocated rather than freed under it.
constexpr auto kCycleLimit = 1000ms;

// Answers a responder gives in one cycle, each at most this long.
constexpr std::size_t kMaxRepliesPerCycle = 16;
constexpr std::size_t kMaxReply = 16;

// What the process callback touches of one port. Messages are stored in the
// ring buffer as a 32-bit length and the bytes; the reader takes a message
// only once all of it is there.
struct PortState {
  jack_port_t* port = nullptr;
  jack_ringbuffer_t* ring = nullptr;
  bool receives = false;
  Doorbell* bell = nullptr;  // inputs
  // Inputs: who answers at once, and the output of this client the answers
  // leave by (see AnswerInCycle). reply_to is set before the responder.
  std::atomic<MidiResponder*> responder{nullptr};
  PortState* reply_to = nullptr;
  // Outputs: answers given in this cycle, sent after what the ring holds.
  // The process callback's alone.
  struct Reply {
    jack_nframes_t time = 0;
    std::size_t size = 0;
    std::array<std::uint8_t, kMaxReply> bytes{};
  };
  std::array<Reply, kMaxRepliesPerCycle> replies{};
  std::size_t reply_count = 0;
};

class JackClientPorts;

class JackPortIn final : public MidiPortIn {
 public:
  JackPortIn(JackClientPorts& owner, PortState* state) : owner_(owner), state_(state) {}
  bool OwnedBy(const JackClientPorts& owner) const { return &owner_ == &owner; }
  PortState* state() const { return state_; }
  ~JackPortIn() override;
  bool Read(std::vector<std::uint8_t>& message) override;

 private:
  JackClientPorts& owner_;
  PortState* state_;
};

class JackPortOut final : public MidiPortOut {
 public:
  JackPortOut(JackClientPorts& owner, PortState* state) : owner_(owner), state_(state) {}
  bool OwnedBy(const JackClientPorts& owner) const { return &owner_ == &owner; }
  PortState* state() const { return state_; }
  ~JackPortOut() override;
  bool Send(const std::uint8_t* data, std::size_t size, std::string& error) override;

 private:
  JackClientPorts& owner_;
  PortState* state_;
};

class JackClientPorts final : public MidiPorts {
 public:
  explicit JackClientPorts(jack_client_t* client) : client_(client) {
    for (auto& slot : slots_) slot.store(nullptr);
    jack_set_process_callback(client_, &JackClientPorts::Process, this);
    // Callbacks can only be set while the client is inactive.
    jack_set_port_registration_callback(client_, &JackClientPorts::PortRegistered, this);
  }

  // Out of the graph here, so that no cycle can call Process on this object
  // once it is gone, even when the close itself is left behind.
  ~JackClientPorts() override {
    if (active_) jack_deactivate(client_);
    CloseJackClient(client_);
  }

  bool RaiseThreadPriority() override {
    if (!jack_is_realtime(client_)) return false;
    // One step below the client's process thread, which must never wait
    // for the threads it feeds.
    const int priority = std::max(1, jack_client_real_time_priority(client_) - 1);
    return jack_acquire_real_time_scheduling(pthread_self(), priority) == 0;
  }

  std::vector<std::string> List(bool sources) override {
    std::vector<std::string> names;
    const char** ports = jack_get_ports(client_, nullptr, JACK_DEFAULT_MIDI_TYPE,
                                        sources ? JackPortIsOutput : JackPortIsInput);
    if (ports == nullptr) return names;
    for (const char** p = ports; *p != nullptr; ++p) names.emplace_back(*p);
    jack_free(ports);
    return names;
  }

  // The port's name with its client's UUID, which the server gives every
  // client it takes anew: a device process that ends and starts again
  // under the same name between two looks has new ports.
  std::string Identity(const std::string& name) override {
    const std::size_t colon = name.find(':');
    if (colon == std::string::npos) return std::string();
    // A request to the server: one at a time from this client (see Connect).
    std::lock_guard<std::mutex> lock(mutex_);
    char* uuid = jack_get_uuid_for_client_name(client_, name.substr(0, colon).c_str());
    if (uuid == nullptr) return std::string();  // the client has gone
    std::string identity = name + " #" + uuid;
    jack_free(uuid);
    return identity;
  }

  // JACK tells only an active client of ports that come and go: a client
  // with no port of its own yet joins the graph for it.
  Doorbell* PortChanges() override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!active_) {
      if (jack_activate(client_) != 0) return nullptr;
      active_ = true;
    }
    return &port_changes_;
  }

  std::unique_ptr<MidiPortIn> OpenInput(const std::string& port_name, const PortTarget* peer,
                                        Doorbell& bell, std::string& error) override {
    PortState* state = Add(port_name, true, &bell, peer, error);
    return state ? std::make_unique<JackPortIn>(*this, state) : nullptr;
  }

  std::unique_ptr<MidiPortOut> OpenOutput(const std::string& port_name, const PortTarget* peer,
                                          std::string& error) override {
    PortState* state = Add(port_name, false, nullptr, peer, error);
    return state ? std::make_unique<JackPortOut>(*this, state) : nullptr;
  }

  // Waits, up to `limit`, until the output's ring buffer is empty and a
  // whole cycle has run since.
  void Drain(PortState* state, std::chrono::milliseconds limit) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!active_) return;  // no cycle runs: nothing can leave any more
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (jack_ringbuffer_read_space(state->ring) > 0) {
      if (std::chrono::steady_clock::now() >= deadline) return;
      std::this_thread::sleep_for(1ms);
    }
    // A cycle that starts after now and ends: the counter passes the next
    // even value after the one it shows once that cycle has begun.
    const std::uint64_t seen = cycles_.load();
    const std::uint64_t done = seen + (seen % 2 == 0 ? 2 : 3);
    while (cycles_.load() < done) {
      if (std::chrono::steady_clock::now() >= deadline) return;
      std::this_thread::sleep_for(200us);
    }
  }

  bool AnswerInCycle(MidiPortIn& input, MidiPortOut& output, MidiResponder& responder) override;

  // An inactive client is in no graph: the server sends it no latency
  // notices, whose handling in libjack walks the port list that
  // jack_port_unregister changes. Add activates it again.
  void Deactivate() override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!active_) return;
    jack_deactivate(client_);
    active_ = false;
  }

  // Takes the port out of the process callback's table, waits until no
  // cycle can still be using it, and frees it. An input that answered by
  // this output stops answering first.
  void Remove(PortState* state) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& slot : slots_) {
      PortState* other = slot.load();
      if (other == state) {
        slot.store(nullptr);
      } else if (other != nullptr && other->reply_to == state) {
        other->responder.store(nullptr, std::memory_order_release);
      }
    }
    if (!WaitOutCycle()) return;  // a stuck cycle may still hold it: left allocated
    jack_port_unregister(client_, state->port);
    jack_ringbuffer_free(state->ring);
    delete state;
  }

 private:
  PortState* Add(const std::string& port_name, bool receives, Doorbell* bell,
                 const PortTarget* peer, std::string& error) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto state = std::make_unique<PortState>();
    state->receives = receives;
    state->bell = bell;
    state->ring = jack_ringbuffer_create(kRingBytes);
    if (state->ring == nullptr) {
      error = "out of memory";
      return nullptr;
    }
    state->port = jack_port_register(client_, port_name.c_str(), JACK_DEFAULT_MIDI_TYPE,
                                     receives ? JackPortIsInput : JackPortIsOutput, 0);
    auto* slot = FreeSlot();
    if (state->port == nullptr || slot == nullptr) {
      error = "cannot make a JACK port";
      if (state->port != nullptr) jack_port_unregister(client_, state->port);
      jack_ringbuffer_free(state->ring);
      return nullptr;
    }
    PortState* added = state.release();
    slot->store(added);
    if (!active_) {
      if (jack_activate(client_) != 0) {
        error = "cannot activate a JACK client";
        lock.unlock();
        Remove(added);
        return nullptr;
      }
      active_ = true;
    }
    lock.unlock();
    if (peer != nullptr && !Connect(added, peer->name, error)) {
      Remove(added);
      return nullptr;
    }
    return added;
  }

  std::atomic<PortState*>* FreeSlot() {
    for (auto& slot : slots_) {
      if (slot.load() == nullptr) return &slot;
    }
    return nullptr;
  }

  bool Connect(PortState* state, const std::string& peer, std::string& error) {
    const char* ours = jack_port_name(state->port);
    int failed = 0;
    {
      // One request to the server at a time from this client: a connection
      // asked for while another thread registers a port (several devices'
      // ports opening at once) failed either or both.
      std::lock_guard<std::mutex> lock(mutex_);
      failed = state->receives ? jack_connect(client_, peer.c_str(), ours)
                               : jack_connect(client_, ours, peer.c_str());
    }
    if (failed != 0) {
      error = "cannot connect to " + peer;
      return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + kConnectLimit;
    while (!jack_port_connected_to(state->port, peer.c_str())) {
      if (std::chrono::steady_clock::now() >= deadline) {
        error = "the connection to " + peer + " never appeared";
        return false;
      }
      std::this_thread::sleep_for(1ms);
    }
    // Connected in the server's books; the running graph follows within a
    // cycle or two.
    std::this_thread::sleep_for(2 * Period() + 1ms);
    return true;
  }

  std::chrono::microseconds Period() const {
    const jack_nframes_t rate = jack_get_sample_rate(client_);
    const jack_nframes_t frames = jack_get_buffer_size(client_);
    if (rate == 0) return 10ms;
    return std::chrono::microseconds(static_cast<long long>(frames) * 1000000 / rate);
  }

  // The process callback's table was changed before this: a cycle that
  // starts from now on sees the change, so only one running now matters.
  bool WaitOutCycle() {
    const std::uint64_t seen = cycles_.load();
    if (seen % 2 == 0) return true;
    const auto deadline = std::chrono::steady_clock::now() + kCycleLimit;
    while (cycles_.load() == seen) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(100us);
    }
    return true;
  }

  // JACK's real-time thread: no lock, no allocation, no wait. The counter is
  // odd while a cycle runs, for WaitOutCycle. Inputs first, so that an
  // answer given to what came in leaves in this same cycle.
  static int Process(jack_nframes_t frames, void* self_pointer) {
    auto* self = static_cast<JackClientPorts*>(self_pointer);
    self->cycles_.fetch_add(1);
    for (const bool inputs : {true, false}) {
      for (auto& slot : self->slots_) {
        PortState* state = slot.load();
        if (state == nullptr || state->receives != inputs) continue;
        if (inputs) {
          ProcessInput(*state, frames);
        } else {
          ProcessOutput(*state, frames);
        }
      }
    }
    self->cycles_.fetch_add(1);
    return 0;
  }

  // JACK's notification thread, which must not call the server back: the
  // bell only.
  static void PortRegistered(jack_port_id_t, int, void* self_pointer) {
    static_cast<JackClientPorts*>(self_pointer)->port_changes_.Ring();
  }

  static void Respond(MidiResponder& responder, PortState& output, const jack_midi_event_t& event) {
    if (output.reply_count == output.replies.size()) return;
    PortState::Reply& reply = output.replies[output.reply_count];
    const std::size_t size =
        responder.Respond(std::span<const std::uint8_t>(event.buffer, event.size), reply.bytes);
    if (size == 0 || size > reply.bytes.size()) return;
    reply.size = size;
    reply.time = event.time;
    ++output.reply_count;
  }

  static void ProcessInput(PortState& state, jack_nframes_t frames) {
    void* buffer = jack_port_get_buffer(state.port, frames);
    const std::uint32_t count = jack_midi_get_event_count(buffer);
    MidiResponder* responder = state.responder.load(std::memory_order_acquire);
    bool wrote = false;
    for (std::uint32_t i = 0; i < count; ++i) {
      jack_midi_event_t event;
      if (jack_midi_event_get(&event, buffer, i) != 0 || event.size == 0) continue;
      if (responder != nullptr) Respond(*responder, *state.reply_to, event);
      const auto length = static_cast<std::uint32_t>(event.size);
      // A reader that fell 64 KiB behind loses what does not fit, as a
      // driver whose buffer overflows does.
      if (jack_ringbuffer_write_space(state.ring) < sizeof length + length) continue;
      jack_ringbuffer_write(state.ring, reinterpret_cast<const char*>(&length), sizeof length);
      jack_ringbuffer_write(state.ring, reinterpret_cast<const char*>(event.buffer), length);
      wrote = true;
    }
    if (wrote) state.bell->Ring();
  }

  static void ProcessOutput(PortState& state, jack_nframes_t frames) {
    void* buffer = jack_port_get_buffer(state.port, frames);
    jack_midi_clear_buffer(buffer);
    for (;;) {
      std::uint32_t length = 0;
      const std::size_t available = jack_ringbuffer_read_space(state.ring);
      if (available < sizeof length) break;
      jack_ringbuffer_peek(state.ring, reinterpret_cast<char*>(&length), sizeof length);
      if (available < sizeof length + length) break;
      jack_midi_data_t* slot = jack_midi_event_reserve(buffer, 0, length);
      if (slot == nullptr) break;  // the cycle's buffer is full: the rest goes next cycle
      jack_ringbuffer_read_advance(state.ring, sizeof length);
      jack_ringbuffer_read(state.ring, reinterpret_cast<char*>(slot), length);
    }
    // Answers to what came in this cycle, each at the time its question
    // came (never before what the ring sent at the cycle's start). One that
    // does not fit the cycle's buffer is lost, as on a full cable.
    for (std::size_t i = 0; i < state.reply_count; ++i) {
      const PortState::Reply& reply = state.replies[i];
      jack_midi_data_t* slot = jack_midi_event_reserve(buffer, reply.time, reply.size);
      if (slot != nullptr) std::copy_n(reply.bytes.begin(), reply.size, slot);
    }
    state.reply_count = 0;
  }

  jack_client_t* const client_;
  // Adding, connecting and removing ports: the requests to the server; never
  // taken by the process callback.
  std::mutex mutex_;
  bool active_ = false;
  std::array<std::atomic<PortState*>, kMaxPorts> slots_;
  std::atomic<std::uint64_t> cycles_{0};
  Doorbell port_changes_;
};

JackPortIn::~JackPortIn() { owner_.Remove(state_); }

bool JackPortIn::Read(std::vector<std::uint8_t>& message) {
  jack_ringbuffer_t* ring = state_->ring;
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

JackPortOut::~JackPortOut() {
  // What is still queued goes out in the next cycle or two before the port
  // goes; then one more whole cycle, which clears the port's buffer. JACK
  // leaves an output's buffer as it is in cycles that do not write it: a
  // port taken out of the table right after the cycle that sent its last
  // message would send that message again in every cycle until it is
  // unregistered.
  owner_.Drain(state_, kDrainLimit);
  owner_.Remove(state_);
}

bool JackPortOut::Send(const std::uint8_t* data, std::size_t size, std::string& error) {
  jack_ringbuffer_t* ring = state_->ring;
  const auto length = static_cast<std::uint32_t>(size);
  if (size == 0 || jack_ringbuffer_write_space(ring) < sizeof length + size) {
    error = "ring buffer full";
    return false;
  }
  jack_ringbuffer_write(ring, reinterpret_cast<const char*>(&length), sizeof length);
  jack_ringbuffer_write(ring, reinterpret_cast<const char*>(data), size);
  return true;
}

bool JackClientPorts::AnswerInCycle(MidiPortIn& input, MidiPortOut& output,
                                    MidiResponder& responder) {
  auto* in = dynamic_cast<JackPortIn*>(&input);
  auto* out = dynamic_cast<JackPortOut*>(&output);
  if (in == nullptr || out == nullptr || !in->OwnedBy(*this) || !out->OwnedBy(*this)) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  in->state()->reply_to = out->state();
  in->state()->responder.store(&responder, std::memory_order_release);
  return true;
}

// The program's two clients: every output on one, every input on the other
// (see jack_client.h for why two).
class JackPorts final : public MidiPorts {
 public:
  JackPorts(std::unique_ptr<JackClientPorts> outputs, std::unique_ptr<JackClientPorts> inputs)
      : outputs_(std::move(outputs)),
        inputs_(std::move(inputs)),
        opened_(std::chrono::steady_clock::now()) {}

  // The inputs' client goes first, the outputs' one after a pause, each once
  // the notices about the other have been handled (see kNoticeSettle).
  ~JackPorts() override {
    std::this_thread::sleep_until(opened_ + kNoticeSettle);
    inputs_.reset();
    std::this_thread::sleep_for(kCloseGap);
    outputs_.reset();
  }

  std::vector<std::string> List(bool sources) override { return outputs_->List(sources); }
  std::string Identity(const std::string& name) override { return outputs_->Identity(name); }
  Doorbell* PortChanges() override { return outputs_->PortChanges(); }
  bool RaiseThreadPriority() override { return outputs_->RaiseThreadPriority(); }
  void Deactivate() override {
    inputs_->Deactivate();
    outputs_->Deactivate();
  }
  std::unique_ptr<MidiPortIn> OpenInput(const std::string& port_name, const PortTarget* peer,
                                        Doorbell& bell, std::string& error) override {
    return inputs_->OpenInput(port_name, peer, bell, error);
  }
  std::unique_ptr<MidiPortOut> OpenOutput(const std::string& port_name, const PortTarget* peer,
                                          std::string& error) override {
    return outputs_->OpenOutput(port_name, peer, error);
  }

 private:
  std::unique_ptr<JackClientPorts> outputs_;
  std::unique_ptr<JackClientPorts> inputs_;
  std::chrono::steady_clock::time_point opened_;
};

std::unique_ptr<JackClientPorts> OpenClient(const std::string& client_name, std::string& error) {
  if (JackClientLibraryStuck()) {
    error = "JACK's client library is stuck in an earlier close: start the program again";
    return nullptr;
  }
  jack_status_t status{};
  jack_client_t* client = nullptr;
  // JACK2 names the socket the server calls a client back on after the
  // client's name and the user only, not the server: a program of the same
  // name opening a client on another JACK server at the same moment takes
  // that socket over, and the server then refuses our client ("Cannot
  // connect to client name = ..." in its log). Seen with several servers
  // running tests side by side; a second try a moment later gets through.
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(kOpenRetryPause);
    client = jack_client_open(client_name.c_str(), JackNoStartServer, &status);
    if (client != nullptr || (status & JackServerFailed) != 0) break;
  }
  if (client == nullptr) {
    const char* server = std::getenv("JACK_DEFAULT_SERVER");
    const std::string named = server != nullptr && *server != '\0'
                                  ? std::string(" (server '") + server + "')"
                                  : std::string();
    if ((status & JackServerFailed) != 0) {
      error = "no JACK server is running" + named +
              ": start one (jackd, or PipeWire's JACK) or choose another --midi";
    } else {
      // The server is there but did not take the client: say what it said.
      char bits[16];
      std::snprintf(bits, sizeof bits, "0x%x", static_cast<unsigned>(status));
      error = "the JACK server" + named + " did not take a new client (jack_status_t " + bits + ")";
    }
    return nullptr;
  }
  return std::make_unique<JackClientPorts>(client);
}

}  // namespace

std::unique_ptr<MidiPorts> OpenJackPorts(const std::string& client_name, std::string& error,
                                         PortsFor use) {
  // libjack reports a missing server on stderr by default; the caller says
  // it in its own words instead.
  jack_set_error_function(Quiet);
  jack_set_info_function(Quiet);
  // The outputs' client first: it gets the name asked for, the inputs' one
  // JACK's renamed "name-01" (or the next free number).
  auto outputs = OpenClient(client_name, error);
  if (!outputs || use == PortsFor::kDevice) return outputs;
  auto inputs = OpenClient(client_name, error);
  if (!inputs) return nullptr;
  return std::make_unique<JackPorts>(std::move(outputs), std::move(inputs));
}

}  // namespace torvane
