/*
 * Keeps the two-way mapping between sequencer addresses and JACK port names, in a single
 * process-wide State. This process's handles and the server's other clients draw their numbers
 * from one range; the others are numbered the first time Snapshot() or AddrOfJackPort() meets
 * their names, and JackPortOf() goes the opposite way. Lookups on the server go through one query
 * client, which opens with the first handle and closes with the last. Nothing here takes the lock,
 * so callers hold StateMutex() throughout.
 */
#include "registry.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>

#include "jack_client.h"

namespace jackseq {

namespace {

// The two maps are inverses of each other and only grow, so a port that vanishes and returns under
// the same name gets its old number back.
struct ForeignClient {
  std::string name;
  std::map<std::string, int> port_numbers;
  std::map<int, std::string> port_names;
};

// A number is a key in `handles` or in `foreign`, never in both. The handles are not owned here:
// RemoveHandle() only forgets the pointer, and snd_seq_close() deletes it.
struct State {
  std::map<int, snd_seq_t*> handles;
  std::map<std::string, int> foreign_ids;
  std::map<int, ForeignClient> foreign;
  jack_client_t* query = nullptr;
  std::uint64_t serials = 0;
  std::multiset<std::string> closing;  // JACK names of handles' clients closing
};

// Clients below 128 are the kernel's own (RtMidi skips client 0), and 254
// and 255 stand for "subscribers" and "everyone". A closed handle's number is
// given out again, as the kernel does: RtMidi opens a handle for every port.
constexpr int kFirstClient = 128;
constexpr int kLastClient = 253;

State& state() {
  static State* s = new State();  // lives to the very end: handles may close late
  return *s;
}

// Picks the lowest number that neither map uses: with a handle on 128 and a foreign client on 129
// it returns 130. Foreign entries are never erased, so their numbers stay taken after the client
// has left the server.
int FreeClientNumber() {
  const State& s = state();
  for (int id = kFirstClient; id <= kLastClient; ++id) {
    if (s.handles.count(id) == 0 && s.foreign.count(id) == 0) return id;
  }
  return -1;
}

int ForeignClientId(const std::string& name) {
  State& s = state();
  auto found = s.foreign_ids.find(name);
  if (found != s.foreign_ids.end()) return found->second;
  const int id = FreeClientNumber();
  if (id < 0) return -1;
  s.foreign_ids[name] = id;
  s.foreign[id].name = name;
  return id;
}

int ForeignPortNumber(int client, const std::string& short_name) {
  ForeignClient& c = state().foreign[client];
  auto found = c.port_numbers.find(short_name);
  if (found != c.port_numbers.end()) return found->second;
  // The count of names so far is the next free number, since none is ever removed: the third name
  // gets 2.
  const int number = static_cast<int>(c.port_numbers.size());
  c.port_numbers[short_name] = number;
  c.port_names[number] = short_name;
  return number;
}

std::set<std::string> OwnJackNames() {
  std::set<std::string> names;
  for (const auto& [id, seq] : state().handles) {
    if (seq->link) names.insert(seq->link->name());
  }
  names.insert(state().closing.begin(), state().closing.end());
  return names;
}

// Splits at the first colon, so "a:b:c" gives client "a" and port "b:c". Without a colon both
// outputs are left untouched.
bool SplitPortName(const std::string& full, std::string& client, std::string& port) {
  const auto colon = full.find(':');
  if (colon == std::string::npos) return false;
  client = full.substr(0, colon);
  port = full.substr(colon + 1);
  return true;
}

}  // namespace

std::mutex& StateMutex() {
  static std::mutex* mutex = new std::mutex();
  return *mutex;
}

int AddHandle(snd_seq_t* seq) {
  State& s = state();
  if (s.handles.empty() && s.query == nullptr) {
    s.query = OpenJackClient("jack-seq-query");
    if (s.query == nullptr) return -ENOENT;
  }
  const int id = FreeClientNumber();
  if (id < 0) {
    // With no handle registered, RemoveHandle() would not come to close the query client just
    // opened, so it is closed here.
    if (s.handles.empty()) {
      jack_client_close(s.query);
      s.query = nullptr;
    }
    return -ENOSPC;
  }
  seq->id = id;
  // Counting starts at 1, which leaves 0 for foreign clients. The serial tells apart two handles
  // that held the same number one after the other.
  seq->serial = ++s.serials;
  s.handles[id] = seq;
  return 0;
}

void RemoveHandle(snd_seq_t* seq) {
  State& s = state();
  s.handles.erase(seq->id);
  if (s.handles.empty() && s.query != nullptr) {
    jack_client_close(s.query);
    s.query = nullptr;
  }
}

void BeginClosing(const std::string& jack_name) { state().closing.insert(jack_name); }

void EndClosing(const std::string& jack_name) {
  auto found = state().closing.find(jack_name);
  // Erases by iterator to drop one entry; erasing by value would also drop an equal name that
  // another handle is still closing.
  if (found != state().closing.end()) state().closing.erase(found);
}

snd_seq_t* HandleById(int client) {
  auto found = state().handles.find(client);
  return found == state().handles.end() ? nullptr : found->second;
}

jack_client_t* QueryClient() { return state().query; }

std::vector<ClientView> Snapshot() {
  State& s = state();
  std::map<int, ClientView> clients;
  for (const auto& [id, seq] : s.handles) {
    ClientView& view = clients[id];
    view.client = id;
    view.serial = seq->serial;
    view.name = seq->name;
    for (const auto& [number, port] : seq->ports) view.ports.push_back({number, port});
  }
  if (s.query == nullptr) return {};
  const std::set<std::string> own = OwnJackNames();
  const char** names = jack_get_ports(s.query, nullptr, JACK_DEFAULT_MIDI_TYPE, 0);
  for (const char** name = names; name != nullptr && *name != nullptr; ++name) {
    std::string client_name, port_name;
    if (!SplitPortName(*name, client_name, port_name)) continue;
    // Ports of own clients were listed from the handles above, or belong to a handle being closed.
    // The lane test also hides lanes that other processes made.
    if (own.count(client_name) != 0 || IsLaneName(port_name)) continue;
    jack_port_t* jack_port = jack_port_by_name(s.query, *name);
    if (jack_port == nullptr) continue;  // gone meanwhile
    const int flags = jack_port_flags(jack_port);
    const int id = ForeignClientId(client_name);
    if (id < 0) continue;  // every number taken
    Port info;
    info.name = port_name;
    // The direction is seen from outside: a JACK output is a port that others read from.
    info.caps = (flags & JackPortIsOutput) ? SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ
                                           : SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE;
    info.type = SND_SEQ_PORT_TYPE_MIDI_GENERIC |
                ((flags & JackPortIsPhysical) ? SND_SEQ_PORT_TYPE_HARDWARE | SND_SEQ_PORT_TYPE_PORT
                                              : SND_SEQ_PORT_TYPE_APPLICATION);
    info.midi_channels = 16;
    ClientView& view = clients[id];
    view.client = id;
    view.name = client_name;
    view.ports.push_back({ForeignPortNumber(id, port_name), info});
  }
  if (names != nullptr) jack_free(names);

  std::vector<ClientView> list;
  // The map yields clients in ascending order, which snd_seq_query_next_client() needs, as it
  // takes the first number above the given one. Ports are sorted because the server may list them
  // in another order than they were numbered.
  for (auto& [id, view] : clients) {
    std::sort(view.ports.begin(), view.ports.end(),
              [](const PortView& a, const PortView& b) { return a.port < b.port; });
    list.push_back(std::move(view));
  }
  return list;
}

std::string JackPortOf(const snd_seq_addr_t& addr, bool sender) {
  State& s = state();
  if (snd_seq_t* seq = HandleById(addr.client)) {
    auto port = seq->ports.find(addr.port);
    if (port == seq->ports.end() || !seq->link) return {};
    // A port may have a JACK port for one direction only; the missing one has slot -1 and gives an
    // empty name.
    const int slot = sender ? port->second.out_slot : port->second.in_slot;
    return slot >= 0 ? seq->link->PortName(slot) : std::string();
  }
  auto client = s.foreign.find(addr.client);
  if (client == s.foreign.end()) {
    Snapshot();  // a number from a listing this process has not made yet
    client = s.foreign.find(addr.client);
  }
  if (client == s.foreign.end() || s.query == nullptr) return {};
  auto port = client->second.port_names.find(addr.port);
  if (port == client->second.port_names.end()) return {};
  const std::string full = client->second.name + ":" + port->second;
  // The number outlives the port, so the server is asked whether the port still exists before its
  // name is returned.
  jack_port_t* jack_port = jack_port_by_name(s.query, full.c_str());
  if (jack_port == nullptr) return {};
  const int flags = jack_port_flags(jack_port);
  return (flags & (sender ? JackPortIsOutput : JackPortIsInput)) ? full : std::string();
}

std::optional<snd_seq_addr_t> AddrOfJackPort(const std::string& full_name) {
  std::string client_name, port_name;
  if (!SplitPortName(full_name, client_name, port_name)) return std::nullopt;
  for (const auto& [id, seq] : state().handles) {
    if (!seq->link || seq->link->name() != client_name) continue;
    for (const auto& [number, port] : seq->ports) {
      // Both directions of a port lead to the same sequencer address. Lanes are not searched.
      for (int slot : {port.in_slot, port.out_slot}) {
        if (slot >= 0 && seq->link->PortName(slot) == full_name) {
          return snd_seq_addr_t{static_cast<unsigned char>(id), static_cast<unsigned char>(number)};
        }
      }
    }
    // Stops here when an own client has no such port, for instance for a lane; going on would give
    // this process's own JACK client a second, foreign number.
    return std::nullopt;
  }
  const int id = ForeignClientId(client_name);
  if (id < 0) return std::nullopt;
  return snd_seq_addr_t{static_cast<unsigned char>(id),
                        static_cast<unsigned char>(ForeignPortNumber(id, port_name))};
}

std::string LaneName(const std::string& port_name, const snd_seq_addr_t& sender) {
  return port_name + "~" + std::to_string(sender.client) + ":" + std::to_string(sender.port);
}

bool IsLaneName(const std::string& short_name) {
  // Searches from the end because the port name may itself contain a tilde. For "In~129:0" the
  // tail is "129:0", with digits on both sides of the colon, so it is a lane; "In~129:" and
  // "In~a:0" are not.
  const auto tilde = short_name.rfind('~');
  if (tilde == std::string::npos) return false;
  const std::string tail = short_name.substr(tilde + 1);
  const auto colon = tail.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == tail.size()) return false;
  return std::all_of(tail.begin(), tail.end(),
                     [](char c) { return c == ':' || (c >= '0' && c <= '9'); });
}

}  // namespace jackseq
