// Every sequencer client this process can see: its own handles, and the
// JACK server's other clients, one sequencer client per JACK client name.
// Numbers handed out stay with their names for the life of the process.
#pragma once

#include <alsa/asoundlib.h>
#include <jack/jack.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "seq_handle.h"

namespace jackseq {

// Guards every handle's ports and queues, and the numbering.
std::mutex& StateMutex();

// The rest is called with StateMutex() held.

// Gives `seq` its client number; the first handle connects to the JACK
// server. -ENOENT when no server runs.
int AddHandle(snd_seq_t* seq);
void RemoveHandle(snd_seq_t* seq);
snd_seq_t* HandleById(int client);

// A handle that closes: from its removal until its JACK client has closed,
// that client's ports are still on the server, and must not be taken for
// another program's (a client of a number of its own).
void BeginClosing(const std::string& jack_name);
void EndClosing(const std::string& jack_name);

// The client that looks at the server for everyone; never activated.
jack_client_t* QueryClient();

struct PortView {
  int port;
  Port info;
};

struct ClientView {
  int client;
  std::uint64_t serial = 0;  // a handle's own (AddHandle); 0 for the server's other clients
  std::string name;
  std::vector<PortView> ports;  // by number
};

// Clients by number: this process's handles and the JACK server's clients
// with MIDI ports; the system client (announce.h) is not among them.
std::vector<ClientView> Snapshot();

// The JACK port through which `addr` sends (`sender`) or receives; empty
// when there is none.
std::string JackPortOf(const snd_seq_addr_t& addr, bool sender);

// The sequencer address of a JACK port ("client:port").
std::optional<snd_seq_addr_t> AddrOfJackPort(const std::string& full_name);

// How a lane is named on JACK, and how it is told from a port.
std::string LaneName(const std::string& port_name, const snd_seq_addr_t& sender);
bool IsLaneName(const std::string& short_name);

}  // namespace jackseq
