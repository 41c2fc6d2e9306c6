// Events in and out, and the descriptor that poll() watches for input.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "diag.h"
#include "registry.h"
#include "seq_api.h"

using namespace jackseq;

namespace {

using namespace std::chrono_literals;

// How long a blocking call waits for room in the output ring, or for input.
// The kernel's sequencer would wait for ever; a bound keeps a stuck JACK
// server from hanging the program, and callers of blocking reads handle an
// interrupted one (-EINTR) anyway.
constexpr auto kOutputWait = 2s;
constexpr auto kInputWait = 10s;

// --- Input -------------------------------------------------------------------

// Where an entry of the input ring came from and where it goes. The caller
// holds StateMutex().
bool Attribute(snd_seq_t* seq, std::uint32_t slot, int& dest_port, snd_seq_addr_t& source) {
  for (const auto& [number, port] : seq->ports) {
    for (const Lane& lane : port.lanes) {
      if (static_cast<std::uint32_t>(lane.slot) == slot) {
        dest_port = number;
        source = lane.sender;
        return true;
      }
    }
    if (port.in_slot < 0 || static_cast<std::uint32_t>(port.in_slot) != slot) continue;
    // Connected from outside the sequencer (jack_connect, or a peer that
    // connected itself): the first connection stands for the source.
    dest_port = number;
    source =
        snd_seq_addr_t{static_cast<unsigned char>(seq->id), static_cast<unsigned char>(number)};
    if (const char** peers =
            jack_port_get_all_connections(seq->link->client(), seq->link->Port(slot))) {
      if (peers[0] != nullptr) {
        if (auto addr = AddrOfJackPort(peers[0])) source = *addr;
      }
      jack_free(peers);
    }
    return true;
  }
  return false;  // its port or lane was removed since
}

void Stamp(const snd_seq_t* seq, const Port& port, std::uint64_t usec, snd_seq_event_t& ev) {
  if (!port.timestamping) return;
  auto queue = seq->queues.find(port.timestamp_queue);
  if (queue == seq->queues.end() || !queue->second.running) return;
  const Queue& q = queue->second;
  const std::uint64_t elapsed = usec > q.start_usec ? usec - q.start_usec : 0;
  ev.queue = static_cast<unsigned char>(queue->first);
  if (port.timestamp_real) {
    ev.flags = (ev.flags & ~SND_SEQ_TIME_STAMP_MASK) | SND_SEQ_TIME_STAMP_REAL;
    ev.time.time.tv_sec = static_cast<unsigned>(elapsed / 1000000);
    ev.time.time.tv_nsec = static_cast<unsigned>(elapsed % 1000000 * 1000);
  } else {
    ev.time.tick =
        static_cast<snd_seq_tick_time_t>(elapsed * static_cast<std::uint64_t>(q.ppq) / q.tempo);
  }
}

// Turns one entry of the input ring into events at the end of the decoded
// queue. The caller holds seq->in_mutex.
void Decode(snd_seq_t* seq, const JackLink::InHeader& header) {
  std::lock_guard<std::mutex> lock(StateMutex());
  int dest_port = -1;
  snd_seq_addr_t source{};
  if (!Attribute(seq, header.slot, dest_port, source)) return;
  const Port& port = seq->ports.at(dest_port);
  BytesToEvents(seq->entry.data(), seq->entry.size(), [&](DecodedEvent&& decoded) {
    decoded.ev.source = source;
    decoded.ev.dest =
        snd_seq_addr_t{static_cast<unsigned char>(seq->id), static_cast<unsigned char>(dest_port)};
    Stamp(seq, port, header.usec, decoded.ev);
    seq->decoded.push_back(std::move(decoded));
  });
}

// Takes ring entries and announcements whose count the eventfd holds:
// until one gives an event, or all there are. Returns how many it took. The
// caller holds seq->in_mutex.
//
// A count is not tied to the kind of entry that made it: an announcement
// waiting is taken first, else a ring entry. Either way what is taken is
// whole: an announcement is queued, and a ring entry written, before its
// count is added, so a count taken for the other kind leaves behind one
// whose entry is complete.
int Fetch(snd_seq_t* seq, bool all) {
  int taken = 0;
  std::uint64_t one;
  while (::read(seq->event_fd, &one, sizeof one) == sizeof one) {
    ++taken;
    JackLink* link;
    {
      std::lock_guard<std::mutex> lock(StateMutex());
      if (!seq->announced.empty()) {
        DecodedEvent notice{};
        notice.ev = seq->announced.front();
        seq->announced.pop_front();
        seq->decoded.push_back(std::move(notice));
        if (!all) break;
        continue;
      }
      link = seq->link.get();
    }
    JackLink::InHeader header;
    if (link == nullptr || !link->Take(header, seq->entry)) break;
    Decode(seq, header);
    if (!all && !seq->decoded.empty()) break;
  }
  return taken;
}

bool WaitForInput(const snd_seq_t* seq, std::chrono::milliseconds limit) {
  pollfd fd{seq->event_fd, POLLIN, 0};
  return ::poll(&fd, 1, static_cast<int>(limit.count())) > 0;
}

std::uint64_t Dropped(snd_seq_t* seq) {
  std::lock_guard<std::mutex> lock(StateMutex());
  return seq->link ? seq->link->TakeDropped() : 0;
}

// --- Output ------------------------------------------------------------------

int SendBytes(snd_seq_t* seq, JackLink& link, int slot, const std::vector<std::uint8_t>& bytes) {
  const auto deadline = std::chrono::steady_clock::now() + kOutputWait;
  for (;;) {
    const int result = link.Send(slot, bytes.data(), bytes.size());
    if (result != -EAGAIN || seq->nonblock || !link.alive()) return result;
    if (std::chrono::steady_clock::now() >= deadline) return -EAGAIN;
    std::this_thread::sleep_for(1ms);
  }
}

// Returns 0 or -errno.
int Output(snd_seq_t* seq, const snd_seq_event_t* ev, const char* function) {
  if (ev == nullptr) return -EINVAL;
  if (ev->dest.client == SND_SEQ_CLIENT_SYSTEM && ev->dest.port == SND_SEQ_PORT_SYSTEM_TIMER) {
    return ControlQueue(seq, ev->data.queue.queue, ev->type, ev->data.queue.param.value, function);
  }
  if (ev->queue != SND_SEQ_QUEUE_DIRECT) {
    return Unsupported(function, "events scheduled on a queue (only direct events are sent)");
  }
  if (ev->dest.client != SND_SEQ_ADDRESS_SUBSCRIBERS) {
    return Unsupported(function, "events to one address (only events to the subscribers are sent)");
  }
  std::lock_guard<std::mutex> out_lock(seq->out_mutex);
  std::vector<std::uint8_t>& bytes = seq->bytes;
  bytes.clear();
  switch (EventToBytes(*ev, bytes)) {
    case Encoding::kBytes:
      break;
    case Encoding::kNeedsQueue:
      return Unsupported(function, "notes with a duration (they need a queue)");
    case Encoding::kNotMidi: {
      char why[80];
      std::snprintf(why, sizeof why, "event type %d, which has no MIDI bytes", ev->type);
      return Unsupported(function, why);
    }
  }
  if (bytes.empty()) return 0;

  JackLink* link = nullptr;
  int slot = -1;
  {
    std::lock_guard<std::mutex> lock(StateMutex());
    auto port = seq->ports.find(ev->source.port);
    if (port == seq->ports.end() || port->second.out_slot < 0) return -EINVAL;
    link = seq->link.get();
    slot = port->second.out_slot;
  }
  // JACK carries a SysEx as one event: pieces wait here for the one ending it.
  std::vector<std::uint8_t>& pending = seq->sysex[ev->source.port];
  if (ev->type == SND_SEQ_EVENT_SYSEX) {
    if (bytes.front() == 0xF0) pending.clear();
    pending.insert(pending.end(), bytes.begin(), bytes.end());
    if (pending.back() != 0xF7) return 0;
    bytes.swap(pending);
    pending.clear();
  } else if (!pending.empty() && bytes.front() < 0xF8) {
    // Anything but a real-time byte ends a SysEx: what came of it goes first.
    const int result = SendBytes(seq, *link, slot, pending);
    pending.clear();
    if (result < 0) return result;
  }
  return SendBytes(seq, *link, slot, bytes);
}

}  // namespace

extern "C" int snd_seq_event_output(snd_seq_t* seq, snd_seq_event_t* ev) {
  const int result = Output(seq, ev, "snd_seq_event_output");
  return result < 0 ? result : 0;  // nothing waits on our side of the ring
}

extern "C" int snd_seq_event_output_buffer(snd_seq_t* seq, snd_seq_event_t* ev) {
  const int result = Output(seq, ev, "snd_seq_event_output_buffer");
  return result < 0 ? result : 0;
}

extern "C" int snd_seq_event_output_direct(snd_seq_t* seq, snd_seq_event_t* ev) {
  const int result = Output(seq, ev, "snd_seq_event_output_direct");
  return result < 0 ? result : static_cast<int>(snd_seq_event_length(ev));
}

// Events go into the ring as they are output; the ring empties itself each
// JACK cycle.
extern "C" int snd_seq_drain_output(snd_seq_t*) { return 0; }
extern "C" int snd_seq_event_output_pending(snd_seq_t*) { return 0; }

extern "C" ssize_t snd_seq_event_length(snd_seq_event_t* ev) {
  ssize_t length = sizeof(snd_seq_event_t);
  if (snd_seq_ev_is_variable(ev)) length += ev->data.ext.len;
  return length;
}

extern "C" int snd_seq_free_event(snd_seq_event_t*) { return 0; }

extern "C" int snd_seq_event_input(snd_seq_t* seq, snd_seq_event_t** ev) {
  if (ev == nullptr) return -EINVAL;
  *ev = nullptr;
  std::lock_guard<std::mutex> lock(seq->in_mutex);
  if (seq->decoded.empty()) {
    // What made the descriptor readable is taken now. When all of it was for
    // ports or subscriptions removed since, there is nothing to hand out; the
    // kernel's sequencer never makes a reader that polled first wait then
    // (Wine's reader waits here holding the lock its other MIDI calls need,
    // and its input thread could not be stopped for the whole wait).
    if (Fetch(seq, false) > 0 && seq->decoded.empty()) return seq->nonblock ? -EAGAIN : -EINTR;
    const auto deadline = std::chrono::steady_clock::now() + kInputWait;
    while (seq->decoded.empty()) {
      if (seq->nonblock) return -EAGAIN;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return -EINTR;
      WaitForInput(seq, std::min(left, std::chrono::milliseconds(100)));
      Fetch(seq, false);
    }
  }
  // The kernel says so once when its input pool overflowed; RtMidi reports it.
  if (Dropped(seq) > 0) return -ENOSPC;
  seq->current = std::move(seq->decoded.front());
  seq->decoded.pop_front();
  if (seq->current.ev.type == SND_SEQ_EVENT_SYSEX)
    seq->current.ev.data.ext.ptr = seq->current.sysex.data();
  *ev = &seq->current.ev;
  return 1;
}

extern "C" int snd_seq_event_input_pending(snd_seq_t* seq, int fetch_sequencer) {
  std::lock_guard<std::mutex> lock(seq->in_mutex);
  if (fetch_sequencer) Fetch(seq, true);
  return static_cast<int>(seq->decoded.size());
}

// --- Polling -------------------------------------------------------------------
// One descriptor: the eventfd, readable while the input ring holds events.
// It is always writable, as output never waits for anyone but the ring.

extern "C" int snd_seq_poll_descriptors_count(snd_seq_t*, short events) {
  return (events & (POLLIN | POLLOUT)) != 0 ? 1 : 0;
}

extern "C" int snd_seq_poll_descriptors(snd_seq_t* seq, struct pollfd* pfds, unsigned int space,
                                        short events) {
  if (space < 1 || (events & (POLLIN | POLLOUT)) == 0) return 0;
  pfds[0].fd = seq->event_fd;
  pfds[0].events = static_cast<short>(events & (POLLIN | POLLOUT));
  pfds[0].revents = 0;
  return 1;
}

extern "C" int snd_seq_poll_descriptors_revents(snd_seq_t*, struct pollfd* pfds, unsigned int nfds,
                                                unsigned short* revents) {
  if (pfds == nullptr || revents == nullptr || nfds < 1) return -EINVAL;
  *revents = static_cast<unsigned short>(pfds[0].revents);
  return 0;
}
