// The sequencer's clients, ports, subscriptions and queues.
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "announce.h"
#include "diag.h"
#include "info_structs.h"
#include "registry.h"
#include "seq_api.h"

using jackseq::StateMutex;

namespace jackseq {

namespace {

using Lock = std::lock_guard<std::mutex>;

std::string ProgramName() {
  char buffer[256] = {};
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return "jack-seq";
  std::string path(buffer, static_cast<std::size_t>(n));
  return path.substr(path.rfind('/') + 1);
}

void FillClientInfo(const ClientView& view, snd_seq_client_info_t* info) {
  info->client = view.client;
  info->type = view.client == SND_SEQ_CLIENT_SYSTEM ? SND_SEQ_KERNEL_CLIENT : SND_SEQ_USER_CLIENT;
  CopyName(info->name, sizeof info->name, view.name.c_str());
  info->num_ports = static_cast<int>(view.ports.size());
  info->card = -1;
  info->pid = -1;
}

void FillPortInfo(int client, const PortView& view, snd_seq_port_info_t* info) {
  info->addr.client = static_cast<unsigned char>(client);
  info->addr.port = static_cast<unsigned char>(view.port);
  CopyName(info->name, sizeof info->name, view.info.name.c_str());
  info->capability = view.info.caps;
  info->type = view.info.type;
  info->midi_channels = view.info.midi_channels;
  info->midi_voices = view.info.midi_voices;
  info->synth_voices = view.info.synth_voices;
  info->timestamping = view.info.timestamping;
  info->timestamp_real = view.info.timestamp_real;
  info->timestamp_queue = view.info.timestamp_queue;
  info->read_use = 0;
  info->write_use = 0;
}

// Every client, as the queries show them: the system client first, as
// real ALSA lists it (client 0, "System", with the ports 0 "Timer" and 1
// "Announce", both of type 0), then Snapshot()'s. Programs that watch for
// devices look it up (Chromium asks for client 0 when it lists, and
// subscribes to 0:1). Listing it is safe for the ones that enumerate: they
// skip it as they skip the kernel's, by number or by type. RtMidi's ALSA
// backend passes over client 0 and over ports whose type has none of
// MIDI_GENERIC, SYNTH and APPLICATION; Wine's winealsa adds no port whose type
// is 0; Chromium exports only MIDI_GENERIC ports. The announcements
// (announce.h) never name client 0: it neither starts nor exits.
std::vector<ClientView> Listing() {
  std::vector<ClientView> clients = Snapshot();
  clients.insert(clients.begin(), SystemClient());
  return clients;
}

const ClientView* FindClient(const std::vector<ClientView>& clients, int client) {
  for (const ClientView& view : clients) {
    if (view.client == client) return &view;
  }
  return nullptr;
}

// A JACK port for one direction of an ALSA port. Names must be unique in a
// JACK client, ALSA's need not be.
int AddJackPort(JackLink& link, const std::string& name, bool output) {
  int slot = link.AddPort(name, output);
  for (int n = 2; slot == -EBUSY && n < 100; ++n)
    slot = link.AddPort(name + " #" + std::to_string(n), output);
  return slot;
}

void RemoveJackPorts(JackLink& link, Port& port) {
  for (const Lane& lane : port.lanes) link.RemovePort(lane.slot);
  port.lanes.clear();
  if (port.in_slot >= 0) link.RemovePort(port.in_slot);
  if (port.out_slot >= 0) link.RemovePort(port.out_slot);
  port.in_slot = port.out_slot = -1;
}

bool SameAddr(const snd_seq_addr_t& a, const snd_seq_addr_t& b) {
  return a.client == b.client && a.port == b.port;
}

// JACK applies a connection once it has rebuilt its graph, a cycle or two
// later; the sequencer's callers expect a subscription to carry events as
// soon as it is made.
void WaitForGraph(snd_seq_t* seq) {
  using namespace std::chrono_literals;
  if (seq->link && seq->link->WaitCycles(3, 500ms)) return;
  jack_client_t* query = QueryClient();
  const double rate = query != nullptr ? jack_get_sample_rate(query) : 0;
  const double period = rate > 0 ? jack_get_buffer_size(query) / rate : 0.01;
  std::this_thread::sleep_for(std::chrono::duration<double>(std::min(3 * period, 0.5)));
}

bool IsAnnouncePort(const snd_seq_addr_t& addr) {
  return addr.client == SND_SEQ_CLIENT_SYSTEM && addr.port == SND_SEQ_PORT_SYSTEM_ANNOUNCE;
}

}  // namespace

int Subscribe(snd_seq_t* seq, const snd_seq_addr_t& sender, const snd_seq_addr_t& dest) {
  if (IsAnnouncePort(sender)) {
    // No JACK connection: the announcements come from the watcher (announce.h).
    Lock lock(StateMutex());
    if (HandleById(dest.client) == nullptr) {
      return Unsupported("snd_seq_subscribe_port",
                         "the announce port to a port of another program");
    }
    return AnnounceSubscribe(HandleById(dest.client), dest.port);
  }
  {
    Lock lock(StateMutex());
    const std::string from = JackPortOf(sender, true);
    if (from.empty()) return -EINVAL;
    std::string to;
    snd_seq_t* owner = HandleById(dest.client);
    Port* into = nullptr;
    int lane = -1;
    if (owner != nullptr) {
      auto port = owner->ports.find(dest.port);
      if (port == owner->ports.end() || port->second.in_slot < 0) return -EINVAL;
      into = &port->second;
      for (const Lane& existing : into->lanes) {
        if (SameAddr(existing.sender, sender)) return -EBUSY;
      }
      lane = owner->link->AddPort(LaneName(into->name, sender), false);
      if (lane < 0) return lane;
      to = owner->link->PortName(lane);
    } else {
      to = JackPortOf(dest, false);
      if (to.empty()) return -EINVAL;
    }
    jack_client_t* via = seq->link ? seq->link->client() : QueryClient();
    const int result = jack_connect(via, from.c_str(), to.c_str());
    if (result != 0) {
      if (lane >= 0) owner->link->RemovePort(lane);
      return result == EEXIST ? -EBUSY : -EPERM;
    }
    if (into != nullptr) into->lanes.push_back({sender, lane});
  }
  WaitForGraph(seq);
  return 0;
}

int Unsubscribe(snd_seq_t* seq, const snd_seq_addr_t& sender, const snd_seq_addr_t& dest) {
  if (IsAnnouncePort(sender)) {
    AnnounceWatcherPtr idle;  // let go of after the lock: its thread takes it
    Lock lock(StateMutex());
    snd_seq_t* owner = HandleById(dest.client);
    const int result = owner != nullptr ? AnnounceUnsubscribe(owner, dest.port) : -ENOENT;
    idle = AnnounceTakeIdle();
    return result;
  }
  Lock lock(StateMutex());
  const std::string from = JackPortOf(sender, true);
  jack_client_t* via = seq->link ? seq->link->client() : QueryClient();
  if (snd_seq_t* owner = HandleById(dest.client)) {
    auto port = owner->ports.find(dest.port);
    if (port == owner->ports.end()) return -ENOENT;
    auto& lanes = port->second.lanes;
    for (auto lane = lanes.begin(); lane != lanes.end(); ++lane) {
      if (!SameAddr(lane->sender, sender)) continue;
      // A sender that is gone took its connection with it.
      if (!from.empty())
        jack_disconnect(via, from.c_str(), owner->link->PortName(lane->slot).c_str());
      owner->link->RemovePort(lane->slot);
      lanes.erase(lane);
      return 0;
    }
    return -ENOENT;
  }
  const std::string to = JackPortOf(dest, false);
  if (from.empty() || to.empty()) return -ENOENT;
  return jack_disconnect(via, from.c_str(), to.c_str()) == 0 ? 0 : -ENOENT;
}

int ControlQueue(snd_seq_t* seq, int queue, int type, int value, const char* function) {
  Lock lock(StateMutex());
  auto found = seq->queues.find(queue);
  if (found == seq->queues.end()) return -EINVAL;
  Queue& q = found->second;
  switch (type) {
    case SND_SEQ_EVENT_START:
      q.running = true;
      q.start_usec = jack_get_time();
      return 0;
    case SND_SEQ_EVENT_CONTINUE:
      q.running = true;
      return 0;
    case SND_SEQ_EVENT_STOP:
      q.running = false;
      return 0;
    case SND_SEQ_EVENT_TEMPO:
      q.tempo = static_cast<unsigned>(value);
      return 0;
    default:
      return Unsupported(function, "queue controls other than start, stop, continue and tempo");
  }
}

}  // namespace jackseq

using namespace jackseq;

// --- Opening and closing ----------------------------------------------------

extern "C" int snd_seq_open(snd_seq_t** handle, const char* name, int streams, int mode) {
  if (handle == nullptr) return -EINVAL;
  *handle = nullptr;
  if (name != nullptr && std::strcmp(name, "default") != 0 && std::strcmp(name, "hw") != 0) {
    return Unsupported("snd_seq_open", "sequencers other than \"default\" and \"hw\"");
  }
  auto* seq = new (std::nothrow) _snd_seq();
  if (seq == nullptr) return -ENOMEM;
  seq->streams = streams;
  seq->nonblock = (mode & SND_SEQ_NONBLOCK) != 0;
  seq->name = ProgramName();
  seq->event_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE);
  if (seq->event_fd < 0) {
    const int err = -errno;
    delete seq;
    return err;
  }
  int err;
  {
    Lock lock(StateMutex());
    err = AddHandle(seq);
    if (err == 0) AnnounceChanged();
  }
  if (err < 0) {
    ::close(seq->event_fd);
    delete seq;
    ReportError("snd_seq_open", err,
                err == -ENOENT
                    ? "no JACK server is running (JACK_DEFAULT_SERVER names the one to use)"
                    : "every client number is taken");
    return err;
  }
  *handle = seq;
  return 0;
}

extern "C" int snd_seq_open_lconf(snd_seq_t** handle, const char* name, int streams, int mode,
                                  snd_config_t*) {
  return snd_seq_open(handle, name, streams, mode);
}

extern "C" int snd_seq_close(snd_seq_t* seq) {
  if (seq == nullptr) return -EINVAL;
  std::unique_ptr<JackLink> link;
  std::string jack_name;
  AnnounceWatcherPtr idle;
  {
    Lock lock(StateMutex());
    link = std::move(seq->link);
    if (link) {
      jack_name = link->name();
      BeginClosing(jack_name);
    }
    seq->ports.clear();
    AnnounceForget(seq);  // nothing is written to its event fd after this
    RemoveHandle(seq);
    AnnounceChanged();  // its exit, for the others (Chromium waits for its own)
    idle = AnnounceTakeIdle();
  }
  idle.reset();
  link.reset();  // deactivates and closes: no cycle runs past this point
  if (!jack_name.empty()) {
    Lock lock(StateMutex());
    EndClosing(jack_name);
  }
  {
    // After any read of the event fd in progress on another thread (a
    // client's input thread that is still winding down; RtMidi's ALSA input
    // may not have joined its own by now).
    std::lock_guard<std::mutex> input(seq->in_mutex);
    ::close(seq->event_fd);
    seq->event_fd = -1;
  }
  delete seq;
  return 0;
}

extern "C" const char* snd_seq_name(snd_seq_t*) { return "default"; }
extern "C" snd_seq_type_t snd_seq_type(snd_seq_t*) { return SND_SEQ_TYPE_HW; }

extern "C" int snd_seq_nonblock(snd_seq_t* seq, int nonblock) {
  seq->nonblock = nonblock != 0;
  return 0;
}

// --- Clients -----------------------------------------------------------------

extern "C" int snd_seq_client_id(snd_seq_t* seq) { return seq->id; }

extern "C" int snd_seq_set_client_name(snd_seq_t* seq, const char* name) {
  if (name == nullptr) return -EINVAL;
  Lock lock(StateMutex());
  // A JACK client cannot be renamed: the name reaches JACK only when the
  // first port opens the client, which is after this in Wine and RtMidi.
  seq->name = name;
  return 0;
}

extern "C" int snd_seq_get_any_client_info(snd_seq_t*, int client, snd_seq_client_info_t* info) {
  Lock lock(StateMutex());
  const auto clients = Listing();
  const ClientView* view = FindClient(clients, client);
  if (view == nullptr) return -ENOENT;
  FillClientInfo(*view, info);
  return 0;
}

extern "C" int snd_seq_get_client_info(snd_seq_t* seq, snd_seq_client_info_t* info) {
  return snd_seq_get_any_client_info(seq, seq->id, info);
}

extern "C" int snd_seq_set_client_info(snd_seq_t* seq, snd_seq_client_info_t* info) {
  for (unsigned char bits : info->event_filter) {
    if (bits != 0) return Unsupported("snd_seq_set_client_info", "event filters");
  }
  return snd_seq_set_client_name(seq, info->name);
}

extern "C" int snd_seq_query_next_client(snd_seq_t*, snd_seq_client_info_t* info) {
  Lock lock(StateMutex());
  for (const ClientView& view : Listing()) {
    if (view.client > info->client) {
      FillClientInfo(view, info);
      return 0;
    }
  }
  return -ENOENT;
}

// --- Ports -------------------------------------------------------------------

extern "C" int snd_seq_query_next_port(snd_seq_t*, snd_seq_port_info_t* info) {
  Lock lock(StateMutex());
  const auto clients = Listing();
  const ClientView* view = FindClient(clients, info->addr.client);
  if (view == nullptr) return -ENOENT;
  // The port number is a byte: -1 (255) asks for the first port.
  const int after = (info->addr.port + 1) & 0xFF;
  for (const PortView& port : view->ports) {
    if (port.port >= after) {
      FillPortInfo(view->client, port, info);
      return 0;
    }
  }
  return -ENOENT;
}

extern "C" int snd_seq_get_any_port_info(snd_seq_t*, int client, int port,
                                         snd_seq_port_info_t* info) {
  Lock lock(StateMutex());
  const auto clients = Listing();
  const ClientView* view = FindClient(clients, client);
  if (view == nullptr) return -ENOENT;
  for (const PortView& p : view->ports) {
    if (p.port == port) {
      FillPortInfo(client, p, info);
      return 0;
    }
  }
  return -ENOENT;
}

extern "C" int snd_seq_get_port_info(snd_seq_t* seq, int port, snd_seq_port_info_t* info) {
  return snd_seq_get_any_port_info(seq, seq->id, port, info);
}

extern "C" int snd_seq_create_port(snd_seq_t* seq, snd_seq_port_info_t* info) {
  if (info == nullptr) return -EINVAL;
  Lock lock(StateMutex());
  int number = -1;
  if (info->port_specified) {
    number = info->addr.port;
    if (seq->ports.count(number) != 0) return -EBUSY;
  } else {
    for (int n = 0; n < SND_SEQ_ADDRESS_UNKNOWN && number < 0; ++n) {
      if (seq->ports.count(n) == 0) number = n;
    }
    if (number < 0) return -ENOMEM;
  }
  if (!seq->link) {
    int err = 0;
    seq->link = JackLink::Open(seq->name, seq->event_fd, err);
    if (!seq->link) return err;
  }
  Port port;
  port.name = info->name[0] != '\0' ? info->name : "port-" + std::to_string(number);
  port.caps = info->capability;
  port.type = info->type;
  port.midi_channels = info->midi_channels;
  port.midi_voices = info->midi_voices;
  port.synth_voices = info->synth_voices;
  port.timestamping = info->timestamping;
  port.timestamp_real = info->timestamp_real;
  port.timestamp_queue = info->timestamp_queue;
  // Others write into a port with WRITE and read from one with READ; a JACK
  // port goes one way only, so a port that does both gets two.
  const bool in = (port.caps & SND_SEQ_PORT_CAP_WRITE) != 0;
  const bool out = (port.caps & SND_SEQ_PORT_CAP_READ) != 0;
  if (in) {
    port.in_slot = AddJackPort(*seq->link, out ? port.name + " (in)" : port.name, false);
    if (port.in_slot < 0) return port.in_slot;
  }
  if (out) {
    port.out_slot = AddJackPort(*seq->link, in ? port.name + " (out)" : port.name, true);
    if (port.out_slot < 0) {
      const int err = port.out_slot;
      RemoveJackPorts(*seq->link, port);
      return err;
    }
  }
  seq->ports[number] = std::move(port);
  info->addr.client = static_cast<unsigned char>(seq->id);
  info->addr.port = static_cast<unsigned char>(number);
  AnnounceChanged();
  return 0;
}

extern "C" int snd_seq_create_simple_port(snd_seq_t* seq, const char* name, unsigned int caps,
                                          unsigned int type) {
  snd_seq_port_info_t info{};
  CopyName(info.name, sizeof info.name, name);
  info.capability = caps;
  info.type = type;
  info.midi_channels = 16;
  const int err = snd_seq_create_port(seq, &info);
  return err < 0 ? err : info.addr.port;
}

extern "C" int snd_seq_delete_port(snd_seq_t* seq, int number) {
  AnnounceWatcherPtr idle;  // let go of after the lock: its thread takes it
  Lock lock(StateMutex());
  auto port = seq->ports.find(number);
  if (port == seq->ports.end()) return -ENOENT;
  if (seq->link) RemoveJackPorts(*seq->link, port->second);
  seq->ports.erase(port);
  AnnounceForgetPort(seq, number);
  AnnounceChanged();
  idle = AnnounceTakeIdle();
  return 0;
}

extern "C" int snd_seq_delete_simple_port(snd_seq_t* seq, int port) {
  return snd_seq_delete_port(seq, port);
}

extern "C" int snd_seq_set_port_info(snd_seq_t* seq, int number, snd_seq_port_info_t* info) {
  Lock lock(StateMutex());
  auto found = seq->ports.find(number);
  if (found == seq->ports.end()) return -ENOENT;
  Port& port = found->second;
  if (info->capability != port.caps)
    return Unsupported("snd_seq_set_port_info", "changing a port's capabilities");
  if (port.name != info->name && seq->link) {
    const bool both = port.in_slot >= 0 && port.out_slot >= 0;
    const std::string name = info->name;
    if (port.in_slot >= 0) seq->link->Rename(port.in_slot, both ? name + " (in)" : name);
    if (port.out_slot >= 0) seq->link->Rename(port.out_slot, both ? name + " (out)" : name);
  }
  port.name = info->name;
  port.type = info->type;
  port.midi_channels = info->midi_channels;
  port.timestamping = info->timestamping;
  port.timestamp_real = info->timestamp_real;
  port.timestamp_queue = info->timestamp_queue;
  return 0;
}

// --- Subscriptions -------------------------------------------------------------

extern "C" int snd_seq_subscribe_port(snd_seq_t* seq, snd_seq_port_subscribe_t* sub) {
  return Subscribe(seq, sub->sender, sub->dest);
}

extern "C" int snd_seq_unsubscribe_port(snd_seq_t* seq, snd_seq_port_subscribe_t* sub) {
  return Unsubscribe(seq, sub->sender, sub->dest);
}

namespace {
snd_seq_addr_t Addr(int client, int port) {
  return snd_seq_addr_t{static_cast<unsigned char>(client), static_cast<unsigned char>(port)};
}
}  // namespace

extern "C" int snd_seq_connect_from(snd_seq_t* seq, int my_port, int src_client, int src_port) {
  return Subscribe(seq, Addr(src_client, src_port), Addr(seq->id, my_port));
}

extern "C" int snd_seq_connect_to(snd_seq_t* seq, int my_port, int dest_client, int dest_port) {
  return Subscribe(seq, Addr(seq->id, my_port), Addr(dest_client, dest_port));
}

extern "C" int snd_seq_disconnect_from(snd_seq_t* seq, int my_port, int src_client, int src_port) {
  return Unsubscribe(seq, Addr(src_client, src_port), Addr(seq->id, my_port));
}

extern "C" int snd_seq_disconnect_to(snd_seq_t* seq, int my_port, int dest_client, int dest_port) {
  return Unsubscribe(seq, Addr(seq->id, my_port), Addr(dest_client, dest_port));
}

// --- Queues ----------------------------------------------------------------------
// Only what timestamps need: incoming events are stamped with the time since
// their port's queue started.

namespace {
constexpr int kQueues = 32;  // as many as the kernel's sequencer has
}  // namespace

extern "C" int snd_seq_alloc_named_queue(snd_seq_t* seq, const char* name) {
  Lock lock(StateMutex());
  for (int id = 0; id < kQueues; ++id) {
    if (seq->queues.count(id) != 0) continue;
    seq->queues[id].name = name != nullptr ? name : "";
    return id;
  }
  return -ENOMEM;
}

extern "C" int snd_seq_alloc_queue(snd_seq_t* seq) {
  return snd_seq_alloc_named_queue(seq, nullptr);
}

extern "C" int snd_seq_free_queue(snd_seq_t* seq, int queue) {
  Lock lock(StateMutex());
  return seq->queues.erase(queue) != 0 ? 0 : -EINVAL;
}

extern "C" int snd_seq_set_queue_tempo(snd_seq_t* seq, int queue, snd_seq_queue_tempo_t* tempo) {
  Lock lock(StateMutex());
  auto found = seq->queues.find(queue);
  if (found == seq->queues.end()) return -EINVAL;
  if (tempo->tempo > 0) found->second.tempo = tempo->tempo;
  if (tempo->ppq > 0) found->second.ppq = tempo->ppq;
  return 0;
}

extern "C" int snd_seq_get_queue_tempo(snd_seq_t* seq, int queue, snd_seq_queue_tempo_t* tempo) {
  Lock lock(StateMutex());
  auto found = seq->queues.find(queue);
  if (found == seq->queues.end()) return -EINVAL;
  *tempo = snd_seq_queue_tempo_t{};
  tempo->queue = queue;
  tempo->tempo = found->second.tempo;
  tempo->ppq = found->second.ppq;
  return 0;
}

extern "C" int snd_seq_control_queue(snd_seq_t* seq, int queue, int type, int value,
                                     snd_seq_event_t*) {
  return ControlQueue(seq, queue, type, value, "snd_seq_control_queue");
}
