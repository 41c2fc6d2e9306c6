// Checks the ALSA sequencer over JACK (testing/jack_seq) from where its users
// stand: run under with-jack-seq, it talks through RtMidi's ALSA backend and
// through the raw sequencer API to a JACK client of its own (the JACK test
// peer of testing/jack_peer, plain libjack), watches the system announce port
// while another plain JACK client registers ports, and prints one line per
// check: "ok - NAME" or "FAIL - NAME: why". Exit status 0 when every check
// passed.
#include <alsa/asoundlib.h>
#include <jack/jack.h>
#include <poll.h>
#include <rtmidi/RtMidi.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/alsa_coremidi/rtmidi_services.h"
#include "testing/jack_peer/jack_peer.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<unsigned char>;
using Clock = std::chrono::steady_clock;

// The peer's client name; JACK appends "-NN" when another client has it.
std::string peer_name = "jseq-peer";

int failures = 0;

void Expect(bool ok, const std::string& name, const std::string& why = {}) {
  if (ok) {
    std::printf("ok - %s\n", name.c_str());
  } else {
    std::printf("FAIL - %s: %s\n", name.c_str(), why.c_str());
    ++failures;
  }
  std::fflush(stdout);
}

std::string Hex(const Bytes& bytes) {
  std::string text;
  char byte[4];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 8 && bytes.size() > 12) {
      text += "... ";
      i = bytes.size() - 4;
    }
    std::snprintf(byte, sizeof byte, "%02X ", bytes[i]);
    text += byte;
  }
  return text + "(" + std::to_string(bytes.size()) + " bytes)";
}

// A SysEx of `size` bytes whose data bytes count up.
Bytes SysEx(std::size_t size) {
  Bytes bytes(size);
  bytes.front() = 0xF0;
  for (std::size_t i = 1; i + 1 < size; ++i) bytes[i] = static_cast<unsigned char>(i & 0x7F);
  bytes.back() = 0xF7;
  return bytes;
}

// What goes through in both directions, in this order, byte for byte.
const std::vector<Bytes> kMessages = {
    SysEx(600),          // longer than a sequencer's SysEx piece
    {0x90, 0x3C, 0x00},  // a Note On with velocity 0 stays one
    {0x90, 0x3C, 0x64},
    {0x80, 0x3C, 0x40},
    {0xB1, 0x07, 0x7F},
    {0xE2, 0x00, 0x40},  // pitch bend, centred
    {0xC3, 0x05},
    {0xF8},                                // clock
    {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7},  // a short SysEx
};

// The peer: a plain JACK client (testing/jack_peer) with two MIDI outputs
// ("out", "out2") and an input ("in").
using Peer = torvane::JackPeer;

std::unique_ptr<Peer> OpenPeer() {
  torvane::JackPeerOptions options;
  options.name = peer_name;
  options.outputs = {"out", "out2"};
  options.inputs = {"in"};
  std::string error;
  std::unique_ptr<Peer> peer = Peer::Open(options, error);
  if (peer != nullptr) peer_name = peer->ClientName();
  return peer;
}

// What arrived at "in", waiting up to 3 s for `count` messages.
std::vector<Bytes> ReceivedAtIn(Peer& peer, std::size_t count) {
  std::vector<Bytes> messages;
  for (Peer::Message& message : peer.ReceiveUpTo(count, 3s)) {
    messages.push_back(std::move(message.bytes));
  }
  return messages;
}

// Lets the server run a few cycles, so that what was sent has been sent.
void Settle(const Peer& peer) { peer.SleepCycles(4); }

// RtMidi's index of the port whose name (RtMidi adds " C:P") is `name`.
template <typename Midi>
int FindPort(Midi& midi, const std::string& name) {
  for (unsigned i = 0; i < midi.getPortCount(); ++i) {
    if (midi.getPortName(i).rfind(name + " ", 0) == 0) return static_cast<int>(i);
  }
  return -1;
}

template <typename Midi>
std::string PortList(Midi& midi) {
  std::string names;
  // Appended, not "[" + name: GCC 12's -Wrestrict misreads that inlined
  // operator+ at -O3.
  for (unsigned i = 0; i < midi.getPortCount(); ++i)
    names.append("[").append(midi.getPortName(i)).append("] ");
  return names;
}

void CompareMessages(const std::string& direction, const std::vector<Bytes>& got) {
  Expect(got.size() == kMessages.size(), direction + ": every message arrives",
         std::to_string(got.size()) + " of " + std::to_string(kMessages.size()));
  for (std::size_t i = 0; i < kMessages.size() && i < got.size(); ++i) {
    Expect(got[i] == kMessages[i],
           direction + ": message " + std::to_string(i) + " whole and in order",
           "expected " + Hex(kMessages[i]) + ", got " + Hex(got[i]));
  }
}

void CheckRtMidi(Peer& peer) {
  RtMidiIn in(RtMidi::LINUX_ALSA, "jseq-check");
  RtMidiOut out(RtMidi::LINUX_ALSA, "jseq-check");
  const int source = FindPort(in, peer_name + ":out");
  const int second = FindPort(in, peer_name + ":out2");
  const int dest = FindPort(out, peer_name + ":in");
  Expect(source >= 0 && second >= 0, "RtMidi lists the peer's JACK outputs as inputs",
         PortList(in));
  Expect(dest >= 0, "RtMidi lists the peer's JACK input as an output", PortList(out));
  // The system client (0) is listed by the sequencer, as real ALSA lists it;
  // RtMidi passes over it.
  const std::string lists = PortList(in) + PortList(out);
  Expect(lists.find("Timer") == std::string::npos && lists.find("Announce") == std::string::npos &&
             lists.find(" 0:") == std::string::npos,
         "RtMidi lists none of the system client's ports", lists);
  Expect(FindPort(in, peer_name + ":in") < 0, "a JACK input is not listed as a source",
         PortList(in));
  if (source < 0 || dest < 0) return;

  // Opening the input adds our own port to the list of outputs: look again.
  in.ignoreTypes(false, false, false);
  in.openPort(static_cast<unsigned>(source), "check in");
  const int dest_now = FindPort(out, peer_name + ":in");
  Expect(dest_now >= 0, "the peer's input is still listed once our own input is open",
         PortList(out));
  if (dest_now < 0) return;
  out.openPort(static_cast<unsigned>(dest_now), "check out");

  for (const Bytes& message : kMessages) out.sendMessage(&message);
  CompareMessages("ALSA to JACK", ReceivedAtIn(peer, kMessages.size()));

  for (const Bytes& message : kMessages) peer.Send(0, message);
  std::vector<Bytes> got;
  const auto deadline = Clock::now() + 3s;
  while (got.size() < kMessages.size() && Clock::now() < deadline) {
    Bytes message;
    in.getMessage(&message);
    if (message.empty()) {
      std::this_thread::sleep_for(1ms);
    } else {
      got.push_back(std::move(message));
    }
  }
  CompareMessages("JACK to ALSA", got);
}

bool FindPeerPort(snd_seq_t* seq, const char* port_name, snd_seq_addr_t& addr) {
  snd_seq_client_info_t* client;
  snd_seq_port_info_t* port;
  snd_seq_client_info_alloca(&client);
  snd_seq_port_info_alloca(&port);
  snd_seq_client_info_set_client(client, -1);
  while (snd_seq_query_next_client(seq, client) >= 0) {
    if (std::strcmp(snd_seq_client_info_get_name(client), peer_name.c_str()) != 0) continue;
    snd_seq_port_info_set_client(port, snd_seq_client_info_get_client(client));
    snd_seq_port_info_set_port(port, -1);
    while (snd_seq_query_next_port(seq, port) >= 0) {
      if (std::strcmp(snd_seq_port_info_get_name(port), port_name) != 0) continue;
      addr = *snd_seq_port_info_get_addr(port);
      return true;
    }
  }
  return false;
}

struct Received {
  int type;
  snd_seq_addr_t source;
  Bytes sysex;
  int velocity;
  snd_seq_addr_t dest;
  snd_seq_addr_t addr;  // what an announcement is about
};

// Reads events as Wine does: poll the sequencer's descriptor, then take
// events while any are pending; until `done` says so or 3 s have passed.
template <typename Done>
std::vector<Received> ReadEvents(snd_seq_t* seq, Done done) {
  std::vector<Received> events;
  const int count = snd_seq_poll_descriptors_count(seq, POLLIN);
  std::vector<pollfd> fds(static_cast<std::size_t>(count));
  snd_seq_poll_descriptors(seq, fds.data(), static_cast<unsigned>(count), POLLIN);
  const auto deadline = Clock::now() + 3s;
  while (!done(events) && Clock::now() < deadline) {
    if (poll(fds.data(), fds.size(), 50) <= 0) continue;
    do {
      snd_seq_event_t* ev = nullptr;
      if (snd_seq_event_input(seq, &ev) < 0 || ev == nullptr) break;
      Received r{ev->type, ev->source, {}, ev->data.note.velocity, ev->dest, ev->data.addr};
      if (ev->type == SND_SEQ_EVENT_SYSEX) {
        const auto* bytes = static_cast<const unsigned char*>(ev->data.ext.ptr);
        r.sysex.assign(bytes, bytes + ev->data.ext.len);
      }
      events.push_back(std::move(r));
      snd_seq_free_event(ev);
    } while (snd_seq_event_input_pending(seq, 0) > 0);
  }
  return events;
}

bool Same(const snd_seq_addr_t& a, const snd_seq_addr_t& b) {
  return a.client == b.client && a.port == b.port;
}

void CheckRawApi(Peer& peer) {
  snd_seq_t* seq = nullptr;
  Expect(snd_seq_open(&seq, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK) == 0, "snd_seq_open");
  if (seq == nullptr) return;
  snd_seq_set_client_name(seq, "jseq-raw");
  const int port = snd_seq_create_simple_port(
      seq, "raw in", SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE,
      SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
  Expect(port >= 0, "snd_seq_create_simple_port", std::to_string(port));

  snd_seq_addr_t out{}, out2{};
  const bool found = FindPeerPort(seq, "out", out) && FindPeerPort(seq, "out2", out2);
  Expect(found, "the peer's ports are found by client and port name");
  if (!found || port < 0) {
    snd_seq_close(seq);
    return;
  }
  Expect(snd_seq_connect_from(seq, port, out.client, out.port) == 0 &&
             snd_seq_connect_from(seq, port, out2.client, out2.port) == 0,
         "one port subscribed to two senders");
  Expect(snd_seq_connect_from(seq, port, out.client, out.port) == -EBUSY,
         "subscribing twice is refused");

  // The SysEx comes from the second sender, the note from the first.
  peer.Send(1, SysEx(600));
  peer.Send(0, {0x90, 0x40, 0x00});
  auto events = ReadEvents(seq, [](const std::vector<Received>& got) {
    std::size_t sysex = 0;
    bool note = false;
    for (const Received& r : got) {
      if (r.type == SND_SEQ_EVENT_SYSEX) sysex += r.sysex.size();
      if (r.type == SND_SEQ_EVENT_NOTEON) note = true;
    }
    return note && sysex >= 600;
  });
  Bytes joined;
  std::string pieces;
  bool sysex_source = true;
  const Received* note = nullptr;
  for (const Received& r : events) {
    if (r.type == SND_SEQ_EVENT_SYSEX) {
      joined.insert(joined.end(), r.sysex.begin(), r.sysex.end());
      pieces += std::to_string(r.sysex.size()) + " ";
      sysex_source = sysex_source && Same(r.source, out2);
    } else if (r.type == SND_SEQ_EVENT_NOTEON) {
      note = &r;
    }
  }
  Expect(pieces == "256 256 88 ", "a long SysEx is read in pieces of 256 bytes",
         "pieces: " + pieces);
  Expect(joined == SysEx(600), "the pieces make up the SysEx sent", Hex(joined));
  Expect(sysex_source, "the SysEx pieces come from the sender that sent them");
  Expect(note != nullptr && Same(note->source, out) && note->velocity == 0,
         "a Note On with velocity 0 arrives as one, from its own sender");

  // A sender unsubscribed is heard no more: its note goes out cycles before
  // the other sender's marker, and only the marker arrives.
  Expect(snd_seq_disconnect_from(seq, port, out2.client, out2.port) == 0,
         "snd_seq_disconnect_from");
  peer.Send(1, {0x91, 0x41, 0x41});
  Settle(peer);
  peer.Send(0, {0x92, 0x42, 0x42});
  events = ReadEvents(seq, [](const std::vector<Received>& got) { return !got.empty(); });
  Expect(events.size() == 1 && Same(events[0].source, out), "an unsubscribed sender is not heard",
         std::to_string(events.size()) + " events");

  // What the library does not do, it says, and fails.
  Expect(snd_seq_set_client_pool_output(seq, 64) == -ENOSYS,
         "an unsupported call fails with -ENOSYS");
  snd_seq_close(seq);
}

// A reader that polls first, as Wine's does, with a blocking handle: what
// made the descriptor readable belonged to a subscription removed since.
// The read must come back at once, empty-handed, instead of waiting for
// whatever comes next (Wine reads holding its sequencer lock, so a wait
// there stalls its every MIDI call and the stop of its input thread).
void CheckReadableThenRemoved(Peer& peer) {
  snd_seq_t* seq = nullptr;
  Expect(snd_seq_open(&seq, "default", SND_SEQ_OPEN_DUPLEX, 0) == 0, "snd_seq_open, blocking");
  if (seq == nullptr) return;
  const int port = snd_seq_create_simple_port(
      seq, "blocking in", SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE,
      SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
  snd_seq_addr_t out{}, out2{};
  if (port < 0 || !FindPeerPort(seq, "out", out) || !FindPeerPort(seq, "out2", out2) ||
      snd_seq_connect_from(seq, port, out.client, out.port) != 0 ||
      snd_seq_connect_from(seq, port, out2.client, out2.port) != 0) {
    Expect(false, "a blocking reader subscribed to two senders");
    snd_seq_close(seq);
    return;
  }
  peer.Send(1, {0x93, 0x43, 0x43});
  Settle(peer);
  pollfd fd{};
  snd_seq_poll_descriptors(seq, &fd, 1, POLLIN);
  Expect(poll(&fd, 1, 1000) == 1, "the sender's note makes the descriptor readable");
  snd_seq_disconnect_from(seq, port, out2.client, out2.port);
  // Another sender's note comes later; a read that waits would return it.
  std::thread later([&peer] {
    std::this_thread::sleep_for(500ms);
    peer.Send(0, {0x94, 0x44, 0x44});
  });
  snd_seq_event_t* ev = nullptr;
  const int result = snd_seq_event_input(seq, &ev);
  later.join();
  char why[80];
  std::snprintf(why, sizeof why, "it returned %d after waiting for the next event (type %d)",
                result, ev != nullptr ? ev->type : -1);
  Expect(result < 0 && ev == nullptr,
         "a read after poll, whose events went with their subscription, returns at once", why);
  snd_seq_close(seq);
}

std::string AddrText(const snd_seq_addr_t& addr) {
  return std::to_string(addr.client) + ":" + std::to_string(addr.port);
}

std::string EventsText(const std::vector<Received>& events) {
  std::string text;
  for (const Received& r : events) {
    text += "type " + std::to_string(r.type) + " from " + AddrText(r.source) + " to " +
            AddrText(r.dest) + " about " + AddrText(r.addr) + "; ";
  }
  return text.empty() ? "no events" : text;
}

// The announcement of `type` about `addr` (any port of the client when
// `port` is false); null when none came.
const Received* FindNotice(const std::vector<Received>& events, int type,
                           const snd_seq_addr_t& addr, bool port = true) {
  for (const Received& r : events) {
    if (r.type == type && r.addr.client == addr.client && (!port || r.addr.port == addr.port))
      return &r;
  }
  return nullptr;
}

// Where `r` stands in `events`; -1 for none.
int IndexOf(const std::vector<Received>& events, const Received* r) {
  return r == nullptr ? -1 : static_cast<int>(r - events.data());
}

// The system client's announce port (0:1), as Chromium and other programs
// that watch for devices use it: client 0 is there when asked for, and a
// handle subscribed to 0:1 hears of JACK clients' MIDI ports as they come
// and go (PORT_START, PORT_EXIT; CLIENT_START before a client's first port,
// CLIENT_EXIT after its last), and of this process's handles too.
void CheckAnnounce() {
  snd_seq_t* seq = nullptr;
  Expect(snd_seq_open(&seq, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK) == 0,
         "announce: snd_seq_open");
  if (seq == nullptr) return;
  snd_seq_set_client_name(seq, "jseq-watch");
  // As Chromium makes its input port.
  const int port = snd_seq_create_simple_port(
      seq, "watch in", SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_NO_EXPORT,
      SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
  const snd_seq_addr_t me{static_cast<unsigned char>(snd_seq_client_id(seq)),
                          static_cast<unsigned char>(port)};

  // Client 0 where asked for, as real ALSA has it.
  snd_seq_client_info_t* client;
  snd_seq_port_info_t* info;
  snd_seq_client_info_alloca(&client);
  snd_seq_port_info_alloca(&info);
  const int client_result = snd_seq_get_any_client_info(seq, SND_SEQ_CLIENT_SYSTEM, client);
  Expect(client_result == 0 && std::strcmp(snd_seq_client_info_get_name(client), "System") == 0 &&
             snd_seq_client_info_get_type(client) == SND_SEQ_KERNEL_CLIENT &&
             snd_seq_client_info_get_num_ports(client) == 2,
         "announce: client 0 is the kernel client \"System\" with two ports",
         std::to_string(client_result));
  const int timer = snd_seq_get_any_port_info(seq, 0, SND_SEQ_PORT_SYSTEM_TIMER, info);
  Expect(timer == 0 && std::strcmp(snd_seq_port_info_get_name(info), "Timer") == 0 &&
             snd_seq_port_info_get_type(info) == 0,
         "announce: port 0:0 is \"Timer\", of type 0", std::to_string(timer));
  const int announce = snd_seq_get_any_port_info(seq, 0, SND_SEQ_PORT_SYSTEM_ANNOUNCE, info);
  Expect(announce == 0 && std::strcmp(snd_seq_port_info_get_name(info), "Announce") == 0 &&
             snd_seq_port_info_get_type(info) == 0 &&
             snd_seq_port_info_get_capability(info) ==
                 (SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ),
         "announce: port 0:1 is \"Announce\", of type 0, readable by subscription",
         std::to_string(announce));
  snd_seq_client_info_set_client(client, -1);
  const bool first = snd_seq_query_next_client(seq, client) == 0 &&
                     snd_seq_client_info_get_client(client) == SND_SEQ_CLIENT_SYSTEM;
  Expect(first, "announce: client 0 comes first in the listing, as in real ALSA");

  // The subscription, both ways of making it.
  snd_seq_port_subscribe_t* sub;
  snd_seq_port_subscribe_alloca(&sub);
  const snd_seq_addr_t announcer{SND_SEQ_CLIENT_SYSTEM, SND_SEQ_PORT_SYSTEM_ANNOUNCE};
  snd_seq_port_subscribe_set_sender(sub, &announcer);
  snd_seq_port_subscribe_set_dest(sub, &me);
  const int subscribed = snd_seq_subscribe_port(seq, sub);
  Expect(subscribed == 0, "announce: snd_seq_subscribe_port from 0:1", std::to_string(subscribed));
  Expect(snd_seq_unsubscribe_port(seq, sub) == 0, "announce: snd_seq_unsubscribe_port from 0:1");
  const int connected = snd_seq_connect_from(seq, port, 0, 1);
  Expect(connected == 0, "announce: snd_seq_connect_from 0:1", std::to_string(connected));
  Expect(snd_seq_connect_from(seq, port, 0, 1) == -EBUSY,
         "announce: subscribing to 0:1 twice is refused");

  // Another JACK client registers an audio port (no event) and a MIDI port.
  // JACK tells of a client's ports only while it is active, as every MIDI
  // program on the server is.
  jack_status_t status{};
  jack_client_t* other = jack_client_open("jseq-announcer", JackNoStartServer, &status);
  Expect(other != nullptr && jack_activate(other) == 0, "announce: a second JACK client opens");
  if (other == nullptr) {
    snd_seq_close(seq);
    return;
  }
  const std::string other_name = jack_get_client_name(other);
  jack_port_register(other, "audio", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
  jack_port_t* midi =
      jack_port_register(other, "midi out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
  auto events = ReadEvents(seq, [](const std::vector<Received>& got) {
    for (const Received& r : got) {
      if (r.type == SND_SEQ_EVENT_PORT_START) return true;
    }
    return false;
  });
  // Its address, as the listing has it.
  snd_seq_addr_t registered{};
  bool listed = false;
  snd_seq_client_info_set_client(client, -1);
  while (!listed && snd_seq_query_next_client(seq, client) == 0) {
    if (other_name != snd_seq_client_info_get_name(client)) continue;
    snd_seq_port_info_set_client(info, snd_seq_client_info_get_client(client));
    snd_seq_port_info_set_port(info, -1);
    while (snd_seq_query_next_port(seq, info) == 0) {
      if (std::strcmp(snd_seq_port_info_get_name(info), "midi out") == 0) {
        registered = *snd_seq_port_info_get_addr(info);
        listed = true;
      }
    }
  }
  Expect(listed, "announce: the new MIDI port is listed");
  const Received* started = FindNotice(events, SND_SEQ_EVENT_PORT_START, registered);
  const Received* client_started =
      FindNotice(events, SND_SEQ_EVENT_CLIENT_START, registered, false);
  Expect(
      listed && started != nullptr && Same(started->source, announcer) && Same(started->dest, me),
      "announce: PORT_START from 0:1 to the subscribed port, about the JACK port's address " +
          AddrText(registered),
      EventsText(events));
  Expect(client_started != nullptr && IndexOf(events, client_started) < IndexOf(events, started),
         "announce: CLIENT_START before the client's first port", EventsText(events));
  Expect(events.size() == 2, "announce: nothing for the audio port", EventsText(events));

  jack_port_unregister(other, midi);
  events = ReadEvents(seq, [](const std::vector<Received>& got) {
    for (const Received& r : got) {
      if (r.type == SND_SEQ_EVENT_CLIENT_EXIT) return true;
    }
    return false;
  });
  const Received* exited = FindNotice(events, SND_SEQ_EVENT_PORT_EXIT, registered);
  const Received* client_exited = FindNotice(events, SND_SEQ_EVENT_CLIENT_EXIT, registered, false);
  Expect(exited != nullptr && Same(exited->source, announcer) && Same(exited->dest, me),
         "announce: PORT_EXIT about " + AddrText(registered) + " once it is unregistered",
         EventsText(events));
  Expect(client_exited != nullptr && IndexOf(events, exited) < IndexOf(events, client_exited),
         "announce: CLIENT_EXIT after the client's last MIDI port", EventsText(events));
  jack_client_close(other);

  // A handle of this process: Chromium stops its event thread on the
  // CLIENT_EXIT of its own other handle.
  snd_seq_t* second = nullptr;
  snd_seq_open(&second, "default", SND_SEQ_OPEN_OUTPUT, 0);
  const snd_seq_addr_t second_port{
      static_cast<unsigned char>(second != nullptr ? snd_seq_client_id(second) : 0),
      static_cast<unsigned char>(
          second != nullptr
              ? snd_seq_create_simple_port(second, "second out",
                                           SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ,
                                           SND_SEQ_PORT_TYPE_MIDI_GENERIC)
              : 0)};
  events = ReadEvents(seq, [&](const std::vector<Received>& got) {
    return FindNotice(got, SND_SEQ_EVENT_PORT_START, second_port) != nullptr;
  });
  Expect(FindNotice(events, SND_SEQ_EVENT_PORT_START, second_port) != nullptr,
         "announce: PORT_START for a port of another handle of this process", EventsText(events));
  if (second != nullptr) snd_seq_close(second);
  events = ReadEvents(seq, [&](const std::vector<Received>& got) {
    return FindNotice(got, SND_SEQ_EVENT_CLIENT_EXIT, second_port, false) != nullptr;
  });
  Expect(FindNotice(events, SND_SEQ_EVENT_CLIENT_EXIT, second_port, false) != nullptr,
         "announce: CLIENT_EXIT when another handle of this process closes", EventsText(events));

  // Unsubscribed, nothing more comes.
  Expect(snd_seq_disconnect_from(seq, port, 0, 1) == 0, "announce: snd_seq_disconnect_from 0:1");
  Expect(snd_seq_disconnect_from(seq, port, 0, 1) == -ENOENT,
         "announce: disconnecting from 0:1 twice fails");
  other = jack_client_open("jseq-announcer", JackNoStartServer, &status);
  if (other != nullptr && jack_activate(other) == 0) {
    jack_port_register(other, "midi out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    std::this_thread::sleep_for(300ms);
    events = ReadEvents(seq, [](const std::vector<Received>& got) { return !got.empty(); });
    Expect(events.empty(), "announce: nothing arrives once unsubscribed", EventsText(events));
    jack_client_close(other);
  }
  snd_seq_close(seq);
}

// torvane's ALSA ports hear the announce port: a MIDI port that comes and
// one that goes each move the count a station waits on.
void CheckPortNotices() {
  std::string error;
  const std::unique_ptr<torvane::MidiPorts> ports =
      torvane::OpenMidiPorts("alsa", "jseq-notices", error);
  torvane::Doorbell* bell = ports ? ports->PortChanges() : nullptr;
  Expect(bell != nullptr, "notices: the ALSA ports offer port-change notices", error);
  if (bell == nullptr) return;
  std::this_thread::sleep_for(200ms);  // our own client's start is past
  std::int32_t seen = bell->Seen();
  jack_status_t status{};
  jack_client_t* other = jack_client_open("jseq-plugged", JackNoStartServer, &status);
  if (other == nullptr || jack_activate(other) != 0) {
    Expect(false, "notices: a JACK client to plug in opens");
    if (other != nullptr) jack_client_close(other);
    return;
  }
  jack_port_t* port =
      jack_port_register(other, "midi out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
  bell->WaitPast(seen, 3s);
  Expect(port != nullptr && bell->Seen() != seen, "notices: a port that appears rings");
  std::this_thread::sleep_for(200ms);
  seen = bell->Seen();
  if (port != nullptr) jack_port_unregister(other, port);
  bell->WaitPast(seen, 3s);
  Expect(bell->Seen() != seen, "notices: a port that goes rings");
  jack_client_close(other);
}

}  // namespace

int main() {
  std::unique_ptr<Peer> opened = OpenPeer();
  if (opened == nullptr) {
    std::printf("FAIL - the JACK peer could not open (is JACK_DEFAULT_SERVER running?)\n");
    return 1;
  }
  Peer& peer = *opened;
  try {
    CheckRtMidi(peer);
  } catch (const RtMidiError& e) {
    Expect(false, "RtMidi over the ALSA sequencer", e.getMessage());
  }
  CheckRawApi(peer);
  CheckReadableThenRemoved(peer);
  CheckAnnounce();
  CheckPortNotices();
  std::printf("%d failed\n", failures);
  return failures == 0 ? 0 : 1;
}
