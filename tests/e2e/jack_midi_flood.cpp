// A JACK client with one MIDI output that never stops talking: every process
// cycle an 8-byte SysEx (no reply the tool knows) and a MIDI clock byte, as
// a sequencer or a chatty synthesizer on the machine would send. Tests use
// it as the other device on the machine, whose input the tool opens and
// closes while data keeps coming. The client is the JACK test peer
// (testing/jack_peer).
//
//   jack-midi-flood [--client NAME] [--timeout-s S]
//
// Prints "ports: NAME:out" once the port is active; stops on SIGTERM, SIGINT
// or after --timeout-s (default 300).
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "testing/jack_peer/jack_peer.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;

extern "C" void OnStop(int) { g_stop = 1; }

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
  // Every cycle: the SysEx at its start, the clock half-way through.
  torvane::JackPeerOptions options;
  options.name = name;
  options.outputs = {"out"};
  options.every_cycle = {{0, {0xF0, 0x7D, 0x11, 0x22, 0x33, 0x44, 0x55, 0xF7}, 0.0},
                         {0, {0xF8}, 0.5}};
  std::string error;
  std::unique_ptr<torvane::JackPeer> peer = torvane::JackPeer::Open(options, error);
  if (peer == nullptr) {
    std::fprintf(stderr, "jack-midi-flood: %s\n", error.c_str());
    return 1;
  }
  std::signal(SIGTERM, OnStop);
  std::signal(SIGINT, OnStop);
  std::printf("ports: %s\n", peer->OutputName(0).c_str());
  std::fflush(stdout);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  while (g_stop == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return 0;
}
