#include "midi/rtmidi/jack_watch.h"

#include <cstdlib>
#include <thread>

#include <jack/jack.h>

namespace torvane {
namespace {

void Quiet(const char*) {}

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

}  // namespace torvane
