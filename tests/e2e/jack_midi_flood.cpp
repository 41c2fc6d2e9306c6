// A JACK client with one MIDI output that never stops talking: every process
// cycle an 8-byte SysEx (no reply the tool knows) and a MIDI clock byte, as
// a sequencer or a chatty synthesizer on the machine would send. Tests use
// it as the other device on the machine, whose input the tool opens and
// closes while data keeps coming.
//
//   jack-midi-flood [--client NAME] [--timeout-s S]
//
// Prints "ports: NAME:out" once the port is active; stops on SIGTERM, SIGINT
// or after --timeout-s (default 300).
#include <jack/jack.h>
#include <jack/midiport.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

jack_port_t* g_out = nullptr;
volatile std::sig_atomic_t g_stop = 0;

extern "C" void OnStop(int) { g_stop = 1; }

int Process(jack_nframes_t frames, void*) {
  void* buffer = jack_port_get_buffer(g_out, frames);
  jack_midi_clear_buffer(buffer);
  static const jack_midi_data_t kSysEx[] = {0xF0, 0x7D, 0x11, 0x22, 0x33, 0x44, 0x55, 0xF7};
  static const jack_midi_data_t kClock = 0xF8;
  jack_midi_event_write(buffer, 0, kSysEx, sizeof kSysEx);
  jack_midi_event_write(buffer, frames / 2, &kClock, 1);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string name = "jack-midi-flood";
  long timeout_s = 300;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--client") == 0)
      name = argv[i + 1];
    else if (std::strcmp(argv[i], "--timeout-s") == 0)
      timeout_s = std::strtol(argv[i + 1], nullptr, 10);
    else {
      std::fprintf(stderr, "usage: jack-midi-flood [--client NAME] [--timeout-s S]\n");
      return 2;
    }
  }
  jack_status_t status{};
  jack_client_t* client = jack_client_open(name.c_str(), JackNoStartServer, &status);
  if (client == nullptr) {
    std::fprintf(stderr, "jack-midi-flood: no JACK server\n");
    return 1;
  }
  g_out = jack_port_register(client, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
  if (g_out == nullptr || jack_set_process_callback(client, Process, nullptr) != 0 ||
      jack_activate(client) != 0) {
    std::fprintf(stderr, "jack-midi-flood: cannot register or activate\n");
    jack_client_close(client);
    return 1;
  }
  std::signal(SIGTERM, OnStop);
  std::signal(SIGINT, OnStop);
  std::printf("ports: %s\n", jack_port_name(g_out));
  std::fflush(stdout);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  while (g_stop == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  jack_deactivate(client);
  jack_client_close(client);
  return 0;
}
